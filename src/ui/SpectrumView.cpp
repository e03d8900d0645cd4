#include "ui/SpectrumView.h"

#include "ui/TOLVOTheme.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tolvo {

SpectrumView::SpectrumView(int rows, double dotSize, double dotSpacing, QWidget* parent)
    : QWidget(parent), rows_(std::max(rows, 0)), dotSize_(dotSize), dotSpacing_(dotSpacing) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(34);
}

void SpectrumView::setLevels(const std::vector<float>& levels) {
    if (levels == levels_) return;
    // Assignment reuses the capacity, so the 30 Hz feed does not allocate once sized.
    levels_ = levels;
    update();
}

int SpectrumView::litDots(float level, int rows) {
    // The analyzer clamps its levels; a NaN that slips through lights nothing.
    if (!(level > 0)) return 0;
    const float lit = std::round(level * static_cast<float>(rows));
    return lit >= static_cast<float>(rows) ? rows : static_cast<int>(lit);
}

QPointF SpectrumView::dotCenter(int column, int row) const {
    const int n = static_cast<int>(levels_.size());
    const double step = dotSize_ + dotSpacing_;
    const double blockWidth = dotSize_ * n + dotSpacing_ * (n - 1);
    const double blockHeight = dotSize_ * rows_ + dotSpacing_ * (rows_ - 1);
    const double startX = (width() - blockWidth) / 2;
    const double startY = (height() - blockHeight) / 2;
    return {startX + step * column + dotSize_ / 2, startY + step * row + dotSize_ / 2};
}

void SpectrumView::paintEvent(QPaintEvent*) {
    const int n = static_cast<int>(levels_.size());
    if (n == 0 || rows_ == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor unlit = TOLVOTheme::white(0.08);
    const QColor lit = TOLVOTheme::white(0.75);
    const double radius = dotSize_ / 2;
    for (int c = 0; c < n; ++c) {
        const int on = litDots(levels_[c], rows_);
        for (int r = 0; r < rows_; ++r) {
            const int k = rows_ - r;
            if (k > on) {
                p.setBrush(unlit);
            } else if (static_cast<double>(k) / rows_ > 0.8) {
                p.setBrush(TOLVOTheme::yellow());
            } else {
                p.setBrush(lit);
            }
            p.drawEllipse(dotCenter(c, r), radius, radius);
        }
    }
}

} // namespace tolvo
