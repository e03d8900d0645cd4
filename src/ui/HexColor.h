#pragma once

#include <QColor>
#include <QStringView>

namespace tolvo {

// An sRGB colour of opacity 1 from a hexadecimal string, read like a standard number scanner:
// leading white space, an optional "0x"/"0X", then as many hex digits as follow; no digits gives
// 0 (black). Only the low 24 bits count (red, green, blue), so eight digits carry no alpha.
QColor colorFromHex(QStringView hex);

} // namespace tolvo
