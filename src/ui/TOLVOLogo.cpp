#include "ui/TOLVOLogo.h"

#include "ui/TOLVOTheme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tolvo {

namespace {
const QString& wordmark() {
    static const QString text = QStringLiteral("TOLVO");
    return text;
}
const QFont& logoFont() {
    static const QFont f = TOLVOTheme::tracked(TOLVOTheme::title(), 2);
    return f;
}
} // namespace

TOLVOLogo::TOLVOLogo(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(wordmark());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TOLVOLogo::sizeHint() const {
    const QFontMetricsF m(logoFont());
    return {static_cast<int>(std::ceil(m.horizontalAdvance(wordmark()))), static_cast<int>(std::ceil(m.height()))};
}

void TOLVOLogo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(logoFont());
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, wordmark());
}

} // namespace tolvo
