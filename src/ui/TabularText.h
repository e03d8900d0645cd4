#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace tolvo {

// A short right-aligned number whose digits all take the width of the widest one, so a changing
// value does not shift sideways. (The panel's face has proportional figures, and this toolkit
// version cannot ask a font for its tabular ones.)
class TabularText : public QWidget {
    Q_OBJECT
public:
    TabularText(const QFont& font, const QColor& color, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double advance(QChar c) const;

    QString text_;
    QColor color_;
    double digitWidth_ = 0;
};

} // namespace tolvo
