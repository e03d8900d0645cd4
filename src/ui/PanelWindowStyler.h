#pragma once

#include <QColor>
#include <QObject>
#include <QRect>
#include <QSize>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace tolvo {

// Makes a top-level widget the panel's window: frameless, dark palette, rounded 12. Under a
// compositor it is translucent with a soft shadow drawn in a margin around the card (the window's
// contents margins); without one it is opaque and masked to the rounded shape, since translucent
// pixels would show black. The shadow takes no input: the window's input region is the card, and
// a press that reaches the margin all the same (a popup's grab) closes the panel as a press
// outside does. With TOLVO_INSPECT=1 every pass traces the window and its widget tree.
class PanelWindowStyler : public QObject {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 12;
    static constexpr int shadowMargin = 14;

    // Styles `window` now (call before it is first shown: translucency is fixed when the native
    // window is made) and again on every show and resize. Owned by `window`.
    static PanelWindowStyler* install(QWidget* window);

    // True when something composites the desktop: on X11 the _NET_WM_CM_S0 selection has an
    // owner; Wayland always composites; other platforms (offscreen) never do.
    static bool compositorActive();

    bool composited() const { return composited_; }

    // A framed window (an ordinary one, with the desktop's title bar) keeps its frame and is
    // drawn opaque and square, without the shadow: the frame has one. Set it while the window is
    // hidden, with the flags that go with it; the margins change at once.
    void setFramed(bool framed);
    bool framed() const { return framed_; }

    // Limits the input of `window`'s native window to `region` (window coordinates), where the
    // window system lets us: an X shape of the input kind, a Wayland input region. Does nothing
    // before the native window exists.
    static void limitInput(QWidget* window, const QRect& region);

    // The trace lines of one inspection pass: the window line, then the widget tree from the
    // window down to depth 3, indented two spaces per level.
    std::vector<std::string> inspect() const;

    static std::string windowLine(std::string_view className, bool opaque, const QColor& background);
    static std::string viewLine(int depth, std::string_view className, QSize frame, double border, double corner,
                                const std::optional<QColor>& background, int sublayers);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PanelWindowStyler(QWidget* window, bool composited);
    void pass();
    void applyLook();
    void applyMask();
    void applyInputRegion();
    void paintShadow();
    void dump(const QWidget* view, int depth, std::vector<std::string>& lines) const;

    QWidget* window_;
    bool composited_;
    bool framed_ = false;
};

} // namespace tolvo
