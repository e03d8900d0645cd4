#include "audio/BufferedEQProcessor.h"

#include "audio/AudioTapError.h"
#include "audio/DeviceQueries.h"
#include "audio/HeldTap.h"
#include "audio/TapPathSteps.h"
#include "diagnostics/EQLog.h"
#include "dsp/BiquadEQ.h"
#include "dsp/FadeRamp.h"
#include "dsp/SpectrumAnalyzer.h"
#include "runtime/Clock.h"
#include "runtime/Denormals.h"
#include "runtime/SerialQueue.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <utility>

namespace tolvo {

namespace {

constexpr std::int64_t kRingFrames = 48000;
constexpr std::int64_t kMaxReadFrames = 8192;
constexpr auto kGrace = std::chrono::seconds(3);
constexpr auto kFadeOutWait = std::chrono::milliseconds(150);
// After the capture's cycles (re)start: when the main thread looks at the rate they run at (the
// first cycles may not have run yet).
constexpr std::chrono::milliseconds kRateChecks[] = {std::chrono::milliseconds(20), std::chrono::milliseconds(100),
                                                     std::chrono::milliseconds(300), std::chrono::milliseconds(1000)};

// The cycle's time as the graph stamps it, or now where it gives none: device time, on the
// system's monotonic clock whatever clock the rest of the app is given.
std::uint64_t cycleNanos(std::uint64_t hostTime) noexcept {
    return hostTime != 0 ? hostTime : Clock::system().monotonicNanos();
}

} // namespace

BufferedEQProcessor::BufferedEQProcessor(int bandCount, double latencyMilliseconds, Sleeper sleeper)
    : engine_([] {
          const std::shared_ptr<graph::AudioGraph> audio = graph::installed();
          return audio ? audio->makeEngine() : nullptr;
      }()),
      eq_(std::make_shared<BiquadEQ>(bandCount, 2)),
      ring_(std::make_shared<StereoRingBuffer>(kRingFrames, static_cast<std::int64_t>(latencyMilliseconds * 48000 / 1000),
                                               kMaxReadFrames)),
      fade_(std::make_shared<FadeRamp>()),
      timing_(std::make_shared<RenderTiming>()),
      spectrum_(std::make_shared<SpectrumAnalyzer>()),
      latencyMilliseconds_(latencyMilliseconds),
      sleeper_(std::move(sleeper)) {}

BufferedEQProcessor::~BufferedEQProcessor() { stop(); }

void BufferedEQProcessor::start(const std::vector<EQBand>& bands, double outputGainDB) {
    int readStatus = 0;
    const std::optional<graph::NodeId> device = OutputDevice::defaultDeviceID(&readStatus);
    if (!device) throw AudioTapError::osStatus("No default output device", readStatus != 0 ? readStatus : ENODEV);
    outputDeviceName_ = OutputDevice::name(*device);
    startedDeviceID_ = *device;
    startedAt_ = Clock::current().monotonicNanos();

    createTap();
    // The delay is the setting at the rate the path runs at.
    ring_->configure(sampleRate_, static_cast<std::int64_t>(latencyMilliseconds_ * sampleRate_ / 1000));
    createTapAggregate();
    startCapture();

    eq_->reset();
    bands_ = bands;
    outputGainDB_ = outputGainDB;
    eq_->update(bands, outputGainDB, sampleRate_);
    fade_->fadeIn(static_cast<std::int64_t>(sampleRate_ * 0.15));

    startRenderer();
    installListeners();
    EQLog::trace([&] {
        return "buffered processor started — " + outputDeviceName_ + " @ " + EQLog::describe(sampleRate_) + " Hz, " +
               std::to_string(static_cast<std::int64_t>(latencyMilliseconds_)) + " ms buffer";
    });
}

void BufferedEQProcessor::createTap() {
    const graph::ClientId own = clientOfProcess(getpid());
    auto selection = std::make_shared<graph::CaptureSelection>(
        graph::CaptureSelection{graph::CaptureSelection::Kind::allExcept, {own}, excludedApplications_});
    // This path gives a refusal no permission meaning: it fails like any other error.
    tapID_ = TapPathSteps::createTap(*selection, TapPathSteps::Refusal::failure);
    tapSelection_ = std::move(selection);

    const graph::Result<double> rate = graph::withGraph([this](graph::AudioGraph& g) { return g.captureRate(tapID_); });
    if (rate) sampleRate_ = *rate;
}

// The capture runs at the path's rate, which may be the graph's running rate rather than its
// configured one.
void BufferedEQProcessor::createTapAggregate() {
    nodeID_ = TapPathSteps::createNode(graph::EqualizerNodeSpec{"TOLVO Capture", tapID_, std::nullopt, sampleRate_},
                                       [this] { stop(); });
}

void BufferedEQProcessor::startCapture() {
    graph::ProcessCallback process = [ring = ring_, cycleRate = cycleRate_](const graph::Cycle& cycle,
                                                                            const graph::AudioBuffers& input,
                                                                            const graph::AudioBuffers&) {
        flushDenormals();
        if (cycle.rate > 0) cycleRate->store(cycle.rate, std::memory_order_relaxed);
        // One interleaved stereo buffer, as the capture stream delivers.
        if (input.count == 0 || input.channelsEach != 2 || !input.data[0]) return;
        ring->write(input.data[0], static_cast<std::int64_t>(input.frames) * 2, cycleNanos(cycle.hostTime));
    };
    TapPathSteps::startProcessing(nodeID_, std::move(process), processing_, [this] { stop(); });
}

void BufferedEQProcessor::startRenderer() {
    if (!engine_) throw graph::EngineError("no audio engine", EHOSTDOWN);
    graph::RenderBlock render = [ring = ring_, eq = eq_, fade = fade_, spectrum = spectrum_, timing = timing_](
                                    bool&, const graph::RenderTime& now, std::uint32_t frames,
                                    const graph::AudioBuffers& output) {
        flushDenormals();
        const std::uint64_t began = Clock::current().monotonicNanos();
        if (output.count < 2 || !output.data[0] || !output.data[1]) return 0;
        float* left = output.data[0];
        float* right = output.data[1];
        ring->read(left, right, frames, cycleNanos(now.hostTime));
        eq->processPlanar(left, right, frames);
        fade->applyPlanar(left, right, frames);
        spectrum->appendPlanar(left, right, frames);
        timing->record(began, Clock::current().monotonicNanos(), frames);
        return 0;
    };
    if (!sourceAttached_) {
        render_ = render;
        engine_->attachSourceNode(sampleRate_, 2, std::move(render));
        sourceAttached_ = true;
    }
    engine_->start();
}

// Main thread. The graph runs at another rate than the path (a player that woke it gave it its
// own): the path streams and equalizes at that rate from here on, with the same tap.
void BufferedEQProcessor::followCycleRate() {
    const double rate = cycleRate_->load(std::memory_order_relaxed);
    if (rate <= 0 || std::abs(rate - sampleRate_) <= 1.0 || !processing_ || fadingOut_) return;
    restartAt(rate);
    EQLog::trace([&] { return "output running at " + EQLog::describe(sampleRate_) + " Hz — equalizer redesigned"; });
    if (onSampleRateChange) onSampleRateChange();
}

// Both sides stop (each returns once its thread left the callback), so the ring, the equalizer
// and the streams change with nothing running; the ring's fade-in hides the restart. A failure
// asks the owner for a rebuild.
void BufferedEQProcessor::restartAt(double rate) {
    engine_->stop();
    graph::CaptureSinkId keepTap = graph::kNone; // the tap stays
    TapPathSteps::destroyNodeAndTap(nodeID_, processing_, keepTap);
    sampleRate_ = rate;
    ring_->configure(sampleRate_, static_cast<std::int64_t>(latencyMilliseconds_ * sampleRate_ / 1000));
    eq_->update(bands_, outputGainDB_, sampleRate_);
    try {
        createTapAggregate();
        startCapture();
        engine_->attachSourceNode(sampleRate_, 2, render_);
        engine_->start();
    } catch (const std::exception& error) {
        EQLog::trace(std::string("restart at the graph's rate failed: ") + error.what() + " — rebuilding");
        if (onConfigurationChange) onConfigurationChange();
        return;
    }
    // The rate listener holds the rate it was installed with.
    listeners_.remove();
    listeners_.install(sampleRate_, startedDeviceID_, std::nullopt, onConfigurationChange);
}

void BufferedEQProcessor::installListeners() {
    const std::function<void()> callback = onConfigurationChange;
    const graph::NodeId startedDevice = startedDeviceID_;
    const std::uint64_t graceEnd =
        startedAt_ + static_cast<std::uint64_t>(std::chrono::nanoseconds(kGrace).count());

    following_ = std::make_shared<bool>(true);
    // Posts the looks at the rate the capture runs at, on the main loop; from any thread.
    const auto lookAtTheRate = [this, following = std::weak_ptr<bool>(following_)] {
        TapPathSteps::scheduleRateChecks(kRateChecks, following, [this] { followCycleRate(); });
    };
    // The engine's news includes its waking, when the graph may have woken at another rate.
    engineObserver_ = engine_->addConfigurationChangeObserver([callback, startedDevice, graceEnd, lookAtTheRate] {
        lookAtTheRate();
        if (Clock::current().monotonicNanos() <= graceEnd) return;
        const std::optional<graph::NodeId> current = OutputDevice::defaultDeviceID();
        if (!current || *current == startedDevice) return;
        EQLog::trace("engine configuration changed — rebuilding");
        if (callback) callback();
    });

    // No grace for the default-device listener here; only the engine observer above has one.
    listeners_.install(sampleRate_, startedDevice, std::nullopt, callback);

    rateQueue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    rateSubscription_ = graph::withGraph([&](graph::AudioGraph& g) {
                            return g.subscribe(graph::GraphEvent::cycleStarted, rateQueue_, lookAtTheRate);
                        }).valueOr(0);
}

void BufferedEQProcessor::removeListeners() {
    following_.reset();
    if (rateSubscription_ != 0)
        (void)graph::withGraph([this](graph::AudioGraph& g) { return g.unsubscribe(rateSubscription_); });
    rateSubscription_ = 0;
    rateQueue_.reset();
    if (engineObserver_ != 0) {
        engine_->removeConfigurationChangeObserver(engineObserver_);
        engineObserver_ = 0;
    }
    listeners_.remove();
}

std::chrono::nanoseconds BufferedEQProcessor::fadeOut() {
    removeListeners();
    const bool engineRunning = engine_ && engine_->isRunning();
    if ((!processing_ && !engineRunning) || fadingOut_) return std::chrono::nanoseconds::zero();
    fadingOut_ = true;
    fade_->fadeOut(static_cast<std::int64_t>(sampleRate_ * 0.12));
    return kFadeOutWait;
}

void BufferedEQProcessor::stop() {
    if (const std::chrono::nanoseconds wait = fadeOut(); wait > wait.zero()) sleeper_(wait);
    if (engine_) engine_->stop();
    TapPathSteps::destroyNodeAndTap(nodeID_, processing_, tapID_);
}

bool BufferedEQProcessor::refreshTap() {
    if (tapID_ == graph::kNone || !tapSelection_) return false;
    if (const graph::Result<void> result = TapPathSteps::rewriteTap(tapID_, *tapSelection_); !result) {
        EQLog::trace([&] { return "tap refresh failed (OSStatus " + std::to_string(result.code()) + ")"; });
        return false;
    }
    return true;
}

void BufferedEQProcessor::excludeApplications(std::vector<std::string> applications) {
    excludedApplications_ = std::move(applications);
    if (!tapSelection_) return;
    tapSelection_->applications = excludedApplications_;
    refreshTap();
}

std::unique_ptr<HeldTap> BufferedEQProcessor::stopKeepingTap() {
    const graph::CaptureSinkId tap = std::exchange(tapID_, graph::kNone);
    stop();
    return tap != graph::kNone ? std::make_unique<HeldTap>(tap) : nullptr;
}

void BufferedEQProcessor::setCorrection(std::optional<CorrectionProfile> correction) { eq_->setCorrection(std::move(correction)); }

void BufferedEQProcessor::update(const std::vector<EQBand>& bands, double outputGainDB) {
    bands_ = bands;
    outputGainDB_ = outputGainDB;
    eq_->update(bands, outputGainDB, sampleRate_);
}

} // namespace tolvo
