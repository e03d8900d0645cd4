#include "ui/TOLVOTheme.h"

#include "ui/HexColor.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>

#include <cmath>

namespace tolvo::TOLVOTheme {

const QColor& magenta() {
    static const QColor c = colorFromHex(u"BB2C90");
    return c;
}
const QColor& violet() {
    static const QColor c = colorFromHex(u"6730DC");
    return c;
}
const QColor& yellow() {
    static const QColor c = colorFromHex(u"F6D818");
    return c;
}
const QColor& ink() {
    static const QColor c = colorFromHex(u"000B1A");
    return c;
}

QColor withOpacity(const QColor& color, double opacity) {
    QColor c = color;
    c.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return c;
}

QColor white(double opacity) { return withOpacity(Qt::white, opacity); }

QLinearGradient panelGradient(const QRectF& rect) {
    static const QGradientStops stops{{0.0, withOpacity(magenta(), 0.95)},
                                      {0.5, withOpacity(violet(), 0.9)},
                                      {1.0, withOpacity(ink(), 0.92)}};
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setStops(stops);
    return g;
}

QLinearGradient cardGradient(const QRectF& rect) {
    static const QGradientStops stops{{0.0, white(0.1)}, {1.0, white(0.03)}};
    QLinearGradient g(rect.topLeft(), rect.bottomLeft());
    g.setStops(stops);
    return g;
}

QFont font(double size, QFont::Weight weight) {
    // Looked up per call (the named faces are cached anyway), so a face built before the fonts
    // were registered cannot pin the fallback for the rest of the run.
    const QString urbanist = QStringLiteral("Urbanist");
    QFont f(QFontDatabase::families().contains(urbanist) ? urbanist : QGuiApplication::font().family());
    // Sizes are in the panel's points, which are logical pixels; point sizes would follow the
    // desktop's font DPI and overflow the fixed layout.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    if (weight != QFont::Normal) f.setWeight(weight);
    return f;
}

const QFont& title() {
    static const QFont f = font(22, QFont::DemiBold);
    return f;
}
const QFont& band() {
    static const QFont f = font(15, QFont::Medium);
    return f;
}
const QFont& button() {
    static const QFont f = font(12, QFont::DemiBold);
    return f;
}
const QFont& frequency() {
    static const QFont f = font(11);
    return f;
}
const QFont& caption() {
    static const QFont f = font(10);
    return f;
}
const QFont& captionBold() {
    static const QFont f = font(10, QFont::DemiBold);
    return f;
}
const QFont& sliderLabel() {
    static const QFont f = font(10, QFont::Medium);
    return f;
}

QFont tracked(const QFont& base, double tracking) {
    QFont f = base;
    f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return f;
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

int registerFonts() {
    int registered = 0;
    const QDir dir(QStringLiteral(":/fonts"));
    for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name)) {
        if (QFontDatabase::addApplicationFont(dir.filePath(name)) >= 0) ++registered;
    }
    return registered;
}

} // namespace tolvo::TOLVOTheme
