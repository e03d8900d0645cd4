#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tolvo {

// Where the panel opens: beside the bar that holds the tray icon, on the side where that bar is,
// centred on the icon along the bar, never over the bar or the icon, inside the work area; a
// panel that does not fit the work area is scaled down until it does.
//
// The bar's side and inner edge come, in this order of trust, from the icon's geometry (XEmbed
// trays give it), from the part of the screen the work area leaves out (a bar that reserves its
// space), or from the pointer at activation (StatusNotifierItem hosts give no geometry): the bar
// is then along the screen edge nearest the pointer, which is on the icon, about its middle. A
// pointer that is on no bar (a stale position, as under XWayland while the pointer is over the
// compositor's own bar) leaves the panel in the bar's corner where trays sit: its right end, or the
// bottom end of a side bar.
struct PanelPlacement {
    QRect window;     // the window, shadow margin included, in screen coordinates
    double scale = 1; // 1, or less for a panel scaled down to fit

    // `window` is the panel's window size at scale 1 and `inset` its shadow margin on every side;
    // `icon` is empty when the host gives no geometry.
    static PanelPlacement compute(QSize window, int inset, QRect icon, QPoint pointer, QRect screen, QRect workArea);

    // How far a bar is taken to reach from the screen edge when only the pointer tells where it
    // is: twice the pointer's distance (it is on the icon, about the bar's middle), at least the
    // first and at most the second. A pointer further from every edge than the thickest bar is
    // not on one; the bar is then taken to be along the top, as most are.
    static constexpr int assumedBarThickness = 32;
    static constexpr int thickestBar = 64;
};

} // namespace tolvo
