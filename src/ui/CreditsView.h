#pragma once

#include <QString>
#include <QWidget>

namespace tolvo {

class CapsuleButton;

// The credits card: the logo, the version, the maker and a CLOSE button. It knows nothing of
// what shows it; CLOSE only reports that it was pressed.
class CreditsView : public QWidget {
    Q_OBJECT
public:
    // `shortVersion` empty means the build's own version.
    explicit CreditsView(const QString& shortVersion = {}, QWidget* parent = nullptr);

    // "Version " and the short version, "1.0" when there is none.
    static QString versionText(const QString& shortVersion);

    CapsuleButton* closeButton() const { return close_; }

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    CapsuleButton* close_;
};

} // namespace tolvo
