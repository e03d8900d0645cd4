#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace tolvo {

class CapsuleButton;
class ToggleSwitch;

// The applications playing now and those left alone, each with a switch: on, TOLVO equalizes its
// sound; off, the sound plays on its device untouched. Folded into one row ("APPS" and how many are
// left alone) whose button opens the list. While open and shown it reads the playing applications
// again every second.
class AppsList : public QWidget {
    Q_OBJECT
public:
    // The applications playing now, by the names exclusion matches.
    using PlayingSource = std::function<std::vector<std::string>()>;

    explicit AppsList(PlayingSource playing, QWidget* parent = nullptr);

    void setExcluded(const std::vector<std::string>& names);
    bool isOpen() const noexcept { return open_; }
    void setOpen(bool open);
    // Reads the playing applications again; the rows change only when what they show does.
    void refresh();

    CapsuleButton* openButton() const { return button_; }
    // The switch of a listed application; null when it is not listed.
    ToggleSwitch* switchFor(const std::string& name) const;
    // The button's text: "ALL EQUALIZED" or how many are left alone.
    static QString summary(std::size_t excluded);

signals:
    void exclusionRequested(const std::string& name, bool excluded);
    // The list opened or closed: the panel's height changed.
    void openChanged(bool open);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    struct Row {
        std::string name;
        bool playing = false;
        friend bool operator==(const Row&, const Row&) = default;
    };
    void presentButton();
    void followTimer();
    void present(std::vector<Row> rows);

    PlayingSource playing_;
    std::vector<std::string> excluded_;
    std::vector<std::string> lastPlaying_;
    std::vector<Row> rows_;
    std::vector<std::pair<std::string, ToggleSwitch*>> switches_;
    bool open_ = false;
    bool presented_ = false; // the rows were built at least once
    CapsuleButton* button_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    QTimer* timer_ = nullptr;
};

} // namespace tolvo
