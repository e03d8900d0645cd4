#include "ui/PanelPlacement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace tolvo {

namespace {

enum class Side { top, bottom, left, right };

// The bar: the screen edge it lies along, and its inner edge, where the card meets it: the first
// row (column) below (beside) a top (left) bar, the bar's own first row (column) for a bottom
// (right) bar.
struct Bar {
    Side side;
    int inner;
    bool pointerOnIt = true; // false: the pointer position is stale, or somewhere else
};

QPoint centre(QRect r) { return r.topLeft() + QPoint(r.width() / 2, r.height() / 2); }

int distanceToEdge(QPoint p, QRect r, Side side) {
    switch (side) {
    case Side::top: return p.y() - r.top();
    case Side::bottom: return r.bottom() - p.y();
    case Side::left: return p.x() - r.left();
    case Side::right: return r.right() - p.x();
    }
    return 0;
}

constexpr std::array<Side, 4> sides{Side::top, Side::bottom, Side::left, Side::right};

// Bars along the top or bottom are the common case: a side edge wins only when it is less than
// half as far, so an icon in a corner counts as being in the top or bottom bar.
Side nearestEdge(QPoint p, QRect screen) {
    const int top = std::abs(distanceToEdge(p, screen, Side::top));
    const int bottom = std::abs(distanceToEdge(p, screen, Side::bottom));
    const int left = std::abs(distanceToEdge(p, screen, Side::left));
    const int right = std::abs(distanceToEdge(p, screen, Side::right));
    const Side horizontal = top <= bottom ? Side::top : Side::bottom;
    const int across = std::min(top, bottom);
    if (2 * std::min(left, right) < across) return left <= right ? Side::left : Side::right;
    return horizontal;
}

// How thick the strip of `screen` is that the work area leaves out on `side`.
int reserved(Side side, QRect screen, QRect workArea) {
    switch (side) {
    case Side::top: return workArea.top() - screen.top();
    case Side::bottom: return screen.bottom() - workArea.bottom();
    case Side::left: return workArea.left() - screen.left();
    case Side::right: return screen.right() - workArea.right();
    }
    return 0;
}

int workAreaEdge(Side side, QRect workArea) {
    switch (side) {
    case Side::top: return workArea.top();
    case Side::bottom: return workArea.bottom() + 1;
    case Side::left: return workArea.left();
    case Side::right: return workArea.right() + 1;
    }
    return 0;
}

Bar barFromIcon(QRect icon, QRect screen) {
    const Side side = nearestEdge(centre(icon), screen);
    switch (side) {
    case Side::top: return {side, icon.bottom() + 1};
    case Side::bottom: return {side, icon.top()};
    case Side::left: return {side, icon.right() + 1};
    case Side::right: return {side, icon.left()};
    }
    return {side, 0};
}

Bar barFromPointer(QPoint pointer, QRect screen, QRect workArea) {
    // A bar that reserves its space: the reserved strip nearest the pointer (which is on it, or,
    // when the pointer position is stale, anywhere).
    int bestDistance = std::numeric_limits<int>::max();
    std::optional<Side> best;
    for (Side s : sides) {
        if (reserved(s, screen, workArea) <= 0) continue;
        const int d = std::max(0, distanceToEdge(pointer, screen, s) - reserved(s, screen, workArea) + 1);
        if (d < bestDistance) best = s, bestDistance = d;
    }
    if (best) return {*best, workAreaEdge(*best, workArea), bestDistance == 0};

    // A pointer far from every edge is not on a bar (a position the window system no longer
    // updates, as when the pointer is over another protocol's surface): take the common top bar.
    Side side = nearestEdge(pointer, screen);
    const int distance = std::max(0, distanceToEdge(pointer, screen, side));
    int reach = std::clamp(2 * distance + 1, PanelPlacement::assumedBarThickness, PanelPlacement::thickestBar);
    const bool onIt = distance < PanelPlacement::thickestBar;
    if (!onIt) side = Side::top, reach = PanelPlacement::assumedBarThickness;
    switch (side) {
    case Side::top: return {side, screen.top() + reach, onIt};
    case Side::bottom: return {side, screen.bottom() + 1 - reach, onIt};
    case Side::left: return {side, screen.left() + reach, onIt};
    case Side::right: return {side, screen.right() + 1 - reach, onIt};
    }
    return {side, 0, onIt};
}

int clampInto(int position, int length, int low, int highExclusive) {
    // Too long to fit: keep the start, so the top (or left) of the panel shows.
    return std::max(low, std::min(position, highExclusive - length));
}

} // namespace

PanelPlacement PanelPlacement::compute(QSize window, int inset, QRect icon, QPoint pointer, QRect screen,
                                       QRect workArea) {
    if (!workArea.isValid() || workArea.isEmpty()) workArea = screen;
    const bool haveIcon = icon.isValid() && !icon.isEmpty();
    const Bar bar = haveIcon ? barFromIcon(icon, screen) : barFromPointer(pointer, screen, workArea);
    // A pointer that is not on the bar says nothing of where along it the icon is: trays sit at
    // the end of a bar (the right of a top or bottom one, the bottom of a side one), in its corner.
    QPoint anchor = haveIcon ? centre(icon) : pointer;
    if (!haveIcon && !bar.pointerOnIt) {
        if (bar.side == Side::top || bar.side == Side::bottom)
            anchor.setX(screen.right());
        else
            anchor.setY(screen.bottom());
    }

    // The room beside the bar, inside the work area.
    QRect room = workArea;
    switch (bar.side) {
    case Side::top: room.setTop(std::max(room.top(), bar.inner)); break;
    case Side::bottom: room.setBottom(std::min(room.bottom(), bar.inner - 1)); break;
    case Side::left: room.setLeft(std::max(room.left(), bar.inner)); break;
    case Side::right: room.setRight(std::min(room.right(), bar.inner - 1)); break;
    }

    const QSizeF card(window.width() - 2 * inset, window.height() - 2 * inset);
    const double scale = std::clamp(std::min(room.height() / card.height(), room.width() / card.width()), 0.1, 1.0);
    const int cardWidth = static_cast<int>(std::floor(card.width() * scale));
    const int cardHeight = static_cast<int>(std::floor(card.height() * scale));

    int x = anchor.x() - cardWidth / 2;
    int y = anchor.y() - cardHeight / 2;
    switch (bar.side) {
    case Side::top: y = bar.inner; break;
    case Side::bottom: y = bar.inner - cardHeight; break;
    case Side::left: x = bar.inner; break;
    case Side::right: x = bar.inner - cardWidth; break;
    }
    x = clampInto(x, cardWidth, room.left(), room.right() + 1);
    y = clampInto(y, cardHeight, room.top(), room.bottom() + 1);

    // The shadow margin lies around the card, over the bar if need be: it takes no input.
    const int margin = static_cast<int>(std::lround(inset * scale));
    const QSize scaled(static_cast<int>(std::lround(window.width() * scale)),
                       static_cast<int>(std::lround(window.height() * scale)));
    return {QRect(QPoint(x - margin, y - margin), scaled), scale};
}

} // namespace tolvo
