#pragma once

#include <QWidget>

namespace tolvo {

// The wordmark: "TOLVO" in the title face, white, with 2 of extra letter spacing. There is no
// image artwork, so the wordmark takes its natural size.
class TOLVOLogo : public QWidget {
    Q_OBJECT
public:
    explicit TOLVOLogo(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace tolvo
