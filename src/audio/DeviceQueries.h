#pragma once

#include "audio/graph/AudioGraph.h"

#include <optional>
#include <string>
#include <vector>

// One-shot questions to the installed graph shared by the processors and the controller. Nothing is
// cached: every call asks the graph again. Synchronous; any thread.
namespace tolvo {

// The sound server's client of a process id, as read (it may be kNone). Throws
// AudioTapError::osStatus("TranslatePIDToProcessObject", errno) on a failed read.
graph::ClientId clientOfProcess(pid_t pid);

// The device's unique identifier (its sink's node.name); none when it cannot be read.
std::optional<std::string> sinkName(graph::NodeId device);

namespace OutputDevice {
// The default output device; none when the read fails or gives none. `failure`, when given,
// receives the read's errno (0 when it succeeded).
std::optional<graph::NodeId> defaultDeviceID(int* failure = nullptr);
// The device's name; "Unknown" when it cannot be read.
std::string name(graph::NodeId device);
// What tells one output from another to the user: the device's unique identifier, followed by
// "#" and the active route where the device has routes (a card's speaker and its headphone jack
// are two outputs). None when the identifier cannot be read.
std::optional<std::string> identity(graph::NodeId device);
// The nominal rate in Hz; none when it cannot be read.
std::optional<double> nominalSampleRate(graph::NodeId device);
// Our running equalizer nodes that play on a device other than the default one, or on a server
// connection that is gone; 0 when unknown.
std::uint32_t pathsOffDefault();
} // namespace OutputDevice

namespace AudioActivity {
// Whether a stream that a capture sink of ours takes is playing now (with none, any stream of
// another process): the streams of applications left alone do not count.
bool isAnyTapSourcePlaying();
// Output streams of other processes that a capture sink of ours takes but that do not reach it; 0
// when unknown.
std::uint32_t unlinkedTapSources();
// Joins those streams to their capture sink again; false when the graph refuses.
bool relinkTapSources();
// Output streams of other processes that reach no device at all; 0 when unknown.
std::uint32_t strandedStreams();
// Hands those streams to the default output device; false when the graph refuses.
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
