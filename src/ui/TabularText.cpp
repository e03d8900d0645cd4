#include "ui/TabularText.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tolvo {

TabularText::TabularText(const QFont& font, const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
    setFont(font);
    setAttribute(Qt::WA_TranslucentBackground);
    const QFontMetricsF m(font);
    for (char digit = '0'; digit <= '9'; ++digit) digitWidth_ = std::max(digitWidth_, m.horizontalAdvance(QChar(digit)));
}

void TabularText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

double TabularText::advance(QChar c) const {
    return c.isDigit() ? digitWidth_ : QFontMetricsF(font()).horizontalAdvance(c);
}

QSize TabularText::sizeHint() const {
    double width = 0;
    for (const QChar c : text_) width += advance(c);
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(QFontMetricsF(font()).height()))};
}

void TabularText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    p.setPen(color_);
    const QFontMetricsF m(font());
    const double baseline = (height() - m.height()) / 2 + m.ascent();
    double x = width();
    for (auto it = text_.crbegin(); it != text_.crend(); ++it) {
        const double cell = advance(*it);
        x -= cell;
        // A digit is centred in its cell.
        p.drawText(QPointF(x + (cell - m.horizontalAdvance(*it)) / 2, baseline), QString(*it));
    }
}

} // namespace tolvo
