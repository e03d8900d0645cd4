#include "ui/CurveView.h"

#include "ui/TOLVOTheme.h"
#include "ui/VerticalGainSlider.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tolvo {

namespace {
constexpr double dotPitch = 6;
constexpr double dotDiameter = 3.2;
constexpr double markerDiameter = 6;
constexpr double displayRate = 48000; // the shape hardly differs at the other rates
} // namespace

CurveView::CurveView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(30);
}

void CurveView::setBands(const std::vector<EQBand>& bands) {
    std::vector<double> gains, frequencies;
    gains.reserve(bands.size());
    for (const auto& b : bands) {
        gains.push_back(b.gain);
        frequencies.push_back(b.frequency);
    }
    if (gains == gains_ && frequencies == frequencies_) return;
    gains_ = std::move(gains);
    frequencies_ = std::move(frequencies);
    update();
}

void CurveView::setCorrection(const std::optional<CorrectionProfile>& correction) {
    std::optional<CorrectionProfile> shown = correction && correction->enabled ? correction : std::nullopt;
    if (shown == correction_) return;
    correction_ = std::move(shown);
    update();
}

// Between two column centres the frequency runs geometrically, as the band centres do.
double CurveView::correctionAt(double x) const {
    const int n = static_cast<int>(frequencies_.size());
    if (!correction_ || n < 2 || width() <= 0) return 0;
    const double column = std::clamp(x / width() * n - 0.5, 0.0, n - 1.0);
    const int k = std::min(static_cast<int>(column), n - 2);
    const double f = frequencies_[k] * std::pow(frequencies_[k + 1] / frequencies_[k], column - k);
    return correction_->responseDB(f, displayRate);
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

    const QPointF first = points.front();
    const QPointF last = points.back();
    const auto yOf = [h](double gain) { return h * (1 - VerticalGainSlider::fraction(gain)); };
    if (correction_) {
        QPolygonF alone;
        for (double x = first.x(); x <= last.x(); x += dotPitch / 2) alone << QPointF(x, yOf(correctionAt(x)));
        p.setPen(QPen(TOLVOTheme::white(0.35), 1));
        p.drawPolyline(alone);
    }

    p.setPen(Qt::NoPen);
    p.setBrush(TOLVOTheme::yellow());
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
        // The scale is linear in dB: the correction moves the sketch by its own height.
        if (correction_) y += yOf(correctionAt(x)) - yOf(0);
        p.drawEllipse(QPointF(x, y), dotDiameter / 2, dotDiameter / 2);
    }

    if (active_ >= 0 && active_ < n) {
        p.setBrush(Qt::white);
        const QPointF marker = points[active_];
        p.drawEllipse(correction_ ? QPointF(marker.x(), yOf(gains_[active_] + correctionAt(marker.x()))) : marker,
                      markerDiameter / 2, markerDiameter / 2);
    }
}

} // namespace tolvo
