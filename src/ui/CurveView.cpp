#include "ui/CurveView.h"

#include "ui/TOLVOTheme.h"
#include "ui/VerticalGainSlider.h"

#include <QPainter>

#include <algorithm>

namespace tolvo {

namespace {
constexpr double dotPitch = 6;
constexpr double dotDiameter = 3.2;
constexpr double markerDiameter = 6;
} // namespace

CurveView::CurveView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(30);
}

void CurveView::setBands(const std::vector<EQBand>& bands) {
    std::vector<double> gains;
    gains.reserve(bands.size());
    for (const auto& b : bands) gains.push_back(b.gain);
    if (gains == gains_) return;
    gains_ = std::move(gains);
    update();
}

void CurveView::setActive(int active) {
    if (active == active_) return;
    active_ = active;
    update();
}

void CurveView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();
    const int n = static_cast<int>(gains_.size());

    std::vector<QPointF> points;
    points.reserve(gains_.size());
    for (int i = 0; i < n; ++i) {
        points.emplace_back(w * (i + 0.5) / n, h * (1 - VerticalGainSlider::fraction(gains_[i])));
    }

    p.setPen(QPen(TOLVOTheme::white(0.15), 1));
    p.drawLine(QPointF(0, h / 2), QPointF(w, h / 2));
    if (n < 2) return;

    p.setPen(Qt::NoPen);
    p.setBrush(TOLVOTheme::yellow());
    const QPointF first = points.front();
    const QPointF last = points.back();
    int k = 1;
    for (double x = first.x(); x <= last.x(); x += dotPitch) {
        double y;
        if (x <= first.x()) {
            y = first.y();
        } else if (x >= last.x()) {
            y = last.y();
        } else {
            // x only grows, so the segment search resumes where the previous dot left it.
            while (k < n - 1 && x > points[k].x()) ++k;
            const QPointF a = points[k - 1];
            const QPointF b = points[k];
            y = a.y() + (x - a.x()) / std::max(b.x() - a.x(), 0.0001) * (b.y() - a.y());
        }
        p.drawEllipse(QPointF(x, y), dotDiameter / 2, dotDiameter / 2);
    }

    if (active_ >= 0 && active_ < n) {
        p.setBrush(Qt::white);
        p.drawEllipse(points[active_], markerDiameter / 2, markerDiameter / 2);
    }
}

} // namespace tolvo
