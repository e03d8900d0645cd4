#pragma once

#include "audio/OutputDeviceListeners.h"
#include "audio/ProcessorSleeper.h"
#include "audio/graph/AudioGraph.h"
#include "dsp/CorrectionProfile.h"
#include "dsp/EQBand.h"
#include "dsp/RenderTiming.h"
#include "dsp/StereoRingBuffer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {

class BiquadEQ;
class HeldTap;
class FadeRamp;
class SerialQueue;
class SpectrumAnalyzer;

// The buffered audio path: a capture stream of the capture sink writes into an adaptive ring buffer
// on the capture sink's clock; an audio engine renders from the ring on the output device's clock,
// equalizing and fading on the way. The ring absorbs the drift between the two clocks.
//
// Made anew for every start. start and stop may run on any thread, one call at a time; fadeOut,
// update and refreshTap run on the main thread.
class BufferedEQProcessor {
public:
    using Sleeper = ProcessorSleeper;

    // `latencyMilliseconds` sets the ring's priming level, reckoned at 48000 Hz.
    BufferedEQProcessor(int bandCount, double latencyMilliseconds, Sleeper sleeper = realSleep);
    ~BufferedEQProcessor();
    BufferedEQProcessor(const BufferedEQProcessor&) = delete;
    BufferedEQProcessor& operator=(const BufferedEQProcessor&) = delete;

    // Throws AudioTapError, or the engine's graph::EngineError unchanged. After an engine failure the
    // path stays half-built until stop() or destruction.
    void start(const std::vector<EQBand>& bands, double outputGainDB);
    // Removes the listeners and begins the fade-out; answers how long the fade needs to play
    // before stop (zero when no audio flows or the fade has begun already).
    std::chrono::nanoseconds fadeOut();
    // Tears everything down; without a fadeOut before, it does fadeOut's part itself and waits for
    // the fade with the sleeper.
    void stop();
    // As stop, but the tap stays for the caller (none when there was none): a rebuild keeps the
    // streams in it until the next path's tap has taken them.
    std::unique_ptr<HeldTap> stopKeepingTap();
    // Re-applies the tap's description to the live tap; true when the tap accepted it.
    bool refreshTap();
    // The applications whose streams the tap leaves on their device: before start, for the tap it
    // makes; after, applied to the live tap at once.
    void excludeApplications(std::vector<std::string> applications);
    void update(const std::vector<EQBand>& bands, double outputGainDB);
    // The correction in front of the bands from the next start or update on (main thread).
    void setCorrection(std::optional<CorrectionProfile> correction);

    std::function<void()> onConfigurationChange;
    // Main thread, after the path followed a new rate of the graph in place (`sampleRate` is the new one).
    std::function<void()> onSampleRateChange;

    StereoRingBuffer::Snapshot ringSnapshot() { return ring_->snapshot(); }
    RenderTiming::Snapshot timingSnapshot() { return timing_->snapshot(); }
    SpectrumAnalyzer& spectrum() noexcept { return *spectrum_; }
    double sampleRate() const noexcept { return sampleRate_; }
    const std::string& outputDeviceName() const noexcept { return outputDeviceName_; }
    double latencyMilliseconds() const noexcept { return latencyMilliseconds_; }

private:
    void createTap();
    void createTapAggregate();
    void startCapture();
    void startRenderer();
    void installListeners();
    void removeListeners();
    void followCycleRate();
    void restartAt(double rate);

    graph::CaptureSinkId tapID_ = graph::kNone;
    graph::EqualizerNodeId nodeID_ = graph::kNone;
    bool processing_ = false; // the capture node has its process callback
    std::shared_ptr<graph::CaptureSelection> tapSelection_;
    std::vector<std::string> excludedApplications_;
    std::unique_ptr<graph::AudioEngine> engine_;
    bool sourceAttached_ = false;
    bool fadingOut_ = false;
    std::shared_ptr<BiquadEQ> eq_;
    std::shared_ptr<StereoRingBuffer> ring_;
    std::shared_ptr<FadeRamp> fade_;
    std::shared_ptr<RenderTiming> timing_;
    std::shared_ptr<SpectrumAnalyzer> spectrum_;
    graph::RenderBlock render_; // kept to attach again at another rate
    std::vector<EQBand> bands_;
    double outputGainDB_ = 0;
    // The rate the capture's cycles run at, as its callback last saw it (0: not said).
    std::shared_ptr<std::atomic<double>> cycleRate_ = std::make_shared<std::atomic<double>>(0.0);
    // The look at that rate whenever the capture's cycles (re)start; main-loop work holds
    // `following_` weakly, so none of it outlives the listeners.
    std::shared_ptr<SerialQueue> rateQueue_;
    graph::Subscription rateSubscription_ = 0; // 0: none
    std::shared_ptr<bool> following_;
    double sampleRate_ = 48000.0;
    std::string outputDeviceName_ = "Unknown";
    double latencyMilliseconds_;
    graph::AudioEngine::ObserverToken engineObserver_ = 0;
    graph::NodeId startedDeviceID_ = graph::kNone;
    std::uint64_t startedAt_ = 0; // monotonic nanoseconds; 0 = the distant past
    OutputDeviceListeners listeners_;
    Sleeper sleeper_;
};

} // namespace tolvo
