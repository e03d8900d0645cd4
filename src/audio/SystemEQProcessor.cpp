#include "audio/SystemEQProcessor.h"

#include "audio/AudioTapError.h"
#include "audio/DeviceQueries.h"
#include "audio/HeldTap.h"
#include "audio/IOLayoutReport.h"
#include "audio/TapPathSteps.h"
#include "audio/hal/AudioHardware.h"
#include "diagnostics/DiagnosticRecorder.h"
#include "diagnostics/EQLog.h"
#include "dsp/BiquadEQ.h"
#include "dsp/FadeRamp.h"
#include "dsp/RenderTiming.h"
#include "dsp/SilenceGate.h"
#include "dsp/SpectrumAnalyzer.h"
#include "dsp/StreamStats.h"
#include "runtime/Clock.h"
#include "runtime/Denormals.h"
#include "runtime/SerialQueue.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <utility>

namespace tolvo {

namespace {

constexpr auto kGrace = std::chrono::seconds(3);
// How often the main thread looks at the rate of the device's cycles: a few cycles of the smallest.
// After the path's cycles (re)start: the first cycles may not have run yet, and the session manager
// may switch the graph's rate a moment after it woke, so the rate is looked at for two seconds.
constexpr std::chrono::milliseconds kRateChecksAfterRestart[] = {
    std::chrono::milliseconds(10),  std::chrono::milliseconds(40),   std::chrono::milliseconds(100),
    std::chrono::milliseconds(200), std::chrono::milliseconds(350),  std::chrono::milliseconds(500),
    std::chrono::milliseconds(750), std::chrono::milliseconds(1000), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(2000)};
constexpr auto kFadeOutWait = std::chrono::milliseconds(150);
// The glide to the flat curve (20 ms), which begins at the next cycle: up to a quantum later
// (43 ms at 2048 frames).
constexpr auto kGlideToFlatWait = std::chrono::milliseconds(80);
// After the hand-back has seen the streams on their devices: a cycle there before the tap goes.
constexpr auto kHandBackWait = std::chrono::milliseconds(50);
// For the graph to let go of the tap before the path that played it goes.
constexpr auto kTapGoneWait = std::chrono::milliseconds(50);

// TOLVO_IOBUF: an unsigned 32-bit decimal, optionally with a leading "+"; anything else is ignored.
std::optional<std::uint32_t> requestedBufferFrames() {
    const char* value = std::getenv("TOLVO_IOBUF");
    if (!value) return std::nullopt;
    std::string_view text(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

} // namespace

SystemEQProcessor::SystemEQProcessor(int bandCount, Sleeper sleeper)
    : eq_(std::make_shared<BiquadEQ>(bandCount, 2)),
      timing_(std::make_shared<RenderTiming>()),
      stats_(std::make_shared<StreamStats>()),
      fade_(std::make_shared<FadeRamp>()),
      gate_(std::make_shared<SilenceGate>()),
      recorder_(DiagnosticRecorder::create(12, 2, 48000)),
      spectrum_(std::make_shared<SpectrumAnalyzer>()),
      // Zeroed here, so that its pages are in place before the first cycle writes to it.
      diagnosticScratch_(new float[kScratchCapacity]()),
      cycleRate_(std::make_shared<std::atomic<double>>(0.0)),
      sleeper_(std::move(sleeper)) {}

SystemEQProcessor::~SystemEQProcessor() { stop(); }

void SystemEQProcessor::start(const std::vector<EQBand>& bands, double outputGainDB, bool fadeIn) {
    hal::Status readStatus = hal::status::ok;
    const std::optional<hal::ObjectID> device = OutputDevice::defaultDeviceID(&readStatus);
    // A sound server that refuses us answers nothing at all: as a refused tap, a missing permission.
    if (readStatus == hal::status::illegalOperation) throw AudioTapError::permissionDenied();
    if (!device) throw AudioTapError::osStatus("No default output device", -1);
    const std::optional<std::string> uid = deviceUID(*device);
    if (!uid) throw AudioTapError::osStatus("No default output device", -1);
    outputDeviceName_ = OutputDevice::name(*device);
    const std::optional<double> rate = OutputDevice::nominalSampleRate(*device);
    sampleRate_ = rate && *rate > 0 ? *rate : 48000.0;
    deviceID_ = *device;
    startedAt_ = Clock::current().monotonicNanos();

    createTap();
    createAggregate(*uid);
    if (const std::optional<std::uint32_t> frames = requestedBufferFrames()) setBufferFrameSize(*frames);

    if (fadeIn) eq_->reset();
    else eq_->resetFromFlat();
    bands_ = bands;
    outputGainDB_ = outputGainDB;
    eq_->update(bands, outputGainDB, sampleRate_);
    if (fadeIn) fade_->fadeIn(static_cast<std::int64_t>(sampleRate_ * 0.15));

    startIOProc();
    listeners_.install(*device, sampleRate_, deviceID_,
                       startedAt_ + static_cast<std::uint64_t>(std::chrono::nanoseconds(kGrace).count()),
                       onConfigurationChange, onOutputDeviceChange);
    EQLog::trace([&] {
        return "single-device processor started — output " + outputDeviceName_ + " @ " +
               EQLog::describe(sampleRate_) + " Hz";
    });
}

void SystemEQProcessor::startMainLoopWork() {
    if (ioProcID_ == 0) return;
    // The graph may run at another rate than the one the device names (the first player's, where
    // several are allowed), and change it while nothing else plays.
    following_ = std::make_shared<bool>(true);
    rateQueue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    rateListener_ = std::make_shared<hal::PropertyListenerBlock>(
        [this, following = std::weak_ptr<bool>(following_)](std::span<const hal::PropertyAddress>) {
            // On the listener queue: the checks go to the main loop, where `following` is let go.
            MainLoop::current().post([this, following] {
                if (following.lock()) lookAtTheRate();
            });
        });
    hal::AudioObjectAddPropertyListenerBlock(aggregateID_, hal::PropertyAddress{hal::selector::cycleRateMayChange},
                                             rateQueue_, rateListener_);
    lookAtTheRate(); // the graph may already run at another rate than the device names
    noteRecordingContext();
    followDiagnosticRecording();
}

// Main thread, while following.
void SystemEQProcessor::lookAtTheRate() {
    for (const auto delay : kRateChecksAfterRestart) {
        MainLoop::current().postAfter(delay, [this, following = std::weak_ptr<bool>(following_)] {
            if (following.lock()) followCycleRate();
        });
    }
}

void SystemEQProcessor::setDiagnosticRecording(bool on, std::uint64_t maxBytes) {
    recordingOn_ = on;
    recordingMaxBytes_ = maxBytes;
    recorder_->setRecording(on);
    if (following_) followDiagnosticRecording(); // the path's main-loop work runs
}

void SystemEQProcessor::noteRecordingContext() {
    *recordingContext_ = "Architecture: single-device\nOutput device: " + outputDeviceName_ +
                         "\nSample rate: " + EQLog::describe(sampleRate_) + " Hz";
}

void SystemEQProcessor::followDiagnosticRecording() {
    if (!recordingOn_) return recorder_->stopContinuousCapture();
    recorder_->startContinuousCapture(
        EQLog::diagnosticsDirectory(), 60, 20, [context = recordingContext_] { return *context; }, recordingMaxBytes_);
}

void SystemEQProcessor::createTap() {
    const hal::ObjectID own = translatePIDToProcessObject(getpid());

    std::optional<hal::TapDescription> description;
    if (const char* bundle = std::getenv("TOLVO_TAP_ONLY_BUNDLE_ID")) {
        const std::string wanted(bundle);
        for (const hal::RunningApplication& app : hal::runningApplications()) {
            if (app.bundleIdentifier != wanted) continue;
            const hal::ObjectID target = translatePIDToProcessObject(app.processIdentifier);
            description = hal::TapDescription::stereoMixdownOfProcesses({target});
            EQLog::trace([&] {
                return "TEST MODE — tapping only pid " + std::to_string(app.processIdentifier) + " for " + wanted;
            });
            break;
        }
    }
    if (!description) {
        description = hal::TapDescription::stereoGlobalTapButExcludeProcesses({own});
        description->applications = excludedApplications_;
    }
    tapID_ = TapPathSteps::createTap(*description, tapUUID_, TapPathSteps::Refusal::permissionDenied);
    tapDescription_ = std::move(description);
}

void SystemEQProcessor::excludeApplications(std::vector<std::string> applications) {
    excludedApplications_ = std::move(applications);
    // A tap of one process only (the test mode) takes no others either way.
    if (tapID_ == hal::kObjectUnknown || !tapDescription_ ||
        tapDescription_->kind != hal::TapDescription::Kind::globalExcludingProcesses)
        return;
    tapDescription_->applications = excludedApplications_;
    if (const hal::Status status = TapPathSteps::rewriteTap(tapID_, *tapDescription_); status != hal::status::ok)
        EQLog::trace("excluded applications not applied to the tap (OSStatus " + std::to_string(status) + ")");
}

void SystemEQProcessor::createAggregate(const std::string& outputUID) {
    namespace key = hal::aggregate_key;
    const hal::Dictionary description{
        {key::name, std::string("TOLVO Output")},
        {key::uid, std::string("com.tolvo.app.aggregate")},
        {key::isPrivate, true},
        {key::isStacked, false},
        {key::tapAutoStart, true},
        {key::masterSubDevice, outputUID},
        {key::subDeviceList, hal::DictionaryArray{hal::Dictionary{
                                 {key::subDeviceUID, outputUID}, {key::subDeviceInputChannels, std::int64_t{0}}}}},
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

void SystemEQProcessor::setBufferFrameSize(std::uint32_t frames) {
    const hal::Status status = hal::AudioObjectSetPropertyData(
        aggregateID_, hal::PropertyAddress{hal::selector::bufferFrameSize}, 0, nullptr, sizeof frames, &frames);
    EQLog::trace([&] {
        return "IO buffer request " + std::to_string(frames) + " frames -> status " + std::to_string(status);
    });
}

void SystemEQProcessor::startIOProc() {
    layout_ = std::make_shared<IOLayoutReport>();
    const double startRate = sampleRate_;
    hal::IOBlock block = [layout = layout_, stats = stats_, scratch = diagnosticScratch_, gate = gate_, startRate,
                          eq = eq_, recorder = recorder_, timing = timing_, fade = fade_, spectrum = spectrum_,
                          cycleRate = cycleRate_](const hal::TimeStamp& now, const hal::BufferList& input,
                                                  const hal::TimeStamp&, hal::BufferList& output,
                                                  const hal::TimeStamp&) {
        flushDenormals();
        const std::uint64_t began = Clock::current().monotonicNanos();
        if (input.numberBuffers == 0 || output.numberBuffers == 0) return;
        const hal::AudioBuffer& in = input.buffers[0];
        hal::AudioBuffer& out = output.buffers[0];
        layout->note(input, output);
        if (!in.data || !out.data) return;
        if (now.sampleRate > 0) cycleRate->store(now.sampleRate, std::memory_order_relaxed);
        const double rate = now.sampleRate > 0 ? now.sampleRate : startRate;
        const auto gateLimit = static_cast<std::int64_t>(rate); // one second

        const std::uint32_t inCh = in.numberChannels;
        const std::uint32_t outCh = out.numberChannels;
        const std::uint32_t frames = std::min(in.dataByteSize / (4 * std::max(inCh, 1U)),
                                              out.dataByteSize / (4 * std::max(outCh, 1U)));
        if (frames == 0) return;
        const std::size_t n = static_cast<std::size_t>(frames) * outCh;
        const auto* source = static_cast<const float*>(in.data);
        auto* samples = static_cast<float*>(out.data);

        if (inCh == outCh) {
            if (source != samples) std::memcpy(samples, source, n * sizeof(float));
        } else {
            for (std::size_t f = 0; f < frames; ++f) {
                const float first = source[f * inCh];
                for (std::uint32_t c = 0; c < outCh; ++c) samples[f * outCh + c] = first;
            }
        }

        stats->record(samples, static_cast<std::int64_t>(n), frames);
        const bool feedRecorder = outCh == 2 && n <= kScratchCapacity;
        if (feedRecorder) std::memcpy(scratch.get(), samples, n * sizeof(float));

        if (gate->check(samples, static_cast<std::int64_t>(n), frames, gateLimit)) {
            eq->reset();
            std::fill_n(samples, n, 0.0F);
        } else {
            eq->processInterleaved(samples, frames, outCh);
            fade->apply(samples, frames, static_cast<int>(outCh));
            spectrum->appendInterleaved(samples, frames, static_cast<int>(outCh));
        }

        if (feedRecorder) recorder->push(scratch.get(), samples, frames);
        timing->record(began, Clock::current().monotonicNanos(), frames);
    };

    TapPathSteps::startIOProc(aggregateID_, std::move(block), ioProcID_, [this] { stop(); });
}

// Main thread. The new coefficients are designed here and handed to the callback through the
// equalizer's bank switch; the callback only ever notes the rate.
void SystemEQProcessor::followCycleRate() {
    const double rate = cycleRate_->load(std::memory_order_relaxed);
    if (rate <= 0 || std::abs(rate - sampleRate_) <= 1.0) return;
    sampleRate_ = rate;
    eq_->update(bands_, outputGainDB_, sampleRate_);
    EQLog::trace([&] { return "output running at " + EQLog::describe(sampleRate_) + " Hz — equalizer redesigned"; });
    if (onSampleRateChange) onSampleRateChange();
}

void SystemEQProcessor::stopMainLoopWork() {
    following_.reset();
    if (rateListener_) {
        hal::AudioObjectRemovePropertyListenerBlock(
            aggregateID_, hal::PropertyAddress{hal::selector::cycleRateMayChange}, rateQueue_, rateListener_);
    }
    rateListener_.reset();
    rateQueue_.reset();
    recorder_->stopContinuousCapture();
    listeners_.remove();
}

std::chrono::nanoseconds SystemEQProcessor::fadeOut() {
    stopMainLoopWork();
    if (ioProcID_ == 0 || fadingOut_) return std::chrono::nanoseconds::zero();
    fadingOut_ = true;
    fade_->fadeOut(static_cast<std::int64_t>(sampleRate_ * 0.12));
    return kFadeOutWait;
}

std::chrono::nanoseconds SystemEQProcessor::fadeToFlat() {
    stopMainLoopWork();
    if (ioProcID_ == 0 || fadingOut_) return std::chrono::nanoseconds::zero();
    fadingOut_ = true;
    handingBack_ = true;
    std::vector<EQBand> flat = bands_;
    for (EQBand& band : flat) band.gain = 0;
    eq_->update(flat, 0, sampleRate_);
    return kGlideToFlatWait;
}

void SystemEQProcessor::stop() {
    if (const std::chrono::nanoseconds wait = fadeOut(); wait > wait.zero()) sleeper_(wait);
    if (std::exchange(handingBack_, false)) handBack();
    if (ioProcID_ != 0) {
        if (aggregateID_ != hal::kObjectUnknown) {
            hal::AudioDeviceStop(aggregateID_, ioProcID_);
            hal::AudioDeviceDestroyIOProcID(aggregateID_, ioProcID_);
        }
        ioProcID_ = 0;
    }
    TapPathSteps::destroyAggregateAndTap(aggregateID_, tapID_);
    traceAudioThreadReports(); // a start too short for the monitor's first look
}

// The streams play on their own again while the flat curve still carries what reaches the tap;
// then the tap goes, and only then the path that played it: gone the other way round, the device
// drops a couple of cycles as the graph is rearranged.
void SystemEQProcessor::handBack() {
    if (ioProcID_ == 0 || tapID_ == hal::kObjectUnknown) return;
    if (hal::AudioHardwareHandBackProcessTap(tapID_) != hal::status::ok) return;
    sleeper_(kHandBackWait);
    if (hal::AudioHardwareDestroyProcessTap(tapID_) != hal::status::ok) return; // goes with the aggregate
    tapID_ = hal::kObjectUnknown;
    sleeper_(kTapGoneWait);
}

void SystemEQProcessor::traceAudioThreadReports() {
    if (layout_) layout_->traceIfNoted();
}

std::unique_ptr<HeldTap> SystemEQProcessor::stopKeepingTap() {
    const hal::ObjectID tap = std::exchange(tapID_, hal::kObjectUnknown);
    stop();
    return tap != hal::kObjectUnknown ? std::make_unique<HeldTap>(tap) : nullptr;
}

void SystemEQProcessor::setCorrection(std::optional<CorrectionProfile> correction) { eq_->setCorrection(std::move(correction)); }

bool SystemEQProcessor::moveToDefaultDevice(const std::function<void()>& giveCurve) {
    if (ioProcID_ == 0 || fadingOut_) return false;
    const std::optional<hal::ObjectID> device = OutputDevice::defaultDeviceID();
    if (!device) throw AudioTapError::osStatus("No default output device", -1);
    if (*device == deviceID_) return false;
    const std::optional<std::string> uid = deviceUID(*device);
    if (!uid) throw AudioTapError::osStatus("No default output device", -1);
    // As at a start: designed for the device's nominal rate, then for the rate its cycles run at.
    const double previousRate = sampleRate_;
    if (const std::optional<double> rate = OutputDevice::nominalSampleRate(*device);
        rate && *rate > 0 && std::abs(*rate - sampleRate_) > 1.0)
        sampleRate_ = *rate;
    updatesAtOnce_ = true;
    if (sampleRate_ != previousRate) update(bands_, outputGainDB_);
    if (giveCurve) giveCurve();
    updatesAtOnce_ = false;
    if (const hal::Status status = hal::AudioHardwareMoveAggregateOutput(aggregateID_, *uid);
        status != hal::status::ok) {
        sampleRate_ = previousRate; // the curve given stays: the owner rebuilds for the new device
        update(bands_, outputGainDB_);
        throw AudioTapError::osStatus("AudioHardwareMoveAggregateOutput", status);
    }
    deviceID_ = *device;
    outputDeviceName_ = OutputDevice::name(*device);
    listeners_.remove();
    listeners_.install(*device, sampleRate_, deviceID_, std::nullopt, onConfigurationChange, onOutputDeviceChange);
    if (following_) {
        lookAtTheRate();
        noteRecordingContext();
    }
    EQLog::trace([&] {
        return "output moved to " + outputDeviceName_ + " @ " + EQLog::describe(sampleRate_) + " Hz — nothing rebuilt";
    });
    return true;
}

void SystemEQProcessor::update(const std::vector<EQBand>& bands, double outputGainDB) {
    bands_ = bands;
    outputGainDB_ = outputGainDB;
    eq_->update(bands, outputGainDB, sampleRate_,
                updatesAtOnce_ ? BiquadEQ::Transition::atOnce : BiquadEQ::Transition::glide);
}

} // namespace tolvo
