/*
 * Follows tracked widgets with one shared event filter, which records in a dynamic property on
 * each widget whether its focus came from the keyboard. Drawing code asks for that state through
 * shown and, when it holds, has paint stroke the two lines. The filter only observes: its handler
 * returns false, so a widget still gets its events.
 */
#include "ui/FocusRing.h"

#include "ui/TOLVOTheme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace tolvo {

namespace {

// Whether the focus came from the keyboard, kept on the control itself.
constexpr char flag[] = "keyboardFocus";

// A key that works the focused control: not Tab, which moves focus on, nor a modifier alone.
bool worksTheControl(int key) {
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
        return false;
    default:
        return true;
    }
}

class Tracker : public QObject {
public:
    static Tracker& instance() {
        static Tracker tracker;
        return tracker;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The cast holds because track, which accepts nothing but a QWidget, is what installs this
        // filter.
        auto* control = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::FocusIn: {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            set(control, reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason);
            break;
        }
        case QEvent::FocusOut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            set(control, false);
            break;
        case QEvent::KeyPress:
            // A key that works the control shows where the keyboard is, however focus came.
            if (control->hasFocus() && worksTheControl(static_cast<QKeyEvent*>(event)->key())) set(control, true);
            break;
        default:
            break;
        }
        return false;
    }

private:
    static void set(QWidget* control, bool shown) {
        // A property never set reads as false, so a new control needs no starting value, and an
        // unchanged state costs no repaint.
        if (control->property(flag).toBool() == shown) return;
        control->setProperty(flag, shown);
        control->update();
    }
};

} // namespace

void FocusRing::track(QWidget* control) { control->installEventFilter(&Tracker::instance()); }

bool FocusRing::shown(const QWidget* control) { return control->hasFocus() && control->property(flag).toBool(); }

void FocusRing::paint(QPainter& p, const QRectF& outer, double radius) {
    constexpr double line = width / 2;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so each path sits half a line inside its band. With width 3 a
    // line is 1.5: white runs at 0.75 and covers 0 to 1.5, ink runs at 2.25 and covers 1.5 to 3.
    // An outer radius of 8.5 becomes 7.75 and 6.25, which keeps the corners concentric.
    const QRectF white = outer.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    p.setPen(QPen(Qt::white, line));
    p.drawRoundedRect(white, std::max(0.0, radius - line / 2), std::max(0.0, radius - line / 2));
    const QRectF ink = white.adjusted(line, line, -line, -line);
    p.setPen(QPen(TOLVOTheme::ink(), line));
    p.drawRoundedRect(ink, std::max(0.0, radius - 1.5 * line), std::max(0.0, radius - 1.5 * line));
    p.restore();
}

} // namespace tolvo
