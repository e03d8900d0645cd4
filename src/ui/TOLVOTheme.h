#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QRectF>

class QLabel;
class QWidget;

namespace tolvo::TOLVOTheme {

const QColor& magenta(); // BB2C90
const QColor& violet();  // 6730DC
const QColor& yellow();  // F6D818
const QColor& ink();     // 000B1A

// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(const QColor& color, double opacity);
// White at `opacity`, the panel's most common colour.
QColor white(double opacity);

// Magenta 0.95, violet 0.9, ink 0.92 at 0, 0.5, 1, from the top-left to the bottom-right of `rect`.
QLinearGradient panelGradient(const QRectF& rect);
// White 0.1 to white 0.03, from the top to the bottom of `rect`.
QLinearGradient cardGradient(const QRectF& rect);

// The family "Urbanist" at `size` (logical pixels, the panel's points) and `weight`; the default
// interface face at the same size and weight when the family is not available. QFont::Normal
// leaves the family's default weight in place.
QFont font(double size, QFont::Weight weight = QFont::Normal);

const QFont& title();       // 22 semibold
const QFont& band();        // 15 medium
const QFont& button();      // 12 semibold
const QFont& frequency();   // 11 regular
const QFont& caption();     // 10 regular
const QFont& captionBold(); // 10 semibold
const QFont& sliderLabel(); // 10 medium

// `base` with `tracking` logical pixels of extra space after every letter.
QFont tracked(const QFont& base, double tracking);

// A label of the panel: `text` in `font` and `color`.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent);

// Registers the Urbanist faces embedded at build time (one static file per weight) with the
// application's font database. Call once after the QApplication exists and before any view is
// built; returns how many faces were registered (0 when the build found none).
int registerFonts();

} // namespace tolvo::TOLVOTheme
