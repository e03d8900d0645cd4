#include "audio/SystemEQProcessor.h"

#include "audio/AudioTapError.h"
#include "audio/DeviceQueries.h"
#include "audio/HeldTap.h"
#include "audio/IOLayoutReport.h"
#include "audio/TapPathSteps.h"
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
#include <cerrno>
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
// How long a start's fade or glide waits, on silence, for the sound the start takes over: the
// streams reach a path that already runs a few cycles after it woke. Sound that begins later is
// a new player, and meets the curve from its first sample.
constexpr double kTakeOverWindow = 0.5; // seconds
// For the graph to let go of the tap before the path that played it goes.
constexpr auto kTapGoneWait = std::chrono::milliseconds(50);

// TOLVO_IOBUF: an unsigned 32-bit decimal, optionally with a leading "+"; anything else is ignored.
std::optional<std::uint32_t> requestedBufferFrames() {
    const char* value = std::getenv("TOLVO_IOBUF");
    if (!value) return std::nullopt;
    std::string_view text(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // The largest 32-bit value, 4294967295, has ten digits. Capping the length keeps the 64-bit
    // sum from overflowing, and the check after the loop rejects ten-digit values above that.
    // Leading zeros count towards the cap.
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
      cycleRate_(std::make_shared<std::atomic<double>>(0.0)),
      silenceBeforeSound_(std::make_shared<std::atomic<std::int64_t>>(0)),
      sleeper_(std::move(sleeper)) {}

SystemEQProcessor::~SystemEQProcessor() { stop(); }

void SystemEQProcessor::start(const std::vector<EQBand>& bands, double outputGainDB, bool fadeIn) {
    int readStatus = 0;
    const std::optional<graph::NodeId> device = OutputDevice::defaultDeviceID(&readStatus);
    // A sound server that refuses us answers nothing at all: as a refused tap, a missing permission.
    if (readStatus == EACCES || readStatus == EPERM) throw AudioTapError::permissionDenied();
    if (!device) throw AudioTapError::osStatus("No default output device", readStatus != 0 ? readStatus : ENODEV);
    const std::optional<std::string> uid = sinkName(*device);
    if (!uid) throw AudioTapError::osStatus("No default output device", ENODEV);
    outputDeviceName_ = OutputDevice::name(*device);
    const std::optional<double> rate = OutputDevice::nominalSampleRate(*device);
    sampleRate_ = rate && *rate > 0 ? *rate : 48000.0;
    deviceID_ = *device;
    startedAt_ = Clock::current().monotonicNanos();

    createTap();
    createNode(*uid);
    if (const std::optional<std::uint32_t> frames = requestedBufferFrames()) setBufferFrameSize(*frames);

    if (fadeIn) eq_->reset();
    else eq_->resetFromFlat();
    silenceBeforeSound_->store(static_cast<std::int64_t>(sampleRate_ * kTakeOverWindow), std::memory_order_relaxed);
    bands_ = bands;
    outputGainDB_ = outputGainDB;
    eq_->update(bands, outputGainDB, sampleRate_);
    if (fadeIn) fade_->fadeIn(static_cast<std::int64_t>(sampleRate_ * 0.15));

    startProcessing();
    listeners_.install(sampleRate_, deviceID_,
                       startedAt_ + static_cast<std::uint64_t>(std::chrono::nanoseconds(kGrace).count()),
                       onConfigurationChange, onOutputDeviceChange);
    EQLog::trace([&] {
        return "single-device processor started — output " + outputDeviceName_ + " @ " +
               EQLog::describe(sampleRate_) + " Hz";
    });
}

void SystemEQProcessor::startMainLoopWork() {
    if (!processing_) return;
    // The graph may run at another rate than the one the device names (the first player's, where
    // several are allowed), and change it while nothing else plays.
    following_ = std::make_shared<bool>(true);
    rateQueue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    // On the listener queue: the checks go to the main loop, where `following` is let go.
    const auto onCycleStarted = [this, following = std::weak_ptr<bool>(following_)] {
        MainLoop::current().post([this, following] {
            if (following.lock()) lookAtTheRate();
        });
    };
    rateSubscription_ = graph::withGraph([&](graph::AudioGraph& g) {
                            return g.subscribe(graph::GraphEvent::cycleStarted, rateQueue_, onCycleStarted);
                        }).valueOr(0);
    lookAtTheRate(); // the graph may already run at another rate than the device names
    noteRecordingContext();
    followDiagnosticRecording();
}

// Main thread, while following.
void SystemEQProcessor::lookAtTheRate() {
    TapPathSteps::scheduleRateChecks(kRateChecksAfterRestart, following_, [this] { followCycleRate(); });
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
    const graph::ClientId own = clientOfProcess(getpid());

    std::optional<graph::CaptureSelection> selection;
    if (const char* bundle = std::getenv("TOLVO_TAP_ONLY_BUNDLE_ID")) {
        const std::string wanted(bundle);
        const std::shared_ptr<graph::AudioGraph> audio = graph::installed();
        for (const graph::RunningApplication& app : audio ? audio->runningApplications()
                                                          : std::vector<graph::RunningApplication>{}) {
            if (app.identifier != wanted) continue;
            const graph::ClientId target = clientOfProcess(app.processIdentifier);
            selection = graph::CaptureSelection{graph::CaptureSelection::Kind::only, {target}, {}};
            EQLog::trace([&] {
                return "TEST MODE — tapping only pid " + std::to_string(app.processIdentifier) + " for " + wanted;
            });
            break;
        }
    }
    if (!selection) selection = graph::CaptureSelection{graph::CaptureSelection::Kind::allExcept, {own}, excludedApplications_};
    // The streams move into a path that already runs, and are equalized from there on.
    selection->whenRead = true;
    tapID_ = TapPathSteps::createTap(*selection, TapPathSteps::Refusal::permissionDenied);
    tapSelection_ = std::move(selection);
}

void SystemEQProcessor::excludeApplications(std::vector<std::string> applications) {
    excludedApplications_ = std::move(applications);
    // A capture of one application only (the test mode) takes no others either way.
    if (tapID_ == graph::kNone || !tapSelection_ || tapSelection_->kind != graph::CaptureSelection::Kind::allExcept)
        return;
    tapSelection_->applications = excludedApplications_;
    if (const graph::Result<void> result = TapPathSteps::rewriteTap(tapID_, *tapSelection_); !result)
        EQLog::trace("excluded applications not applied to the tap (OSStatus " + std::to_string(result.code()) + ")");
}

void SystemEQProcessor::createNode(const std::string& sinkName) {
    nodeID_ = TapPathSteps::createNode(graph::EqualizerNodeSpec{"TOLVO Output", tapID_, sinkName}, [this] { stop(); });
}

void SystemEQProcessor::setBufferFrameSize(std::uint32_t frames) {
    const graph::Result<void> result =
        graph::withGraph([&](graph::AudioGraph& g) { return g.setBufferFrames(nodeID_, frames); });
    EQLog::trace([&] {
        return "IO buffer request " + std::to_string(frames) + " frames -> status " + std::to_string(result.code());
    });
}

void SystemEQProcessor::startProcessing() {
    layout_ = std::make_shared<IOLayoutReport>();
    const double startRate = sampleRate_;
    // The node's planar buffers: the input ports are copied to the output ports, a plane each, and
    // everything after works there in place; the input ports stay as captured, for the recorder.
    graph::ProcessCallback process = [layout = layout_, stats = stats_, gate = gate_, startRate, eq = eq_,
                                      recorder = recorder_, timing = timing_, fade = fade_, spectrum = spectrum_,
                                      cycleRate = cycleRate_, silence = silenceBeforeSound_](
                                         const graph::Cycle& cycle, const graph::AudioBuffers& input,
                                         const graph::AudioBuffers& output) {
        flushDenormals();
        const std::uint64_t began = Clock::current().monotonicNanos();
        if (input.count == 0 || output.count == 0) return;
        layout->note(input, output);
        // The filter's planar stereo ports, an input and an output per channel.
        if (input.count < 2 || output.count < 2 || input.channelsEach != 1 || output.channelsEach != 1) return;
        const float* inLeft = input.data[0];
        const float* inRight = input.data[1];
        float* left = output.data[0];
        float* right = output.data[1];
        if (!inLeft || !inRight || !left || !right) return;
        if (cycle.rate > 0) cycleRate->store(cycle.rate, std::memory_order_relaxed);
        const double rate = cycle.rate > 0 ? cycle.rate : startRate;
        const auto gateLimit = static_cast<std::int64_t>(rate); // one second
        const std::uint32_t frames = std::min(input.frames, output.frames);
        if (frames == 0) return;
        if (inLeft != left) std::memcpy(left, inLeft, frames * sizeof(float));
        if (inRight != right) std::memcpy(right, inRight, frames * sizeof(float));

        const auto count = static_cast<std::int64_t>(frames);
        stats->recordPlanar(left, right, count);

        // The path runs before the streams reach it: the glide from flat of a start that takes
        // over sound playing unequalized, or the fade-in of a rebuild, begins with the first sound
        // the start brings. Sound that begins later meets the curve.
        bool silentSoFar = false;
        if (const std::int64_t remaining = silence->load(std::memory_order_relaxed); remaining > 0) {
            const auto silent = [](float x) { return x == 0.0F; };
            silentSoFar = std::all_of(inLeft, inLeft + frames, silent) && std::all_of(inRight, inRight + frames, silent);
            silence->store(silentSoFar ? remaining - count : 0, std::memory_order_relaxed);
        }
        if (silentSoFar) {
            // Silence: it passes as it is.
        } else if (gate->checkPlanar(left, right, count, gateLimit)) {
            eq->reset();
            std::fill_n(left, frames, 0.0F);
            std::fill_n(right, frames, 0.0F);
        } else {
            eq->processPlanar(left, right, count);
            fade->applyPlanar(left, right, count);
            spectrum->appendPlanar(left, right, count);
        }

        recorder->pushPlanar(inLeft, inRight, left, right, frames);
        timing->record(began, Clock::current().monotonicNanos(), count);
    };

    TapPathSteps::startProcessing(nodeID_, std::move(process), processing_, [this] { stop(); });
}

// Main thread. The new coefficients are designed here and handed to the callback through the
// equalizer's bank switch; the callback only ever notes the rate.
void SystemEQProcessor::followCycleRate() {
    const double rate = cycleRate_->load(std::memory_order_relaxed);
    // Zero means no cycle has reported a rate yet. If the cycles run at 44100 while sampleRate_ is
    // 48000, the first look redesigns the filters, and later looks find the rates equal and
    // return.
    if (rate <= 0 || std::abs(rate - sampleRate_) <= 1.0) return;
    sampleRate_ = rate;
    eq_->update(bands_, outputGainDB_, sampleRate_);
    EQLog::trace([&] { return "output running at " + EQLog::describe(sampleRate_) + " Hz — equalizer redesigned"; });
    if (onSampleRateChange) onSampleRateChange();
}

void SystemEQProcessor::stopMainLoopWork() {
    following_.reset();
    if (rateSubscription_ != 0)
        (void)graph::withGraph([this](graph::AudioGraph& g) { return g.unsubscribe(rateSubscription_); });
    rateSubscription_ = 0;
    rateQueue_.reset();
    recorder_->stopContinuousCapture();
    listeners_.remove();
}

std::chrono::nanoseconds SystemEQProcessor::fadeOut() {
    stopMainLoopWork();
    if (!processing_ || fadingOut_) return std::chrono::nanoseconds::zero();
    fadingOut_ = true;
    fade_->fadeOut(static_cast<std::int64_t>(sampleRate_ * 0.12));
    return kFadeOutWait;
}

std::chrono::nanoseconds SystemEQProcessor::fadeToFlat() {
    stopMainLoopWork();
    if (!processing_ || fadingOut_) return std::chrono::nanoseconds::zero();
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
    TapPathSteps::destroyNodeAndTap(nodeID_, processing_, tapID_);
    traceAudioThreadReports(); // a start too short for the monitor's first look
}

// The streams play on their own again while the flat curve still carries what reaches the tap;
// then the tap goes, and only then the path that played it: gone the other way round, the device
// drops a couple of cycles as the graph is rearranged.
void SystemEQProcessor::handBack() {
    if (!processing_ || tapID_ == graph::kNone) return;
    const std::shared_ptr<graph::AudioGraph> audio = graph::installed();
    if (!audio || !audio->handBack(tapID_)) return;
    sleeper_(kHandBackWait);
    if (!audio->destroyCaptureSink(tapID_)) return; // goes with the node
    tapID_ = graph::kNone;
    sleeper_(kTapGoneWait);
}

void SystemEQProcessor::traceAudioThreadReports() {
    if (layout_) layout_->traceIfNoted();
}

std::unique_ptr<HeldTap> SystemEQProcessor::stopKeepingTap() {
    const graph::CaptureSinkId tap = std::exchange(tapID_, graph::kNone);
    stop();
    return tap != graph::kNone ? std::make_unique<HeldTap>(tap) : nullptr;
}

void SystemEQProcessor::setCorrection(std::optional<CorrectionProfile> correction) { eq_->setCorrection(std::move(correction)); }

bool SystemEQProcessor::moveToDefaultDevice(const std::function<void()>& giveCurve) {
    if (!processing_ || fadingOut_) return false;
    int readStatus = 0;
    const std::optional<graph::NodeId> device = OutputDevice::defaultDeviceID(&readStatus);
    if (!device) throw AudioTapError::osStatus("No default output device", readStatus != 0 ? readStatus : ENODEV);
    if (*device == deviceID_) return false;
    const std::optional<std::string> name = sinkName(*device);
    if (!name) throw AudioTapError::osStatus("No default output device", ENODEV);
    // As at a start: designed for the device's nominal rate, then for the rate its cycles run at.
    const double previousRate = sampleRate_;
    if (const std::optional<double> rate = OutputDevice::nominalSampleRate(*device);
        rate && *rate > 0 && std::abs(*rate - sampleRate_) > 1.0)
        sampleRate_ = *rate;
    updatesAtOnce_ = true;
    if (sampleRate_ != previousRate) update(bands_, outputGainDB_);
    if (giveCurve) giveCurve();
    updatesAtOnce_ = false;
    if (const graph::Result<void> moved =
            graph::withGraph([&](graph::AudioGraph& g) { return g.moveEqualizerNode(nodeID_, *name); });
        !moved) {
        sampleRate_ = previousRate; // the curve given stays: the owner rebuilds for the new device
        update(bands_, outputGainDB_);
        throw AudioTapError::osStatus(moved.error().operation, moved.code());
    }
    deviceID_ = *device;
    outputDeviceName_ = OutputDevice::name(*device);
    listeners_.remove();
    listeners_.install(sampleRate_, deviceID_, std::nullopt, onConfigurationChange, onOutputDeviceChange);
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
