#include "audio/BufferedEQProcessor.h"

#include "audio/AudioTapError.h"
#include "audio/DeviceQueries.h"
#include "audio/HeldTap.h"
#include "audio/TapPathSteps.h"
#include "audio/hal/AudioHardware.h"
#include "diagnostics/EQLog.h"
#include "dsp/BiquadEQ.h"
#include "dsp/FadeRamp.h"
#include "dsp/SpectrumAnalyzer.h"
#include "runtime/Clock.h"
#include "runtime/Denormals.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

#include <unistd.h>

#include <cmath>
#include <span>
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

// The cycle's time as the backend stamps it, or now where it gives none: device time, on the
// system's monotonic clock whatever clock the rest of the app is given.
std::uint64_t cycleNanos(const hal::TimeStamp& stamp) noexcept {
    return stamp.hostTime != 0 ? stamp.hostTime : Clock::system().monotonicNanos();
}

} // namespace

BufferedEQProcessor::BufferedEQProcessor(int bandCount, double latencyMilliseconds, Sleeper sleeper)
    : engine_(hal::makeAudioEngine()),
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
    const std::optional<hal::ObjectID> device = OutputDevice::defaultDeviceID();
    if (!device) throw AudioTapError::osStatus("No default output device", -1);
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
    installListeners(*device);
    EQLog::trace([&] {
        return "buffered processor started — " + outputDeviceName_ + " @ " + EQLog::describe(sampleRate_) + " Hz, " +
               std::to_string(static_cast<std::int64_t>(latencyMilliseconds_)) + " ms buffer";
    });
}

void BufferedEQProcessor::createTap() {
    const hal::ObjectID own = translatePIDToProcessObject(getpid());
    auto description =
        std::make_shared<hal::TapDescription>(hal::TapDescription::stereoGlobalTapButExcludeProcesses({own}));
    description->applications = excludedApplications_;
    // This path gives a refusal no permission meaning: it fails like any other error.
    tapID_ = TapPathSteps::createTap(*description, tapUUID_, TapPathSteps::Refusal::failure);
    tapDescription_ = std::move(description);

    hal::StreamFormat format;
    std::uint32_t size = sizeof format;
    if (hal::AudioObjectGetPropertyData(tapID_, hal::PropertyAddress{hal::selector::tapFormat}, 0, nullptr, size,
                                        &format) == hal::status::ok) {
        sampleRate_ = format.sampleRate;
    }
}

void BufferedEQProcessor::createTapAggregate() {
    namespace key = hal::aggregate_key;
    const hal::Dictionary description{
        {key::name, std::string("TOLVO Capture")},
        {key::uid, std::string("com.tolvo.app.capture")},
        {key::isPrivate, true},
        {key::isStacked, false},
        {key::tapAutoStart, true},
        {key::subDeviceList, hal::DictionaryArray{}},
        {key::tapList, hal::DictionaryArray{hal::Dictionary{{key::subTapUID, tapUUID_.toString()},
                                                            {key::subTapDriftCompensation, true}}}},
    };
    hal::ObjectID aggregate = hal::kObjectUnknown;
    const hal::Status status = hal::AudioHardwareCreateAggregateDevice(description, aggregate);
    if (status != hal::status::ok) {
        stop();
        throw AudioTapError::osStatus("AudioHardwareCreateAggregateDevice", status);
    }
    aggregateID_ = aggregate;
}

void BufferedEQProcessor::startCapture() {
    // The capture starts at the path's rate, which may be the graph's running rate rather than its
    // configured one (a backend without the setting captures at its own).
    const double rate = sampleRate_;
    hal::AudioObjectSetPropertyData(aggregateID_, hal::PropertyAddress{hal::selector::nominalSampleRate}, 0, nullptr,
                                    sizeof rate, &rate);
    hal::IOBlock block = [ring = ring_, cycleRate = cycleRate_](const hal::TimeStamp& now, const hal::BufferList& input,
                                                                const hal::TimeStamp&, hal::BufferList&,
                                                                const hal::TimeStamp&) {
        flushDenormals();
        if (now.sampleRate > 0) cycleRate->store(now.sampleRate, std::memory_order_relaxed);
        if (input.numberBuffers == 0 || !input.buffers[0].data) return;
        ring->write(static_cast<const float*>(input.buffers[0].data), input.buffers[0].dataByteSize / 4,
                    cycleNanos(now));
    };
    TapPathSteps::startIOProc(aggregateID_, std::move(block), ioProcID_, [this] { stop(); });
}

void BufferedEQProcessor::startRenderer() {
    if (!engine_) throw hal::EngineError("no audio engine", hal::status::notRunning);
    hal::RenderBlock render = [ring = ring_, eq = eq_, fade = fade_, spectrum = spectrum_, timing = timing_](
                                  bool&, const hal::TimeStamp& now, std::uint32_t frames, hal::BufferList& output) {
        flushDenormals();
        const std::uint64_t began = Clock::current().monotonicNanos();
        if (output.numberBuffers < 2 || !output.buffers[0].data || !output.buffers[1].data) return hal::status::ok;
        auto* left = static_cast<float*>(output.buffers[0].data);
        auto* right = static_cast<float*>(output.buffers[1].data);
        ring->read(left, right, frames, cycleNanos(now));
        eq->processPlanar(left, right, frames);
        fade->applyPlanar(left, right, frames);
        spectrum->appendPlanar(left, right, frames);
        timing->record(began, Clock::current().monotonicNanos(), frames);
        return hal::status::ok;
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
    if (rate <= 0 || std::abs(rate - sampleRate_) <= 1.0 || ioProcID_ == 0 || fadingOut_) return;
    restartAt(rate);
    EQLog::trace([&] { return "output running at " + EQLog::describe(sampleRate_) + " Hz — equalizer redesigned"; });
    if (onSampleRateChange) onSampleRateChange();
}

// Both sides stop (each returns once its thread left the callback), so the ring, the equalizer
// and the streams change with nothing running; the ring's fade-in hides the restart.
void BufferedEQProcessor::restartAt(double rate) {
    engine_->stop();
    hal::AudioDeviceStop(aggregateID_, ioProcID_);
    sampleRate_ = rate;
    ring_->configure(sampleRate_, static_cast<std::int64_t>(latencyMilliseconds_ * sampleRate_ / 1000));
    eq_->update(bands_, outputGainDB_, sampleRate_);
    hal::AudioObjectSetPropertyData(aggregateID_, hal::PropertyAddress{hal::selector::nominalSampleRate}, 0, nullptr,
                                    sizeof rate, &rate);
    const hal::Status status = hal::AudioDeviceStart(aggregateID_, ioProcID_);
    if (status != hal::status::ok) {
        EQLog::trace([&] { return "capture restart failed (OSStatus " + std::to_string(status) + ") — rebuilding"; });
        if (onConfigurationChange) onConfigurationChange();
        return;
    }
    engine_->attachSourceNode(sampleRate_, 2, render_);
    try {
        engine_->start();
    } catch (const std::exception& error) {
        EQLog::trace(std::string("engine restart failed: ") + error.what() + " — rebuilding");
        if (onConfigurationChange) onConfigurationChange();
        return;
    }
    // The rate listener holds the rate it was installed with.
    listeners_.remove();
    listeners_.install(startedDeviceID_, sampleRate_, startedDeviceID_, std::nullopt, onConfigurationChange);
}

void BufferedEQProcessor::installListeners(hal::ObjectID device) {
    const std::function<void()> callback = onConfigurationChange;
    const hal::ObjectID startedDevice = startedDeviceID_;
    const std::uint64_t graceEnd =
        startedAt_ + static_cast<std::uint64_t>(std::chrono::nanoseconds(kGrace).count());

    following_ = std::make_shared<bool>(true);
    // Posts the looks at the rate the capture runs at, on the main loop; from any thread.
    const auto lookAtTheRate = [this, following = std::weak_ptr<bool>(following_)] {
        for (const auto delay : kRateChecks) {
            MainLoop::current().postAfter(delay, [this, following] {
                if (following.lock()) followCycleRate();
            });
        }
    };
    engineObserver_ = engine_->addConfigurationChangeObserver([callback, startedDevice, graceEnd, lookAtTheRate] {
        lookAtTheRate();
        if (Clock::current().monotonicNanos() <= graceEnd) return;
        const std::optional<hal::ObjectID> current = OutputDevice::defaultDeviceID();
        if (!current || *current == startedDevice) return;
        EQLog::trace("engine configuration changed — rebuilding");
        if (callback) callback();
    });

    // No grace for the default-device listener here; only the engine observer above has one.
    listeners_.install(device, sampleRate_, startedDevice, std::nullopt, callback);

    rateQueue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    rateListener_ = std::make_shared<hal::PropertyListenerBlock>(
        [lookAtTheRate](std::span<const hal::PropertyAddress>) { lookAtTheRate(); });
    hal::AudioObjectAddPropertyListenerBlock(aggregateID_, hal::PropertyAddress{hal::selector::cycleRateMayChange},
                                             rateQueue_, rateListener_);
}

void BufferedEQProcessor::removeListeners() {
    following_.reset();
    if (rateListener_) {
        hal::AudioObjectRemovePropertyListenerBlock(
            aggregateID_, hal::PropertyAddress{hal::selector::cycleRateMayChange}, rateQueue_, rateListener_);
    }
    rateListener_.reset();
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
    if ((ioProcID_ == 0 && !engineRunning) || fadingOut_) return std::chrono::nanoseconds::zero();
    fadingOut_ = true;
    fade_->fadeOut(static_cast<std::int64_t>(sampleRate_ * 0.12));
    return kFadeOutWait;
}

void BufferedEQProcessor::stop() {
    if (const std::chrono::nanoseconds wait = fadeOut(); wait > wait.zero()) sleeper_(wait);
    if (engine_) engine_->stop();
    if (ioProcID_ != 0 && aggregateID_ != hal::kObjectUnknown) {
        hal::AudioDeviceStop(aggregateID_, ioProcID_);
        hal::AudioDeviceDestroyIOProcID(aggregateID_, ioProcID_);
        ioProcID_ = 0;
    }
    TapPathSteps::destroyAggregateAndTap(aggregateID_, tapID_);
}

bool BufferedEQProcessor::refreshTap() {
    if (tapID_ == hal::kObjectUnknown || !tapDescription_) return false;
    const hal::Status status = TapPathSteps::rewriteTap(tapID_, *tapDescription_);
    if (status != hal::status::ok) {
        EQLog::trace([&] { return "tap refresh failed (OSStatus " + std::to_string(status) + ")"; });
        return false;
    }
    return true;
}

void BufferedEQProcessor::excludeApplications(std::vector<std::string> applications) {
    excludedApplications_ = std::move(applications);
    if (!tapDescription_) return;
    tapDescription_->applications = excludedApplications_;
    refreshTap();
}

std::unique_ptr<HeldTap> BufferedEQProcessor::stopKeepingTap() {
    const hal::ObjectID tap = std::exchange(tapID_, hal::kObjectUnknown);
    stop();
    return tap != hal::kObjectUnknown ? std::make_unique<HeldTap>(tap) : nullptr;
}

void BufferedEQProcessor::setCorrection(std::optional<CorrectionProfile> correction) { eq_->setCorrection(std::move(correction)); }

void BufferedEQProcessor::update(const std::vector<EQBand>& bands, double outputGainDB) {
    bands_ = bands;
    outputGainDB_ = outputGainDB;
    eq_->update(bands, outputGainDB, sampleRate_);
}

} // namespace tolvo
