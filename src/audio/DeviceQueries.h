#pragma once

#include "audio/hal/AudioHardwareTypes.h"

#include <optional>
#include <string>
#include <vector>

// One-shot property queries shared by the processors and the controller. Nothing is cached: every
// call asks the hardware layer again. Synchronous; any thread.
namespace tolvo {

// The audio process object of a process id, as read (it may be 0). Throws
// AudioTapError::osStatus("TranslatePIDToProcessObject", status) on a failed read.
hal::ObjectID translatePIDToProcessObject(pid_t pid);

// The device's unique identifier; none when it cannot be read.
std::optional<std::string> deviceUID(hal::ObjectID device);

namespace OutputDevice {
// The default output device; none when the read fails or gives 0. `failure`, when given, receives
// the read's status (status::ok when it succeeded).
std::optional<hal::ObjectID> defaultDeviceID(hal::Status* failure = nullptr);
// The device's name; "Unknown" when it cannot be read.
std::string name(hal::ObjectID device);
// What tells one output from another to the user: the device's unique identifier, followed by
// "#" and the active route where the device has routes (a card's speaker and its headphone jack
// are two outputs). None when the identifier cannot be read.
std::optional<std::string> identity(hal::ObjectID device);
// The nominal rate in Hz; none when it cannot be read.
std::optional<double> nominalSampleRate(hal::ObjectID device);
// Our running IO paths that play on a device other than the default one, or on a server connection
// that is gone; 0 when unknown.
std::uint32_t pathsOffDefault();
} // namespace OutputDevice

namespace AudioActivity {
// Whether a stream that a tap of ours takes is playing now (with no tap, any stream of another
// process): the streams of applications left alone do not count.
bool isAnyTapSourcePlaying();
// Output streams of other processes that a tap of ours takes but that do not reach it; 0 when unknown.
std::uint32_t unlinkedTapSources();
// Joins those streams to their tap again; false when the layer refuses.
bool relinkTapSources();
// Output streams of other processes that reach no device at all; 0 when unknown.
std::uint32_t strandedStreams();
// Hands those streams to the default output device; false when the layer refuses.
bool handStrandedStreamsToDefault();
// The applications of other processes' output streams, by the names exclusion matches, sorted;
// empty when unknown.
std::vector<std::string> outputApplications();
} // namespace AudioActivity

namespace SoundServer {
// Whether the sound server can take a path now, and if not, what the session has instead.
enum class Presence {
    ready,          // a server with a default output device
    noOutputDevice, // a server with no default output device (its session manager may be away)
    pulseAudio,     // no server of ours; PulseAudio serves the session
    absent,         // no sound server at all
    refused,        // a server that will not serve us
};
Presence presence();
// What the status line says while TOLVO waits for the server; empty when it is ready or refuses us
// (a refusal is the permission status).
std::string waitingDescription(Presence presence);
} // namespace SoundServer

} // namespace tolvo
