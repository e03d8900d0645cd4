#pragma once

#include "audio/OutputDeviceListeners.h"
#include "audio/ProcessorSleeper.h"
#include "audio/graph/AudioGraph.h"
#include "dsp/CorrectionProfile.h"
#include "dsp/EQBand.h"
#include "runtime/MainLoop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {

class BiquadEQ;
class HeldTap;
class DiagnosticRecorder;
class FadeRamp;
class IOLayoutReport;
class RenderTiming;
class SilenceGate;
class SpectrumAnalyzer;
class StreamStats;

// The default audio path: a capture sink taking every other application's streams, and an
// equalizer node from its monitor to the default sink whose process callback equalizes each
// captured block in place in the node's planar output buffers. One clock, one callback, no
// buffering of our own. A new default sink takes the path over as it runs (moveToDefaultDevice);
// a new rate is followed in place.
//
// Made anew for every start of the audio path and started at most once. start and stop may run on
// any thread, one call at a time; startMainLoopWork, fadeOut and update run on the main thread. The
// process callback shares only the stream objects with them.
class SystemEQProcessor {
public:
    using Sleeper = ProcessorSleeper;

    explicit SystemEQProcessor(int bandCount, Sleeper sleeper = realSleep);
    ~SystemEQProcessor();
    SystemEQProcessor(const SystemEQProcessor&) = delete;
    SystemEQProcessor& operator=(const SystemEQProcessor&) = delete;

    // Builds and starts the path; throws AudioTapError, leaving nothing behind in the platform.
    // `fadeIn`: the sound comes up from silence (a rebuild, whose streams were held silent);
    // otherwise it takes over the streams at their level, flat, and glides to the curve.
    void start(const std::vector<EQBand>& bands, double outputGainDB, bool fadeIn = true);
    // After a start that succeeded: the path's timers on the main loop (the recorder's chunks, the
    // check of the device's cycle rate).
    void startMainLoopWork();
    // Stops the main loop's work and the listeners and begins the fade-out; answers how long the
    // fade needs to play before stop (zero when no audio flows or the fade has begun already).
    std::chrono::nanoseconds fadeOut();
    // In fadeOut's place when the streams go back to playing unequalized: glides to a flat curve
    // instead of to silence, and answers how long the glide needs. stop then hands the streams
    // back while the flat curve plays on, and tears down once they play on their own.
    std::chrono::nanoseconds fadeToFlat();
    // Tears everything down; safe in any state and repeatable. Without a fadeOut before, it does
    // fadeOut's part itself (on the main thread once startMainLoopWork ran) and waits for the fade
    // with the sleeper.
    void stop();
    // As stop, but the tap stays for the caller (none when there was none): a rebuild keeps the
    // streams in it until the next path's tap has taken them.
    std::unique_ptr<HeldTap> stopKeepingTap();
    void update(const std::vector<EQBand>& bands, double outputGainDB);
    // Main thread, while the path runs: its output moves to the default sink, with no rebuild and
    // no fade; the capture sink, the callback and the equalizer's state carry on. First
    // `giveCurve` runs: the updates it makes (that device's own curve) are taken from the next
    // block on, without a glide, so that the first block there plays them. The listeners watch
    // that sink from then on. False, calling nothing, when the path plays there already. Throws
    // AudioTapError (what failed, with its errno) when the default sink cannot be read or the
    // move is refused; the path then plays on where it did.
    bool moveToDefaultDevice(const std::function<void()>& giveCurve = {});
    // The correction in front of the bands from the next start or update on (main thread).
    void setCorrection(std::optional<CorrectionProfile> correction);
    // The applications whose streams the tap leaves on their device: before start, for the tap it
    // makes; after, applied to the live tap at once. Main thread once started.
    void excludeApplications(std::vector<std::string> applications);
    // Before start (any thread), then on the main thread: whether the diagnostic recorder keeps what
    // is heard (on unless told otherwise),
    // and what its recordings may take on disk. Off, nothing more is captured from the next block
    // on and no chunk is written; an event already queued is still written.
    void setDiagnosticRecording(bool on, std::uint64_t maxBytes);
    // Writes what the process callback handed over instead of tracing on its real-time thread: its
    // buffer layout, once per start. The signal monitor calls it each time it reads the figures;
    // stop() calls it last.
    void traceAudioThreadReports();

    // Asks the owner to rebuild the audio path; run on the main thread. Set before start.
    std::function<void()> onConfigurationChange;
    // Tells the owner, on the main thread, that the default sink is another one than the path
    // plays on: it gives the equalizer that device's curve, then calls moveToDefaultDevice.
    // Unset, such a change asks for a rebuild. Set before start.
    std::function<void()> onOutputDeviceChange;
    // Told, on the main thread, when the equalizer has followed the device's cycle to a new rate.
    std::function<void()> onSampleRateChange;

    // The rate the equalizer is designed for: the device's nominal rate at the start, then the
    // rate its cycles run at.
    double sampleRate() const noexcept { return sampleRate_; }
    const std::string& outputDeviceName() const noexcept { return outputDeviceName_; }
    StreamStats& stats() noexcept { return *stats_; }
    RenderTiming& timing() noexcept { return *timing_; }
    SpectrumAnalyzer& spectrum() noexcept { return *spectrum_; }
    DiagnosticRecorder& recorder() noexcept { return *recorder_; }

private:
    void createTap();
    void createNode(const std::string& sinkName);
    void setBufferFrameSize(std::uint32_t frames);
    void startProcessing();
    void lookAtTheRate();
    void followCycleRate();
    void followDiagnosticRecording();
    void noteRecordingContext();
    void stopMainLoopWork();
    void handBack();

    graph::CaptureSinkId tapID_ = graph::kNone;
    graph::EqualizerNodeId nodeID_ = graph::kNone;
    bool processing_ = false; // the node has its process callback
    std::optional<graph::CaptureSelection> tapSelection_; // what the live capture sink was given
    std::vector<std::string> excludedApplications_;
    std::shared_ptr<BiquadEQ> eq_;
    std::shared_ptr<RenderTiming> timing_;
    std::shared_ptr<StreamStats> stats_;
    std::shared_ptr<FadeRamp> fade_;
    std::shared_ptr<SilenceGate> gate_;
    std::shared_ptr<DiagnosticRecorder> recorder_;
    std::shared_ptr<SpectrumAnalyzer> spectrum_;
    std::shared_ptr<IOLayoutReport> layout_; // made with the process callback
    // The rate of the last cycle, from the process callback (0: none yet); the main thread follows it.
    std::shared_ptr<std::atomic<double>> cycleRate_;
    // Frames of silence a start's fade or glide still waits through for the sound it takes over;
    // set by the start, run down by the IO callback and cleared at the first sound.
    std::shared_ptr<std::atomic<std::int64_t>> silenceBeforeSound_;
    // Told when the path's cycles (re)start, perhaps at another rate; the checks it posts run while
    // `following_` lives (until the fade-out).
    std::shared_ptr<SerialQueue> rateQueue_;
    graph::Subscription rateSubscription_ = 0; // 0: none
    std::shared_ptr<bool> following_;
    bool fadingOut_ = false;
    bool updatesAtOnce_ = false; // while the curve of the device moved to is given
    bool handingBack_ = false;
    std::vector<EQBand> bands_;
    double outputGainDB_ = 0;
    graph::NodeId deviceID_ = graph::kNone; // the sink the path plays on
    std::uint64_t startedAt_ = 0; // monotonic nanoseconds; 0 = the distant past
    OutputDeviceListeners listeners_;
    double sampleRate_ = 48000.0;
    std::string outputDeviceName_ = "Unknown";
    Sleeper sleeper_;
    bool recordingOn_ = true;
    std::uint64_t recordingMaxBytes_ = UINT64_MAX;
    // What the recordings say of the path, as it plays now; read on the main loop.
    std::shared_ptr<std::string> recordingContext_ = std::make_shared<std::string>();
};

} // namespace tolvo
