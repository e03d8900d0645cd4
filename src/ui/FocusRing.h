#pragma once

#include <QRectF>

class QPainter;
class QWidget;

namespace tolvo {

// Keyboard focus as the panel shows it: a ring drawn only while a control has focus that came
// from the keyboard (Tab, Backtab, or a key pressed while focused) and until the next mouse press
// on it. The ring is two lines, white outside and ink inside, so it stands out on the dark panel,
// on white fills and on yellow ones alike.
class FocusRing {
public:
    // How far the ring reaches from its outer edge inward: a control that draws its ring outside
    // its shape keeps this much room around the shape.
    static constexpr double width = 3;

    // Starts following `control`'s focus; it repaints when the ring appears or goes.
    static void track(QWidget* control);
    // Whether `control` should draw its ring now.
    static bool shown(const QWidget* control);
    // The ring whose outer edge is the rounded rectangle `outer` with corner `radius`.
    static void paint(QPainter& p, const QRectF& outer, double radius);
};

} // namespace tolvo
