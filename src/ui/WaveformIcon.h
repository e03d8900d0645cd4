#pragma once

#include <QIcon>
#include <QImage>

namespace tolvo {

// The tray's two symbols, drawn here: a waveform (the equalizer runs) and the same waveform struck
// through (it is off). Light bars with a dark rim, so they read on light and dark trays alike.
namespace WaveformIcon {

// Drawn at every common tray size up to 128 device pixels; named after the installed icon theme's
// symbolic icon of the same state (com.tolvo.app-on-symbolic, -off-symbolic) where there is one.
QIcon icon(bool slashed);
// One square rendering of `size` device pixels.
QImage image(bool slashed, int size);

} // namespace WaveformIcon

} // namespace tolvo
