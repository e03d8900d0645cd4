#include "audio/virtual/VirtualAudioSystem.h"

#include "audio/hal/PropertyBytes.h"
#include "runtime/Denormals.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>

namespace tolvo::hal {

namespace {

constexpr double kNanos = 1e9;

bool isTextSelector(std::uint32_t selector) {
    return selector == selector::deviceUID || selector == selector::name || selector == selector::deviceActiveRoute;
}

// Whether the description lists the process, by its object or by its application (the bundle
// identifier standing in for the name its streams carry).
bool listedIn(const TapDescription& description, ObjectID id, const std::string& application) {
    const auto& processes = description.processes;
    const auto& applications = description.applications;
    return std::find(processes.begin(), processes.end(), id) != processes.end() ||
           (!application.empty() && std::find(applications.begin(), applications.end(), application) != applications.end());
}

} // namespace

// ---- the engine ----

class VirtualAudioSystem::Engine final : public AudioEngine {
public:
    explicit Engine(VirtualAudioSystem& system) : system_(system) {
        std::lock_guard guard(system_.mutex_);
        system_.engines_.push_back(this);
    }

    ~Engine() override {
        std::lock_guard guard(system_.mutex_);
        std::erase(system_.engines_, this);
        for (auto& [token, observer] : observers_) observer.alive->store(false);
    }

    void attachSourceNode(double sampleRate, std::uint32_t channels, RenderBlock render) override {
        std::lock_guard guard(system_.mutex_);
        rate_ = sampleRate;
        channels_ = std::min(channels, kMaxChannels);
        render_ = std::move(render);
        planar_.assign(static_cast<std::size_t>(kMaxCycleFrames) * kMaxChannels, 0.0F);
        interleaved_.assign(static_cast<std::size_t>(kMaxCycleFrames) * 2, 0.0F);
    }

    void start() override {
        std::lock_guard guard(system_.mutex_);
        if (auto status = system_.injected(Operation::engineStart)) {
            throw EngineError("the audio engine could not start", *status);
        }
        if (system_.defaultDevice_ == kObjectUnknown) {
            throw EngineError("the audio engine has no output device", status::badDevice);
        }
        if (!render_) throw EngineError("the audio engine has no source", status::unspecified);
        if (!running_) nextCycle_ = system_.now_;
        running_ = true;
    }

    void stop() override {
        std::lock_guard guard(system_.mutex_);
        running_ = false;
    }

    bool isRunning() const override {
        std::lock_guard guard(system_.mutex_);
        return running_;
    }

    ObserverToken addConfigurationChangeObserver(std::function<void()> observer) override {
        std::lock_guard guard(system_.mutex_);
        const ObserverToken token = nextToken_++;
        observers_[token] = Observer{std::make_shared<std::function<void()>>(std::move(observer)),
                                     std::make_shared<std::atomic<bool>>(true)};
        return token;
    }

    void removeConfigurationChangeObserver(ObserverToken token) override {
        std::lock_guard guard(system_.mutex_);
        const auto it = observers_.find(token);
        if (it == observers_.end()) return;
        it->second.alive->store(false);
        observers_.erase(it);
    }

    // Called with the system's mutex held.
    void notifyLocked(std::vector<std::function<void()>>& out) {
        for (auto& [token, observer] : observers_) {
            out.push_back([fn = observer.fn, alive = observer.alive] {
                if (MainLoop::hasCurrent()) {
                    MainLoop::current().post([fn, alive] {
                        if (alive->load()) (*fn)();
                    });
                }
            });
        }
    }

    bool running() const noexcept { return running_; }
    double nextCycle() const noexcept { return nextCycle_; }
    std::size_t observerCount() const noexcept { return observers_.size(); }

    // One render cycle on the default output device's clock; the mutex is held.
    void runCycle() {
        const ObjectID device = system_.defaultDevice_;
        const auto found = system_.devices_.find(device);
        if (found == system_.devices_.end()) {
            nextCycle_ += 512.0 / rate_;
            return;
        }
        const Device& out = found->second;
        const std::uint32_t frames = out.cycleFrames;
        AudioBuffer buffers[kMaxChannels];
        for (std::uint32_t c = 0; c < channels_; ++c) {
            buffers[c] = AudioBuffer{1, frames * 4, planar_.data() + static_cast<std::size_t>(c) * kMaxCycleFrames};
            std::fill_n(static_cast<float*>(buffers[c].data), frames, 0.0F);
        }
        BufferList list{channels_, buffers};
        bool silence = false;
        const TimeStamp stamp{static_cast<double>(rendered_), static_cast<std::uint64_t>(system_.now_ * kNanos)};
        render_(silence, stamp, frames, list);
        rendered_ += frames;
        for (std::uint32_t i = 0; i < frames; ++i) {
            interleaved_[2 * i] = channels_ > 0 ? planar_[i] : 0.0F;
            interleaved_[2 * i + 1] = channels_ > 1 ? planar_[kMaxCycleFrames + i] : interleaved_[2 * i];
        }
        system_.record(device, interleaved_.data(), frames);
        // The device clock paces the engine; the mixer converts from the source's rate.
        nextCycle_ += frames / (out.nominalRate * (1.0 + out.clockPpm * 1e-6)) * (out.nominalRate / rate_);
    }

private:
    struct Observer {
        std::shared_ptr<std::function<void()>> fn;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    VirtualAudioSystem& system_;
    double rate_ = 48000;
    std::uint32_t channels_ = 2;
    RenderBlock render_;
    bool running_ = false;
    double nextCycle_ = 0;
    std::int64_t rendered_ = 0;
    std::vector<float> planar_;
    std::vector<float> interleaved_;
    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextToken_ = 1;
};

// ---- set-up ----

VirtualAudioSystem::VirtualAudioSystem()
    : inputScratch_(static_cast<std::size_t>(kMaxCycleFrames) * kMaxChannels),
      outputScratch_(static_cast<std::size_t>(kMaxCycleFrames) * 2),
      mixScratch_(static_cast<std::size_t>(kMaxCycleFrames) * 2),
      sourceScratch_(static_cast<std::size_t>(kMaxCycleFrames) * 2) {
    ownProcess_ = addProcess(getpid(), "com.tolvo.app");
}

VirtualAudioSystem::~VirtualAudioSystem() { stopRealTime(); }

ObjectID VirtualAudioSystem::addOutputDevice(const std::string& uid, const std::string& name, double nominalRate) {
    std::lock_guard guard(mutex_);
    const ObjectID id = nextObject_++;
    devices_[id] = Device{uid, name, nominalRate, {}, 0, 512, {}, 0};
    return id;
}

void VirtualAudioSystem::setDefaultOutputDevice(ObjectID device) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        if (defaultDevice_ == device) return;
        defaultDevice_ = device;
        notifyLocked(kSystemObject, selector::defaultOutputDevice, notifications);
        engineChangesLocked(notifications);
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::setNominalSampleRate(ObjectID device, double rate) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end()) return;
        it->second.nominalRate = rate;
        notifyLocked(device, selector::nominalSampleRate, notifications);
        for (const auto& [id, aggregate] : aggregates_)
            if (aggregate.master == device) notifyLocked(id, selector::cycleRateMayChange, notifications);
        if (device == defaultDevice_) engineChangesLocked(notifications);
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::setActiveRoute(ObjectID device, const std::string& route) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end() || it->second.route == route) return;
        it->second.route = route;
        notifyLocked(device, selector::deviceActiveRoute, notifications);
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::setClockDrift(ObjectID device, double ppm) {
    std::lock_guard guard(mutex_);
    if (const auto it = devices_.find(device); it != devices_.end()) it->second.clockPpm = ppm;
}

void VirtualAudioSystem::setTapClockDrift(double ppm) {
    std::lock_guard guard(mutex_);
    tapClockPpm_ = ppm;
}

void VirtualAudioSystem::setCycleFrames(ObjectID device, std::uint32_t frames) {
    std::lock_guard guard(mutex_);
    if (const auto it = devices_.find(device); it != devices_.end()) {
        it->second.cycleFrames = std::clamp<std::uint32_t>(frames, 1, kMaxCycleFrames);
    }
}

void VirtualAudioSystem::setTapChannels(std::uint32_t channels) {
    std::lock_guard guard(mutex_);
    tapChannels_ = std::clamp<std::uint32_t>(channels, 1, kMaxChannels);
}

void VirtualAudioSystem::setOutputFrameShortfall(std::uint32_t frames) {
    std::lock_guard guard(mutex_);
    outputShortfall_ = frames;
}

void VirtualAudioSystem::setTapSampleRate(std::optional<double> rate) {
    std::lock_guard guard(mutex_);
    tapRate_ = rate;
}

void VirtualAudioSystem::setStalled(ObjectID aggregate, bool stalled) {
    std::lock_guard guard(mutex_);
    if (const auto it = aggregates_.find(aggregate); it != aggregates_.end()) it->second.stalled = stalled;
}

void VirtualAudioSystem::setTapFormatReadable(bool readable) {
    std::lock_guard guard(mutex_);
    tapFormatReadable_ = readable;
}

void VirtualAudioSystem::setCapturePermissionFailsSilently(bool failsSilently) {
    std::lock_guard guard(mutex_);
    capturePermissionFailsSilently_ = failsSilently;
}

void VirtualAudioSystem::setTapCanGoSilentWhileSourcesPlay(bool canGoSilent) {
    std::lock_guard guard(mutex_);
    tapCanGoSilent_ = canGoSilent;
}

ObjectID VirtualAudioSystem::addProcess(pid_t pid, const std::string& bundleIdentifier) {
    std::lock_guard guard(mutex_);
    const ObjectID id = nextObject_++;
    processes_[id] = Process{pid, bundleIdentifier, false, {}};
    return id;
}

void VirtualAudioSystem::setUnlinked(ObjectID process, bool unlinked) {
    std::lock_guard guard(mutex_);
    if (const auto it = processes_.find(process); it != processes_.end()) it->second.unlinked = unlinked;
}

void VirtualAudioSystem::setPlaying(ObjectID process, bool playing) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        const auto it = processes_.find(process);
        if (it == processes_.end()) return;
        const bool started = playing && !it->second.playing;
        it->second.playing = playing;
        if (started && process != ownProcess_) notifyLocked(kSystemObject, selector::outputStreamStarted, notifications);
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::setSignal(ObjectID process, SignalSource source) {
    std::lock_guard guard(mutex_);
    if (const auto it = processes_.find(process); it != processes_.end()) it->second.source = std::move(source);
}

VirtualAudioSystem::SignalSource VirtualAudioSystem::tone(double frequency, float amplitude) {
    return [frequency, amplitude](std::int64_t first, double rate, std::uint32_t frames, float* out) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(first + i) / rate;
            const float value = amplitude * static_cast<float>(std::sin(phase));
            out[2 * i] = value;
            out[2 * i + 1] = value;
        }
    };
}

// ---- faults ----

void VirtualAudioSystem::fail(Operation operation, Status status) {
    std::lock_guard guard(mutex_);
    failures_[operation] = status;
}

void VirtualAudioSystem::failProperty(std::uint32_t selector, Status status) {
    std::lock_guard guard(mutex_);
    propertyFailures_[selector] = status;
}

void VirtualAudioSystem::clearFailures() {
    std::lock_guard guard(mutex_);
    failures_.clear();
    propertyFailures_.clear();
    noHandle_ = false;
}

void VirtualAudioSystem::setIOProcCreationGivesNoHandle(bool noHandle) {
    std::lock_guard guard(mutex_);
    noHandle_ = noHandle;
}

std::optional<Status> VirtualAudioSystem::injected(Operation operation) const {
    const auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

std::optional<Status> VirtualAudioSystem::injectedProperty(std::uint32_t selector) const {
    const auto it = propertyFailures_.find(selector);
    if (it == propertyFailures_.end()) return std::nullopt;
    return it->second;
}

// ---- time ----

double VirtualAudioSystem::clockRate(ObjectID device) const {
    if (device == kObjectUnknown) {
        const double nominal = tapRate_.value_or(48000.0);
        return nominal * (1.0 + tapClockPpm_ * 1e-6);
    }
    const Device& d = devices_.at(device);
    return d.nominalRate * (1.0 + d.clockPpm * 1e-6);
}

void VirtualAudioSystem::advance(std::chrono::nanoseconds duration) {
    std::lock_guard guard(mutex_);
    const double target = now_ + static_cast<double>(duration.count()) / kNanos;
    for (;;) {
        IOProc* nextProc = nullptr;
        Engine* nextEngine = nullptr;
        double next = target;
        for (auto& [id, proc] : procs_) {
            if (proc.running && proc.nextCycle <= next) {
                next = proc.nextCycle;
                nextProc = &proc;
            }
        }
        for (Engine* engine : engines_) {
            if (engine->running() && engine->nextCycle() < next) {
                next = engine->nextCycle();
                nextEngine = engine;
                nextProc = nullptr;
            }
        }
        if (!nextProc && !nextEngine) break;
        now_ = next;
        if (nextEngine) {
            nextEngine->runCycle();
        } else {
            runIOCycle(*nextProc);
        }
    }
    now_ = target;
}

double VirtualAudioSystem::simulatedSeconds() const {
    std::lock_guard guard(mutex_);
    return now_;
}

void VirtualAudioSystem::startRealTime() {
    if (realTimeRunning_.exchange(true)) return;
    realTime_ = std::thread([this] {
        flushDenormals();
        auto last = std::chrono::steady_clock::now();
        while (realTimeRunning_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = std::chrono::steady_clock::now();
            advance(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last));
            last = now;
        }
    });
}

void VirtualAudioSystem::stopRealTime() {
    if (!realTimeRunning_.exchange(false)) return;
    realTime_.join();
}

void VirtualAudioSystem::mixTap(const Tap& tap, std::int64_t firstFrame, std::uint32_t frames, float* out,
                                std::uint32_t channels) {
    std::fill_n(mixScratch_.data(), static_cast<std::size_t>(frames) * 2, 0.0F);
    const bool excluding = tap.description.kind == TapDescription::Kind::globalExcludingProcesses;
    for (const auto& [id, process] : processes_) {
        if (tap.handedBack) break;
        const bool isListed = listedIn(tap.description, id, process.bundleIdentifier);
        if (isListed == excluding || !process.playing || !process.source || process.unlinked) continue;
        process.source(firstFrame, tap.sampleRate, frames, sourceScratch_.data());
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * 2; ++i) mixScratch_[i] += sourceScratch_[i];
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float left = mixScratch_[2 * f];
        const float right = mixScratch_[2 * f + 1];
        float* frame = out + static_cast<std::size_t>(f) * channels;
        if (channels == 1) {
            frame[0] = (left + right) * 0.5F;
            continue;
        }
        frame[0] = left;
        frame[1] = right;
        for (std::uint32_t c = 2; c < channels; ++c) frame[c] = 0.0F;
    }
}

void VirtualAudioSystem::runIOCycle(IOProc& proc) {
    const Aggregate& aggregate = aggregates_.at(proc.device);
    const std::uint32_t frames = aggregate.cycleFrames;
    const double rate = aggregate.master != kObjectUnknown ? devices_.at(aggregate.master).nominalRate
                                                           : tapRate_.value_or(48000.0);
    const TimeStamp stamp{static_cast<double>(proc.frames), static_cast<std::uint64_t>(now_ * kNanos), rate};

    AudioBuffer input{tapChannels_, 0, inputScratch_.data()};
    BufferList inputList{0, &input};
    if (const auto tap = aggregate.taps.empty() ? taps_.end() : taps_.find(aggregate.taps.front());
        tap != taps_.end()) {
        mixTap(tap->second, proc.frames, frames, inputScratch_.data(), tapChannels_);
        input.dataByteSize = frames * tapChannels_ * 4;
        inputList.numberBuffers = 1;
    }

    const std::uint32_t outFrames = frames > outputShortfall_ ? frames - outputShortfall_ : 0;
    AudioBuffer output{2, outFrames * 2 * 4, outputScratch_.data()};
    BufferList outputList{0, &output};
    if (aggregate.master != kObjectUnknown) {
        std::fill_n(outputScratch_.data(), static_cast<std::size_t>(outFrames) * 2, 0.0F);
        outputList.numberBuffers = 1;
    }

    if (!aggregate.stalled) proc.block(stamp, inputList, stamp, outputList, stamp);
    proc.frames += frames;
    if (aggregate.master != kObjectUnknown) record(aggregate.master, outputScratch_.data(), outFrames);
    proc.nextCycle += frames / clockRate(aggregate.master);
}

void VirtualAudioSystem::record(ObjectID device, const float* interleaved, std::uint32_t frames) {
    const auto it = devices_.find(device);
    if (it == devices_.end()) return;
    Device& d = it->second;
    const std::size_t room = d.recordingCapacity * 2 - d.recording.size();
    const std::size_t count = std::min<std::size_t>(room, static_cast<std::size_t>(frames) * 2);
    d.recording.insert(d.recording.end(), interleaved, interleaved + count);
}

void VirtualAudioSystem::recordSpeakers(ObjectID device, std::size_t maxFrames) {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end()) return;
    it->second.recording.clear();
    it->second.recording.reserve(maxFrames * 2);
    it->second.recordingCapacity = maxFrames;
}

std::vector<float> VirtualAudioSystem::speakerSamples(ObjectID device) const {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(device);
    return it == devices_.end() ? std::vector<float>{} : it->second.recording;
}

// ---- notifications ----

void VirtualAudioSystem::notifyLocked(ObjectID object, std::uint32_t selector,
                                      std::vector<std::function<void()>>& out) {
    for (const Listener& entry : listeners_) {
        if (entry.object != object || entry.address.selector != selector) continue;
        out.push_back([queue = entry.queue, listener = entry.listener, alive = entry.alive,
                       address = entry.address] {
            const std::shared_ptr<SerialQueue> target = queue.lock();
            if (!target) return;
            target->async([listener, alive, address] {
                if (alive->load()) (*listener)(std::span<const PropertyAddress>(&address, 1));
            });
        });
    }
}

void VirtualAudioSystem::engineChangesLocked(std::vector<std::function<void()>>& out) {
    for (Engine* engine : engines_) {
        if (engine->running()) engine->notifyLocked(out);
    }
}

void VirtualAudioSystem::postEngineConfigurationChange() {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        for (Engine* engine : engines_) engine->notifyLocked(notifications);
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::drainListenerQueues() {
    std::vector<std::shared_ptr<SerialQueue>> queues;
    {
        std::lock_guard guard(mutex_);
        for (const auto& weak : queuesSeen_) {
            if (auto queue = weak.lock()) queues.push_back(std::move(queue));
        }
    }
    for (const auto& queue : queues) queue->drain();
}

// ---- counts ----

std::size_t VirtualAudioSystem::tapCount() const {
    std::lock_guard guard(mutex_);
    return taps_.size();
}

std::vector<ObjectID> VirtualAudioSystem::taps() const {
    std::lock_guard guard(mutex_);
    std::vector<ObjectID> ids;
    for (const auto& [id, tap] : taps_) ids.push_back(id);
    return ids;
}

std::size_t VirtualAudioSystem::aggregateCount() const {
    std::lock_guard guard(mutex_);
    return aggregates_.size();
}

std::size_t VirtualAudioSystem::ioProcCount() const {
    std::lock_guard guard(mutex_);
    return procs_.size();
}

std::size_t VirtualAudioSystem::runningIOProcCount() const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(procs_.begin(), procs_.end(), [](const auto& entry) { return entry.second.running; }));
}

std::size_t VirtualAudioSystem::listenerCount() const {
    std::lock_guard guard(mutex_);
    return listeners_.size();
}

std::size_t VirtualAudioSystem::engineObserverCount() const {
    std::lock_guard guard(mutex_);
    std::size_t count = 0;
    for (const Engine* engine : engines_) count += engine->observerCount();
    return count;
}

std::size_t VirtualAudioSystem::runningEngineCount() const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(engines_.begin(), engines_.end(), [](const Engine* engine) { return engine->running(); }));
}

std::optional<TapDescription> VirtualAudioSystem::tapDescription(ObjectID tap) const {
    std::lock_guard guard(mutex_);
    const auto it = taps_.find(tap);
    if (it == taps_.end()) return std::nullopt;
    return it->second.description;
}

int VirtualAudioSystem::tapDescriptionWrites(ObjectID tap) const {
    std::lock_guard guard(mutex_);
    const auto it = taps_.find(tap);
    return it == taps_.end() ? 0 : it->second.descriptionWrites;
}

std::optional<Dictionary> VirtualAudioSystem::aggregateDescription(ObjectID aggregate) const {
    std::lock_guard guard(mutex_);
    const auto it = aggregates_.find(aggregate);
    if (it == aggregates_.end()) return std::nullopt;
    return it->second.description;
}

std::uint32_t VirtualAudioSystem::aggregateCycleFrames(ObjectID aggregate) const {
    std::lock_guard guard(mutex_);
    const auto it = aggregates_.find(aggregate);
    return it == aggregates_.end() ? 0 : it->second.cycleFrames;
}

ObjectID VirtualAudioSystem::aggregateByUID(const std::string& uid) const {
    std::lock_guard guard(mutex_);
    for (const auto& [id, aggregate] : aggregates_) {
        if (aggregate.uid == uid) return id;
    }
    return kObjectUnknown;
}

// ---- taps and aggregates ----

void VirtualAudioSystem::setBeforeCreatingTap(std::function<void()> hook) {
    std::lock_guard guard(mutex_);
    beforeCreatingTap_ = std::move(hook);
}

Status VirtualAudioSystem::createProcessTap(const TapDescription& description, ObjectID& outTap) {
    std::function<void()> hook;
    {
        std::lock_guard guard(mutex_);
        hook = beforeCreatingTap_;
    }
    if (hook) hook();
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::createProcessTap)) return *status;
    for (ObjectID process : description.processes) {
        if (!processes_.contains(process)) return status::badObject;
    }
    for (const auto& [id, tap] : taps_) {
        if (tap.description.uuid == description.uuid) return status::illegalOperation;
    }
    double rate = 48000.0;
    if (tapRate_) {
        rate = *tapRate_;
    } else if (const auto it = devices_.find(defaultDevice_); it != devices_.end()) {
        rate = it->second.nominalRate;
    }
    outTap = nextObject_++;
    taps_[outTap] = Tap{description, rate, 0};
    return status::ok;
}

Status VirtualAudioSystem::destroyProcessTap(ObjectID tap) {
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::destroyProcessTap)) return *status;
    const auto it = taps_.find(tap);
    // A tap handed back carries nothing and may go before its aggregate.
    for (const auto& [id, aggregate] : aggregates_) {
        if (it != taps_.end() && it->second.handedBack) break;
        if (std::find(aggregate.taps.begin(), aggregate.taps.end(), tap) != aggregate.taps.end()) {
            return status::illegalOperation; // still part of an aggregate
        }
    }
    return taps_.erase(tap) ? status::ok : status::badObject;
}

Status VirtualAudioSystem::handBackProcessTap(ObjectID tap) {
    std::lock_guard guard(mutex_);
    const auto it = taps_.find(tap);
    if (it == taps_.end()) return status::badObject;
    it->second.handedBack = true;
    return status::ok;
}

Status VirtualAudioSystem::validateAggregate(const Dictionary& description, Aggregate& out) const {
    namespace key = aggregate_key;
    static const char* const topKeys[] = {key::name,         key::uid,             key::isPrivate,
                                          key::isStacked,    key::tapAutoStart,    key::masterSubDevice,
                                          key::subDeviceList, key::tapList};
    const auto known = [](const Dictionary& d, std::initializer_list<const char*> keys) {
        for (const auto& [name, value] : d.entries()) {
            if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return name == k; })) return false;
        }
        return true;
    };
    for (const auto& [name, value] : description.entries()) {
        if (std::none_of(std::begin(topKeys), std::end(topKeys), [&](const char* k) { return name == k; })) {
            return status::unknownProperty;
        }
    }
    const auto typed = [&](const char* k, auto getter) { return !description.find(k) || (description.*getter)(k); };
    if (!typed(key::isPrivate, &Dictionary::boolean) || !typed(key::isStacked, &Dictionary::boolean) ||
        !typed(key::tapAutoStart, &Dictionary::boolean) || !typed(key::masterSubDevice, &Dictionary::text) ||
        !typed(key::subDeviceList, &Dictionary::array) || !typed(key::tapList, &Dictionary::array)) {
        return status::unknownProperty;
    }
    const std::string* name = description.text(key::name);
    const std::string* uid = description.text(key::uid);
    if (!name || !uid || uid->empty()) return status::unspecified;
    for (const auto& [id, aggregate] : aggregates_) {
        if (aggregate.uid == *uid) return status::illegalOperation;
    }
    out.description = description;
    out.uid = *uid;

    const auto deviceWithUID = [&](const std::string& deviceUID) {
        for (const auto& [id, device] : devices_) {
            if (device.uid == deviceUID) return id;
        }
        return kObjectUnknown;
    };
    std::vector<ObjectID> subDevices;
    if (const DictionaryArray* list = description.array(key::subDeviceList)) {
        for (const Dictionary& entry : *list) {
            if (!known(entry, {key::subDeviceUID, key::subDeviceInputChannels})) return status::unknownProperty;
            const std::string* subUID = entry.text(key::subDeviceUID);
            if (!subUID) return status::unknownProperty;
            if (entry.find(key::subDeviceInputChannels) && !entry.integer(key::subDeviceInputChannels)) {
                return status::unknownProperty;
            }
            const ObjectID device = deviceWithUID(*subUID);
            if (device == kObjectUnknown) return status::badDevice;
            subDevices.push_back(device);
        }
    }
    if (const std::string* master = description.text(key::masterSubDevice)) {
        const ObjectID device = deviceWithUID(*master);
        if (device == kObjectUnknown || std::find(subDevices.begin(), subDevices.end(), device) == subDevices.end()) {
            return status::badDevice;
        }
        out.master = device;
    } else if (!subDevices.empty()) {
        out.master = subDevices.front();
    }
    if (const DictionaryArray* list = description.array(key::tapList)) {
        for (const Dictionary& entry : *list) {
            if (!known(entry, {key::subTapUID, key::subTapDriftCompensation})) return status::unknownProperty;
            const std::string* tapUID = entry.text(key::subTapUID);
            if (!tapUID) return status::unknownProperty;
            if (entry.find(key::subTapDriftCompensation) && !entry.boolean(key::subTapDriftCompensation)) {
                return status::unknownProperty;
            }
            ObjectID tap = kObjectUnknown;
            for (const auto& [id, candidate] : taps_) {
                if (candidate.description.uuid.toString() == *tapUID) tap = id;
            }
            if (tap == kObjectUnknown) return status::badObject;
            out.taps.push_back(tap);
        }
    }
    if (out.master == kObjectUnknown && out.taps.empty()) return status::unspecified;
    out.cycleFrames = out.master != kObjectUnknown ? devices_.at(out.master).cycleFrames : 512;
    return status::ok;
}

Status VirtualAudioSystem::createAggregateDevice(const Dictionary& description, ObjectID& outDevice) {
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::createAggregateDevice)) return *status;
    Aggregate aggregate;
    if (const Status status = validateAggregate(description, aggregate); status != status::ok) return status;
    outDevice = nextObject_++;
    aggregates_[outDevice] = std::move(aggregate);
    return status::ok;
}

Status VirtualAudioSystem::destroyAggregateDevice(ObjectID device) {
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::destroyAggregateDevice)) return *status;
    if (!aggregates_.contains(device)) return status::badObject;
    std::erase_if(procs_, [device](const auto& entry) { return entry.second.device == device; });
    aggregates_.erase(device);
    return status::ok;
}

Status VirtualAudioSystem::moveAggregateOutput(ObjectID device, const std::string& outputUID) {
    namespace key = aggregate_key;
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::moveAggregateOutput)) return *status;
    const auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return status::badObject;
    Aggregate& aggregate = it->second;
    if (aggregate.master == kObjectUnknown) return status::unsupported; // a tap-only aggregate plays nowhere
    const auto target = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const auto& entry) { return entry.second.uid == outputUID; });
    if (target == devices_.end()) return status::badDevice;
    aggregate.master = target->first;
    aggregate.cycleFrames = target->second.cycleFrames;
    // The graph runs at the rate of the device that drives it: the tapped streams follow.
    for (const ObjectID tap : aggregate.taps) {
        if (const auto found = taps_.find(tap); found != taps_.end() && !tapRate_)
            found->second.sampleRate = target->second.nominalRate;
    }
    aggregate.description.set(key::masterSubDevice, outputUID);
    DictionaryArray subDevices;
    if (const DictionaryArray* list = aggregate.description.array(key::subDeviceList)) subDevices = *list;
    if (subDevices.empty()) subDevices.emplace_back();
    subDevices.front().set(key::subDeviceUID, outputUID);
    aggregate.description.set(key::subDeviceList, std::move(subDevices));
    return status::ok;
}

// ---- IO callbacks ----

Status VirtualAudioSystem::createIOProcID(ObjectID device, IOBlock block, IOProcID& outProc) {
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::createIOProcID)) return *status;
    if (!aggregates_.contains(device)) return status::badDevice;
    if (!block) return status::unspecified;
    if (noHandle_) {
        outProc = 0;
        return status::ok;
    }
    outProc = nextProc_++;
    procs_[outProc] = IOProc{device, std::move(block), false, 0, 0};
    return status::ok;
}

Status VirtualAudioSystem::deviceStart(ObjectID device, IOProcID proc) {
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::deviceStart)) return *status;
    const auto it = procs_.find(proc);
    if (it == procs_.end() || it->second.device != device) return status::badObject;
    if (!it->second.running) {
        it->second.running = true;
        it->second.nextCycle = now_;
    }
    return status::ok;
}

Status VirtualAudioSystem::deviceStop(ObjectID device, IOProcID proc) {
    std::lock_guard guard(mutex_); // waits for a cycle in progress
    if (auto status = injected(Operation::deviceStop)) return *status;
    const auto it = procs_.find(proc);
    if (it == procs_.end() || it->second.device != device) return status::badObject;
    it->second.running = false;
    return status::ok;
}

Status VirtualAudioSystem::destroyIOProcID(ObjectID device, IOProcID proc) {
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::destroyIOProcID)) return *status;
    const auto it = procs_.find(proc);
    if (it == procs_.end() || it->second.device != device) return status::badObject;
    procs_.erase(it);
    return status::ok;
}

// ---- properties ----

// Whether a tap of some client takes the process.
bool VirtualAudioSystem::tapped(ObjectID process) const {
    const auto it = processes_.find(process);
    const std::string application = it != processes_.end() ? it->second.bundleIdentifier : std::string();
    for (const auto& [id, tap] : taps_) {
        if (tap.handedBack) continue;
        const bool isListed = listedIn(tap.description, process, application);
        if (isListed != (tap.description.kind == TapDescription::Kind::globalExcludingProcesses)) return true;
    }
    return false;
}

Status VirtualAudioSystem::readProperty(ObjectID object, std::uint32_t selector, std::uint32_t qualifierSize,
                                        const void* qualifier, std::vector<std::uint8_t>& value) const {
    if (object == kSystemObject) {
        switch (selector) {
        case selector::defaultOutputDevice: value = bytesOf(defaultDevice_); return status::ok;
        case selector::processObjectList: {
            std::vector<ObjectID> ids;
            for (const auto& [id, process] : processes_) ids.push_back(id);
            value.resize(ids.size() * sizeof(ObjectID));
            if (!ids.empty()) std::memcpy(value.data(), ids.data(), value.size());
            return status::ok;
        }
        case selector::translatePIDToProcessObject: {
            if (qualifierSize != sizeof(pid_t) || !qualifier) return status::badPropertySize;
            pid_t pid = 0;
            std::memcpy(&pid, qualifier, sizeof pid);
            ObjectID found = kObjectUnknown;
            for (const auto& [id, process] : processes_) {
                if (process.pid == pid) found = id;
            }
            value = bytesOf(found);
            return status::ok;
        }
        case selector::tapSourcesUnlinked:
        case selector::strandedStreams: {
            const bool intoTaps = selector == selector::tapSourcesUnlinked;
            std::uint32_t count = 0;
            for (const auto& [id, process] : processes_) {
                if (id != ownProcess_ && process.playing && process.unlinked && tapped(id) == intoTaps) ++count;
            }
            value = bytesOf(count);
            return status::ok;
        }
        case selector::tapSourcesPlaying: {
            std::uint32_t count = 0;
            for (const auto& [id, process] : processes_) {
                if (id != ownProcess_ && process.playing && (taps_.empty() || tapped(id))) ++count;
            }
            value = bytesOf(count);
            return status::ok;
        }
        case selector::outputApplications: {
            std::set<std::string> names;
            for (const auto& [id, process] : processes_) {
                if (id != ownProcess_ && process.playing && !process.bundleIdentifier.empty())
                    names.insert(process.bundleIdentifier);
            }
            std::string text;
            for (const std::string& name : names) text += name + '\0';
            value = bytesOf(text);
            return status::ok;
        }
        case selector::outputsOffDefault: {
            std::uint32_t count = 0;
            for (const auto& [id, proc] : procs_) {
                const ObjectID master = aggregates_.at(proc.device).master;
                if (proc.running && master != kObjectUnknown && master != defaultDevice_) ++count;
            }
            value = bytesOf(count);
            return status::ok;
        }
        default: return status::unknownProperty;
        }
    }
    if (const auto it = devices_.find(object); it != devices_.end()) {
        switch (selector) {
        case selector::nominalSampleRate: value = bytesOf(it->second.nominalRate); return status::ok;
        case selector::deviceUID: value = bytesOf(it->second.uid); return status::ok;
        case selector::name: value = bytesOf(it->second.name); return status::ok;
        case selector::deviceActiveRoute: value = bytesOf(it->second.route); return status::ok;
        default: return status::unknownProperty;
        }
    }
    if (const auto it = aggregates_.find(object); it != aggregates_.end()) {
        switch (selector) {
        case selector::deviceUID: value = bytesOf(it->second.uid); return status::ok;
        case selector::name: value = bytesOf(*it->second.description.text(aggregate_key::name)); return status::ok;
        case selector::bufferFrameSize: value = bytesOf(it->second.cycleFrames); return status::ok;
        case selector::nominalSampleRate: value = bytesOf(clockRate(it->second.master)); return status::ok;
        default: return status::unknownProperty;
        }
    }
    if (const auto it = processes_.find(object); it != processes_.end()) {
        switch (selector) {
        case selector::processPID: value = bytesOf(it->second.pid); return status::ok;
        case selector::processIsRunningOutput:
            value = bytesOf(static_cast<std::uint32_t>(it->second.playing ? 1 : 0));
            return status::ok;
        default: return status::unknownProperty;
        }
    }
    if (const auto it = taps_.find(object); it != taps_.end()) {
        if (selector != selector::tapFormat) return status::unknownProperty;
        if (!tapFormatReadable_) return status::unspecified;
        StreamFormat format;
        format.sampleRate = it->second.sampleRate;
        format.formatFlags = 1 | 8; // float, packed
        format.channelsPerFrame = tapChannels_;
        format.bytesPerFrame = format.bytesPerPacket = 4 * tapChannels_;
        format.framesPerPacket = 1;
        format.bitsPerChannel = 32;
        value = bytesOf(format);
        return status::ok;
    }
    return status::badObject;
}

Status VirtualAudioSystem::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t& outSize) {
    std::lock_guard guard(mutex_);
    if (auto status = injectedProperty(address.selector)) return *status;
    std::vector<std::uint8_t> value;
    const Status status = readProperty(object, address.selector, qualifierSize, qualifier, value);
    if (status == status::ok) outSize = static_cast<std::uint32_t>(value.size());
    return status;
}

Status VirtualAudioSystem::getPropertyData(ObjectID object, const PropertyAddress& address,
                                           std::uint32_t qualifierSize, const void* qualifier,
                                           std::uint32_t& ioDataSize, void* outData) {
    std::lock_guard guard(mutex_);
    if (auto status = injectedProperty(address.selector)) return *status;
    std::vector<std::uint8_t> value;
    const Status status = readProperty(object, address.selector, qualifierSize, qualifier, value);
    if (status != status::ok) return status;
    const bool variable = isTextSelector(address.selector) || address.selector == selector::processObjectList ||
                          address.selector == selector::outputApplications;
    if (!variable && ioDataSize < value.size()) return status::badPropertySize;
    const std::size_t count = std::min<std::size_t>(ioDataSize, value.size());
    if (count > 0) std::memcpy(outData, value.data(), count);
    ioDataSize = static_cast<std::uint32_t>(count);
    return status::ok;
}

Status VirtualAudioSystem::setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t,
                                           const void*, std::uint32_t dataSize, const void* data) {
    std::lock_guard guard(mutex_);
    if (auto status = injectedProperty(address.selector)) return *status;
    if (address.selector == selector::bufferFrameSize) {
        const auto it = aggregates_.find(object);
        if (it == aggregates_.end()) return status::badObject;
        if (dataSize != sizeof(std::uint32_t)) return status::badPropertySize;
        std::uint32_t frames = 0;
        std::memcpy(&frames, data, sizeof frames);
        if (frames < 16 || frames > kMaxCycleFrames) return status::illegalOperation;
        it->second.cycleFrames = frames;
        return status::ok;
    }
    if (object == kSystemObject &&
        (address.selector == selector::tapSourcesUnlinked || address.selector == selector::strandedStreams)) {
        const bool intoTaps = address.selector == selector::tapSourcesUnlinked;
        for (auto& [id, process] : processes_) {
            if (tapped(id) == intoTaps) process.unlinked = false;
        }
        return status::ok;
    }
    if (address.selector == selector::tapDescription) {
        const auto it = taps_.find(object);
        if (it == taps_.end()) return status::badObject;
        if (dataSize != sizeof(const TapDescription*)) return status::badPropertySize;
        const TapDescription* description = nullptr;
        std::memcpy(&description, data, sizeof description);
        if (!description) return status::illegalOperation;
        it->second.description = *description;
        ++it->second.descriptionWrites;
        return status::ok;
    }
    return status::unsupported;
}

// ---- listeners ----

Status VirtualAudioSystem::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                               const std::shared_ptr<SerialQueue>& queue,
                                               PropertyListener listener) {
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::addPropertyListener)) return *status;
    if (!queue || !listener) return status::illegalOperation;
    if (object != kSystemObject && !devices_.contains(object) && !aggregates_.contains(object)) return status::badObject;
    listeners_.push_back(Listener{object, address, queue, std::move(listener), std::make_shared<std::atomic<bool>>(true)});
    queuesSeen_.push_back(queue);
    return status::ok;
}

Status VirtualAudioSystem::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                  const std::shared_ptr<SerialQueue>& queue,
                                                  const PropertyListener& listener) {
    std::lock_guard guard(mutex_);
    if (auto status = injected(Operation::removePropertyListener)) return *status;
    const auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& entry) {
        return entry.object == object && entry.address == address && entry.listener == listener &&
               entry.queue.lock() == queue;
    });
    if (it == listeners_.end()) return status::illegalOperation;
    it->alive->store(false);
    listeners_.erase(it);
    return status::ok;
}

std::unique_ptr<AudioEngine> VirtualAudioSystem::makeEngine() { return std::make_unique<Engine>(*this); }

bool VirtualAudioSystem::capturePermissionFailsSilently() const {
    std::lock_guard guard(mutex_);
    return capturePermissionFailsSilently_;
}

bool VirtualAudioSystem::tapCanGoSilentWhileSourcesPlay() const {
    std::lock_guard guard(mutex_);
    return tapCanGoSilent_;
}

std::vector<RunningApplication> VirtualAudioSystem::runningApplications() {
    std::lock_guard guard(mutex_);
    std::vector<RunningApplication> applications;
    for (const auto& [id, process] : processes_) {
        if (!process.bundleIdentifier.empty()) applications.push_back({process.bundleIdentifier, process.pid});
    }
    return applications;
}

} // namespace tolvo::hal
