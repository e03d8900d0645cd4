#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

namespace tolvo::hal {

// Audio objects are 32-bit ids. 0 names nothing, 1 is the system object.
using ObjectID = std::uint32_t;
inline constexpr ObjectID kObjectUnknown = 0;
inline constexpr ObjectID kSystemObject = 1;

// Every operation answers a status: 0 is success, anything else the errno of what failed (the
// sound server's own, or the one that names our reason best).
using Status = std::int32_t;

constexpr std::uint32_t fourCC(const char (&code)[5]) noexcept {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

namespace status {
inline constexpr Status ok = 0;
// Refused: on tap creation this is how a missing recording permission shows.
inline constexpr Status illegalOperation = EACCES;
inline constexpr Status notRunning = EHOSTDOWN;
inline constexpr Status unspecified = EIO;
inline constexpr Status unknownProperty = ENOENT;
inline constexpr Status badPropertySize = EMSGSIZE;
inline constexpr Status badObject = ESRCH;
inline constexpr Status badDevice = ENODEV;
inline constexpr Status unsupported = EOPNOTSUPP;
inline constexpr Status alreadyExists = EEXIST;
inline constexpr Status inUse = EBUSY;
inline constexpr Status invalidArgument = EINVAL;

// A sound server that will not serve us, or will not let us do this.
constexpr bool isRefusal(Status status) noexcept { return status == EACCES || status == EPERM; }
} // namespace status

namespace selector {
inline constexpr std::uint32_t defaultOutputDevice = fourCC("dOut");         // system: ObjectID
inline constexpr std::uint32_t nominalSampleRate = fourCC("nsrt");           // device: double Hz
inline constexpr std::uint32_t deviceUID = fourCC("uid ");                   // device: UTF-8 text
inline constexpr std::uint32_t name = fourCC("lnam");                        // device: UTF-8 text
inline constexpr std::uint32_t deviceActiveRoute = fourCC("rout");           // device: UTF-8 text, empty without routes
inline constexpr std::uint32_t cycleRateMayChange = fourCC("crat");         // aggregate, listeners only: its cycles (re)started
inline constexpr std::uint32_t bufferFrameSize = fourCC("fsiz");             // aggregate (set): uint32 frames
inline constexpr std::uint32_t translatePIDToProcessObject = fourCC("id2p"); // system, qualifier pid_t: ObjectID
inline constexpr std::uint32_t processObjectList = fourCC("prs#");           // system: ObjectID[]
inline constexpr std::uint32_t processPID = fourCC("ppid");                  // process: pid_t
inline constexpr std::uint32_t processIsRunningOutput = fourCC("piro");      // process: uint32, non-zero = playing
inline constexpr std::uint32_t tapFormat = fourCC("tfmt");                   // tap: StreamFormat (40 bytes)
inline constexpr std::uint32_t tapDescription = fourCC("tdsc");              // tap (set): const TapDescription*
// system: uint32, the output streams of other processes that a tap of ours takes but that reach it
// by no path (none while no tap of ours exists); set (any uint32): join them to their tap again
inline constexpr std::uint32_t tapSourcesUnlinked = fourCC("tsu#");
// system: uint32, our running IO paths that play on a device other than the default output device,
// or that run on a connection to the server that is gone
inline constexpr std::uint32_t outputsOffDefault = fourCC("oof#");
// system: uint32, the output streams of other processes that reach no device at all; set (any
// uint32): hand them to the default output device
inline constexpr std::uint32_t strandedStreams = fourCC("str#");
// system: uint32, the output streams of other processes that play now and that a tap of ours takes
// (with no tap of ours, every one that plays): what a tap should be hearing
inline constexpr std::uint32_t tapSourcesPlaying = fourCC("tsp#");
// system: UTF-8 text, the applications of other processes' output streams (as a tap description
// names them), sorted, each followed by a NUL
inline constexpr std::uint32_t outputApplications = fourCC("oap#");
// system: uint32, the sound server this session runs in place of ours while ours cannot be reached
// (otherSoundServer::none or ::pulseAudio)
inline constexpr std::uint32_t otherSoundServer = fourCC("osrv");
// system, listeners only: an output stream of another process appeared or started playing
inline constexpr std::uint32_t outputStreamStarted = fourCC("ost+");
} // namespace selector

namespace otherSoundServer {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t pulseAudio = 1;
} // namespace otherSoundServer

inline constexpr std::uint32_t kScopeGlobal = fourCC("glob");
inline constexpr std::uint32_t kElementMain = 0;

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = kScopeGlobal;
    std::uint32_t element = kElementMain;

    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// A linear PCM stream description, 40 bytes. Only `sampleRate` and the channel count matter to us.
struct StreamFormat {
    double sampleRate = 0;
    std::uint32_t formatID = fourCC("lpcm");
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(StreamFormat) == 40);

// One buffer of 32-bit float samples: interleaved (IO callbacks) or one channel (planar render).
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// A counted list of buffers; the storage belongs to whoever calls the callback.
struct BufferList {
    std::uint32_t numberBuffers = 0;
    AudioBuffer* buffers = nullptr;
};

struct TimeStamp {
    double sampleTime = 0;        // frames since the device started
    std::uint64_t hostTime = 0;   // monotonic nanoseconds
    double sampleRate = 0;        // the rate the cycle runs at, in Hz; 0 when the backend does not say
};

// An IO callback on a device's real-time thread: (now, input, input time, output, output time).
// Called with the backend's own buffers; it must not allocate, lock for long or make system calls.
using IOBlock = std::function<void(const TimeStamp& now, const BufferList& input, const TimeStamp& inputTime,
                                   BufferList& output, const TimeStamp& outputTime)>;

// The handle of a registered IO callback; 0 is none.
using IOProcID = std::uint64_t;

// A property listener. Identity is the pointer: removal passes the same shared_ptr that was added.
using PropertyListenerBlock = std::function<void(std::span<const PropertyAddress> changed)>;
using PropertyListener = std::shared_ptr<const PropertyListenerBlock>;

// A running application as the desktop knows it, for the single-process test tap.
struct RunningApplication {
    std::string bundleIdentifier;
    pid_t processIdentifier = 0;
};

} // namespace tolvo::hal
