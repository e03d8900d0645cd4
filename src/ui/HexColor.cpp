/*
 * Reads hex digits into a 64-bit number and makes an opaque colour of its low three bytes.
 */
#include "ui/HexColor.h"

#include <cstdint>
#include <limits>

namespace tolvo {

namespace {
int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}
} // namespace

QColor colorFromHex(QStringView hex) {
    qsizetype i = 0;
    while (i < hex.size() && hex[i].isSpace()) ++i;
    // The prefix is skipped only when a hex digit follows it. In "0xg" the scan takes the 0, stops
    // at the x and gives black.
    if (i + 1 < hex.size() && hex[i] == u'0' && (hex[i + 1] == u'x' || hex[i + 1] == u'X') &&
        i + 2 < hex.size() && hexDigit(hex[i + 2]) >= 0) {
        i += 2;
    }
    std::uint64_t value = 0;
    for (; i < hex.size(); ++i) {
        const int d = hexDigit(hex[i]);
        if (d < 0) break;
        // A scanner saturates on overflow rather than wrapping.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            // Once here the value stays at the maximum, whose low bytes are all 0xFF, so more than
            // sixteen digits after any leading zeros give white.
            value = std::numeric_limits<std::uint64_t>::max();
        } else {
            value = (value << 4) | static_cast<std::uint64_t>(d);
        }
    }
    return QColor::fromRgb(static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                           static_cast<int>(value & 0xFF));
}

} // namespace tolvo
