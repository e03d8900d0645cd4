#include "ui/WaveformIcon.h"

#include "ui/NamedIconEngine.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <array>

namespace tolvo::WaveformIcon {

namespace {
// Bar heights as fractions of the icon's height, left to right.
constexpr std::array<double, 5> bars{0.36, 0.72, 1.0, 0.62, 0.3};
} // namespace

QImage image(bool slashed, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    const double s = size;
    const double margin = s * 0.08;
    const double pitch = (s - 2 * margin) / static_cast<double>(bars.size());
    const double barWidth = pitch * 0.6;
    QPainterPath wave;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double h = (s - 2 * margin) * bars[i];
        const double x = margin + pitch * static_cast<double>(i) + (pitch - barWidth) / 2;
        wave.addRoundedRect(QRectF(x, (s - h) / 2, barWidth, h), barWidth / 2, barWidth / 2);
    }

    const QLineF slash(QPointF(margin, margin), QPointF(s - margin, s - margin));
    const double rim = std::max(1.0, s / 20);
    if (slashed) {
        // Cut a gap around the stroke so it stays legible across the bars.
        QPainterPathStroker gap;
        gap.setWidth(barWidth * 1.6);
        gap.setCapStyle(Qt::RoundCap);
        QPainterPath line;
        line.moveTo(slash.p1());
        line.lineTo(slash.p2());
        wave = wave.subtracted(gap.createStroke(line));
    }
    p.setPen(QPen(QColor(0, 0, 0, 210), rim));
    p.setBrush(QColor(240, 240, 240));
    p.drawPath(wave);
    if (slashed) {
        p.setPen(QPen(QColor(0, 0, 0, 210), barWidth * 0.6 + 2 * rim, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(slash);
        p.setPen(QPen(QColor(240, 240, 240), barWidth * 0.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(slash);
    }
    return image;
}

QIcon icon(bool slashed) {
    // Drawn at each size rather than scaled, so thin trays and a scale factor of 2 stay crisp.
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 44, 48, 64, 96, 128})
        icon.addPixmap(QPixmap::fromImage(image(slashed, size)));
    // The installed theme's symbolic icons of the same two states.
    return NamedIconEngine::icon(slashed ? QStringLiteral("com.tolvo.app-off-symbolic")
                                         : QStringLiteral("com.tolvo.app-on-symbolic"),
                                 icon);
}

} // namespace tolvo::WaveformIcon
