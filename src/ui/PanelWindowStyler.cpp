#include "ui/PanelWindowStyler.h"

#include "diagnostics/EQLog.h"
#include "ui/TOLVOTheme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tolvo {

namespace {
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

bool x11CompositorActive() {
    xcb_connection_t* connection = x11Connection();
    if (!connection) return false;
    static constexpr char name[] = "_NET_WM_CM_S0";
    const XcbReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    const XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
    return owner && owner->owner != XCB_NONE;
}

std::string className(const QObject* object) {
    const std::string_view full = object->metaObject()->className();
    const auto colon = full.rfind("::");
    return std::string(colon == std::string_view::npos ? full : full.substr(colon + 2));
}

std::string describe(const QColor& color) { return color.name(QColor::HexArgb).toStdString(); }

QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, TOLVOTheme::ink());
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, QColor(24, 28, 38));
    p.setColor(QPalette::AlternateBase, QColor(32, 36, 46));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, QColor(40, 44, 54));
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::PlaceholderText, TOLVOTheme::white(0.45));
    p.setColor(QPalette::ToolTipBase, TOLVOTheme::ink());
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::Highlight, TOLVOTheme::yellow());
    p.setColor(QPalette::HighlightedText, TOLVOTheme::ink());
    return p;
}
} // namespace

PanelWindowStyler::PanelWindowStyler(QWidget* window, bool composited)
    : QObject(window), window_(window), composited_(composited) {}

PanelWindowStyler* PanelWindowStyler::install(QWidget* window) {
    auto* styler = new PanelWindowStyler(window, compositorActive());
    window->installEventFilter(styler);
    styler->pass();
    return styler;
}

bool PanelWindowStyler::compositorActive() {
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland"))) return true;
    if (platform == QLatin1String("xcb")) return x11CompositorActive();
    return false;
}

void PanelWindowStyler::pass() {
    // Read on every pass, so inspection can be switched on without a rebuild of the panel.
    if (qEnvironmentVariable("TOLVO_INSPECT") == QLatin1String("1")) {
        for (const auto& line : inspect()) EQLog::trace(line);
    }
    // Changing flags re-creates (and hides) a shown window; they only need setting once.
    if (!framed_ && !window_->windowFlags().testFlag(Qt::FramelessWindowHint))
        window_->setWindowFlag(Qt::FramelessWindowHint);
    applyLook();
    applyMask();
    applyInputRegion();
}

void PanelWindowStyler::setFramed(bool framed) {
    framed_ = framed;
    applyLook();
}

void PanelWindowStyler::applyLook() {
    window_->setPalette(darkPalette());
    if (composited_ && !framed_) {
        window_->setAttribute(Qt::WA_TranslucentBackground);
        window_->setAutoFillBackground(false);
        window_->setContentsMargins(shadowMargin, shadowMargin, shadowMargin, shadowMargin);
    } else {
        window_->setAutoFillBackground(true);
        window_->setContentsMargins(0, 0, 0, 0);
    }
}

void PanelWindowStyler::applyMask() {
    if (composited_ || framed_) {
        window_->clearMask();
        return;
    }
    QPainterPath shape;
    shape.addRoundedRect(QRectF(window_->rect()), cornerRadius, cornerRadius);
    window_->setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

void PanelWindowStyler::applyInputRegion() {
    // A panel shown inside another window (scaled down) has no window of its own to limit.
    if (window_->graphicsProxyWidget()) return;
    limitInput(window_, composited_ && !framed_ ? window_->contentsRect() : window_->rect());
}

void PanelWindowStyler::limitInput(QWidget* window, const QRect& region) {
    QWindow* handle = window->windowHandle();
    if (!handle || !window->testAttribute(Qt::WA_WState_Created)) return;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        xcb_connection_t* connection = x11Connection();
        if (!connection) return;
        const QRect device = QRect(region.topLeft() * handle->devicePixelRatio(),
                                   region.size() * handle->devicePixelRatio());
        const xcb_rectangle_t rectangle{static_cast<int16_t>(device.x()), static_cast<int16_t>(device.y()),
                                        static_cast<uint16_t>(device.width()), static_cast<uint16_t>(device.height())};
        xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                             static_cast<xcb_window_t>(handle->winId()), 0, 0, 1, &rectangle);
        xcb_flush(connection);
    } else if (platform.startsWith(QLatin1String("wayland"))) {
        // On Wayland a window's mask is its surface's input region.
        handle->setMask(QRegion(region));
    }
}

void PanelWindowStyler::paintShadow() {
    QPainter p(window_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Concentric rounded outlines, fading outward, approximate a blurred shadow that follows the
    // card's radius.
    const QRectF card = QRectF(window_->contentsRect());
    for (int i = shadowMargin; i >= 1; --i) {
        const double t = 1.0 - static_cast<double>(i) / (shadowMargin + 1);
        p.setBrush(QColor(0, 0, 0, static_cast<int>(14 * t * t)));
        p.drawRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), cornerRadius + i, cornerRadius + i);
    }
}

bool PanelWindowStyler::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        switch (event->type()) {
        case QEvent::Show:
            // After the window has been mapped, so the inspection sees it as shown.
            QMetaObject::invokeMethod(this, &PanelWindowStyler::pass, Qt::QueuedConnection);
            break;
        case QEvent::Resize:
            applyMask();
            applyInputRegion();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // In the shadow margin: outside the card, as far as the user can see.
            if (composited_ && !framed_ && window_->isWindow() && !window_->graphicsProxyWidget() &&
                !window_->contentsRect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
                window_->close();
                return true;
            }
            break;
        case QEvent::Paint:
            if (composited_ && !framed_) paintShadow();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

std::vector<std::string> PanelWindowStyler::inspect() const {
    const bool opaque = !window_->testAttribute(Qt::WA_TranslucentBackground);
    std::vector<std::string> lines{
        windowLine(className(window_), opaque, opaque ? window_->palette().color(QPalette::Window) : QColor(Qt::transparent))};
    dump(window_, 0, lines);
    return lines;
}

void PanelWindowStyler::dump(const QWidget* view, int depth, std::vector<std::string>& lines) const {
    if (!view || depth > 3) return;
    // Widgets have no layers: each widget stands for its own, with no border, the window's
    // rounded corner, the colour it fills itself with and its child widgets as sublayers.
    const auto children = view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    const bool filled = view->autoFillBackground();
    lines.push_back(viewLine(depth, className(view), view->size(), 0.0, view == window_ ? cornerRadius : 0.0,
                             filled ? std::optional<QColor>(view->palette().color(view->backgroundRole())) : std::nullopt,
                             static_cast<int>(children.size())));
    for (const QWidget* child : children) dump(child, depth + 1, lines);
}

std::string PanelWindowStyler::windowLine(std::string_view className, bool opaque, const QColor& background) {
    return "window " + std::string(className) + " opaque=" + EQLog::describe(opaque) + " bg=" + describe(background);
}

std::string PanelWindowStyler::viewLine(int depth, std::string_view className, QSize frame, double border,
                                        double corner, const std::optional<QColor>& background, int sublayers) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + std::string(className) +
           " frame=" + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
           " border=" + EQLog::describe(border) + " corner=" + EQLog::describe(corner) +
           " bg=" + (background ? describe(*background) : std::string("none")) + " sublayers=" + std::to_string(sublayers);
}

} // namespace tolvo
