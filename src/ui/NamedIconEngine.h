#pragma once

#include <QIcon>
#include <QIconEngine>

namespace tolvo {

// An icon drawn by the program that also carries the name of its counterpart in the icon theme:
// a tray host that can load themed icons asks for it by that name (and so follows the desktop's
// colours); any other draws the pixmaps it is given.
class NamedIconEngine : public QIconEngine {
public:
    // The icon `drawn`, named `themeName` when the icon theme has that icon; else `drawn` itself.
    static QIcon icon(const QString& themeName, const QIcon& drawn);

    NamedIconEngine(QString themeName, QIcon drawn);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QString iconName() override;
    QString key() const override;
    QIconEngine* clone() const override;

private:
    QString themeName_;
    QIcon drawn_;
};

} // namespace tolvo
