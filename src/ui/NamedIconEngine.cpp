#include "ui/NamedIconEngine.h"

#include <QPainter>
#include <QStandardPaths>

namespace tolvo {

namespace {

// Whether the icon theme has the icon: Qt's own loader finds it only when it can read the format
// (SVG needs a plugin that may be missing), so hicolor's scalable folders, where every theme falls
// back to, are looked in too.
bool themeHas(const QString& name) {
    if (QIcon::hasThemeIcon(name)) return true;
    for (const char* folder : {"icons/hicolor/symbolic/apps/", "icons/hicolor/scalable/apps/"})
        if (!QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                    QLatin1String(folder) + name + QLatin1String(".svg"))
                 .isEmpty())
            return true;
    return false;
}

} // namespace

QIcon NamedIconEngine::icon(const QString& themeName, const QIcon& drawn) {
    if (!themeHas(themeName)) return drawn;
    return QIcon(new NamedIconEngine(themeName, drawn));
}

NamedIconEngine::NamedIconEngine(QString themeName, QIcon drawn)
    : themeName_(std::move(themeName)), drawn_(std::move(drawn)) {}

void NamedIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) {
    drawn_.paint(painter, rect, Qt::AlignCenter, mode, state);
}

QSize NamedIconEngine::actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return drawn_.actualSize(size, mode, state);
}

QPixmap NamedIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return drawn_.pixmap(size, mode, state);
}

QList<QSize> NamedIconEngine::availableSizes(QIcon::Mode mode, QIcon::State state) {
    return drawn_.availableSizes(mode, state);
}

QString NamedIconEngine::iconName() { return themeName_; }

QString NamedIconEngine::key() const { return QStringLiteral("NamedIconEngine"); }

QIconEngine* NamedIconEngine::clone() const { return new NamedIconEngine(themeName_, drawn_); }

} // namespace tolvo
