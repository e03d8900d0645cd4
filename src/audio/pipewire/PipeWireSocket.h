#pragma once

#include <filesystem>
#include <vector>

namespace tolvo::PipeWireSocket {

// The sockets a client of this session tries, in libpipewire's order: $PIPEWIRE_REMOTE (a name, or
// an absolute path) or "pipewire-0", in $PIPEWIRE_RUNTIME_DIR, $XDG_RUNTIME_DIR and $USERPROFILE.
std::vector<std::filesystem::path> candidates();

// libpipewire tries every socket and reports only the last error, so a socket that refuses us for
// want of access reads as "host is down". Connecting to each ourselves tells it apart: EACCES when
// one of them refused us by its permissions, else `error` unchanged.
int explainConnectError(int error);

// Whether a PulseAudio server answers on this session's socket ($PULSE_SERVER when it names a local
// socket, else $PULSE_RUNTIME_PATH or $XDG_RUNTIME_DIR/pulse, "native" in it).
bool pulseAudioListening();

} // namespace tolvo::PipeWireSocket
