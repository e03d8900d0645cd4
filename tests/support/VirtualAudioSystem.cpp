#include "VirtualAudioSystem.h"

#include "runtime/Denormals.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>

namespace tolvo {

namespace {

constexpr double kNanos = 1e9;

// Whether the selection lists the process, by its client or by its application (the identifier
// standing in for the name its streams carry).
bool listedIn(const graph::CaptureSelection& selection, graph::ClientId id, const std::string& application) {
    const auto& clients = selection.clients;
    const auto& applications = selection.applications;
    return std::find(clients.begin(), clients.end(), id) != clients.end() ||
           (!application.empty() &&
            std::find(applications.begin(), applications.end(), application) != applications.end());
}

} // namespace

// ---- the engine ----

class VirtualAudioSystem::Engine final : public graph::AudioEngine {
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

    void attachSourceNode(double sampleRate, std::uint32_t channels, graph::RenderBlock render) override {
        std::lock_guard guard(system_.mutex_);
        rate_ = sampleRate;
        channels_ = std::min(channels, kMaxChannels);
        render_ = std::move(render);
        planar_.assign(static_cast<std::size_t>(kMaxCycleFrames) * kMaxChannels, 0.0F);
        interleaved_.assign(static_cast<std::size_t>(kMaxCycleFrames) * 2, 0.0F);
        for (std::uint32_t c = 0; c < kMaxChannels; ++c)
            planes_[c] = planar_.data() + static_cast<std::size_t>(c) * kMaxCycleFrames;
    }

    void start() override {
        std::lock_guard guard(system_.mutex_);
        if (auto error = system_.injected(Operation::engineStart, "start the engine")) {
            throw graph::EngineError("the audio engine could not start", error->code);
        }
        if (system_.defaultDevice_ == graph::kNone) {
            throw graph::EngineError("the audio engine has no output device", ENODEV);
        }
        if (!render_) throw graph::EngineError("the audio engine has no source", EINVAL);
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
        const graph::NodeId device = system_.defaultDevice_;
        const auto found = system_.devices_.find(device);
        if (found == system_.devices_.end()) {
            nextCycle_ += 512.0 / rate_;
            return;
        }
        const Device& out = found->second;
        const std::uint32_t frames = out.cycleFrames;
        for (std::uint32_t c = 0; c < channels_; ++c) std::fill_n(planes_[c], frames, 0.0F);
        bool silence = false;
        const graph::RenderTime stamp{static_cast<double>(rendered_),
                                      static_cast<std::uint64_t>(system_.now_ * kNanos)};
        render_(silence, stamp, frames, graph::AudioBuffers{planes_, channels_, 1, frames});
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
    graph::RenderBlock render_;
    bool running_ = false;
    double nextCycle_ = 0;
    std::int64_t rendered_ = 0;
    std::vector<float> planar_;
    std::vector<float> interleaved_;
    float* planes_[kMaxChannels] = {};
    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextToken_ = 1;
};

// ---- set-up ----

VirtualAudioSystem::VirtualAudioSystem()
    : mixScratch_(static_cast<std::size_t>(kMaxCycleFrames) * 2),
      sourceScratch_(static_cast<std::size_t>(kMaxCycleFrames) * 2),
      inputPlanes_(static_cast<std::size_t>(kMaxCycleFrames) * 2),
      outputPlanes_(static_cast<std::size_t>(kMaxCycleFrames) * 2),
      outputScratch_(static_cast<std::size_t>(kMaxCycleFrames) * 2) {
    ownProcess_ = addProcess(getpid(), "com.tolvo.app");
}

VirtualAudioSystem::~VirtualAudioSystem() { stopRealTime(); }

graph::NodeId VirtualAudioSystem::addOutputDevice(const std::string& name, const std::string& description,
                                                  double nominalRate) {
    std::lock_guard guard(mutex_);
    const graph::NodeId id = nextObject_++;
    devices_[id] = Device{name, description, nominalRate, {}, 0, 512, {}, 0};
    return id;
}

void VirtualAudioSystem::setDefaultOutputDevice(graph::NodeId device) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        if (defaultDevice_ == device) return;
        defaultDevice_ = device;
        notifyLocked(graph::GraphEvent::defaultSinkChanged, notifications);
        engineChangesLocked(notifications);
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::setNominalSampleRate(graph::NodeId device, double rate) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end()) return;
        it->second.nominalRate = rate;
        bool restarted = false;
        for (const auto& [id, node] : nodes_) restarted = restarted || (node.sink == device && node.running);
        if (restarted) notifyLocked(graph::GraphEvent::cycleStarted, notifications);
        if (device == defaultDevice_) {
            notifyLocked(graph::GraphEvent::rateChanged, notifications);
            engineChangesLocked(notifications);
        }
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::setActiveRoute(graph::NodeId device, const std::string& route) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end() || it->second.route == route) return;
        it->second.route = route;
        if (device == defaultDevice_) notifyLocked(graph::GraphEvent::routeChanged, notifications);
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::setClockDrift(graph::NodeId device, double ppm) {
    std::lock_guard guard(mutex_);
    if (const auto it = devices_.find(device); it != devices_.end()) it->second.clockPpm = ppm;
}

void VirtualAudioSystem::setTapClockDrift(double ppm) {
    std::lock_guard guard(mutex_);
    tapClockPpm_ = ppm;
}

void VirtualAudioSystem::setCycleFrames(graph::NodeId device, std::uint32_t frames) {
    std::lock_guard guard(mutex_);
    if (const auto it = devices_.find(device); it != devices_.end()) {
        it->second.cycleFrames = std::clamp<std::uint32_t>(frames, 1, kMaxCycleFrames);
    }
}

void VirtualAudioSystem::setTapSampleRate(std::optional<double> rate) {
    std::lock_guard guard(mutex_);
    tapRate_ = rate;
}

void VirtualAudioSystem::setStalled(graph::EqualizerNodeId node, bool stalled) {
    std::lock_guard guard(mutex_);
    if (const auto it = nodes_.find(node); it != nodes_.end()) it->second.stalled = stalled;
}

void VirtualAudioSystem::setCapturePermissionFailsSilently(bool failsSilently) {
    std::lock_guard guard(mutex_);
    capturePermissionFailsSilently_ = failsSilently;
}

void VirtualAudioSystem::setCaptureCanGoSilentWhileSourcesPlay(bool canGoSilent) {
    std::lock_guard guard(mutex_);
    captureCanGoSilent_ = canGoSilent;
}

graph::ClientId VirtualAudioSystem::addProcess(pid_t pid, const std::string& identifier) {
    std::lock_guard guard(mutex_);
    const graph::ClientId id = nextObject_++;
    processes_[id] = Process{pid, identifier, false, {}};
    return id;
}

void VirtualAudioSystem::setUnlinked(graph::ClientId process, bool unlinked) {
    std::lock_guard guard(mutex_);
    if (const auto it = processes_.find(process); it != processes_.end()) it->second.unlinked = unlinked;
}

void VirtualAudioSystem::setPlaying(graph::ClientId process, bool playing) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        const auto it = processes_.find(process);
        if (it == processes_.end()) return;
        const bool started = playing && !it->second.playing;
        it->second.playing = playing;
        if (started && process != ownProcess_) notifyLocked(graph::GraphEvent::streamStarted, notifications);
    }
    for (auto& notify : notifications) notify();
}

void VirtualAudioSystem::setSignal(graph::ClientId process, SignalSource source) {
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

void VirtualAudioSystem::fail(Operation operation, int code) {
    std::lock_guard guard(mutex_);
    failures_[operation] = code;
}

void VirtualAudioSystem::clearFailures() {
    std::lock_guard guard(mutex_);
    failures_.clear();
}

std::optional<graph::Error> VirtualAudioSystem::injected(Operation operation, const char* what) const {
    const auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    return graph::Error{it->second, what};
}

void VirtualAudioSystem::setBeforeCreatingTap(std::function<void()> hook) {
    std::lock_guard guard(mutex_);
    beforeCreatingTap_ = std::move(hook);
}

// ---- time ----

double VirtualAudioSystem::clockRate(graph::NodeId device) const {
    if (device == graph::kNone) {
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
        Node* nextNode = nullptr;
        Engine* nextEngine = nullptr;
        double next = target;
        for (auto& [id, node] : nodes_) {
            if (node.running && node.nextCycle <= next) {
                next = node.nextCycle;
                nextNode = &node;
            }
        }
        for (Engine* engine : engines_) {
            if (engine->running() && engine->nextCycle() < next) {
                next = engine->nextCycle();
                nextEngine = engine;
                nextNode = nullptr;
            }
        }
        if (!nextNode && !nextEngine) break;
        now_ = next;
        if (nextEngine) {
            nextEngine->runCycle();
        } else {
            runNodeCycle(*nextNode);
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

// The mix of what the capture sink takes, interleaved stereo, into mixScratch_.
void VirtualAudioSystem::mixTap(const CaptureSink& sink, std::int64_t firstFrame, std::uint32_t frames) {
    std::fill_n(mixScratch_.data(), static_cast<std::size_t>(frames) * 2, 0.0F);
    if (sink.handedBack) return;
    const bool excluding = sink.selection.kind == graph::CaptureSelection::Kind::allExcept;
    for (const auto& [id, process] : processes_) {
        const bool isListed = listedIn(sink.selection, id, process.identifier);
        if (isListed == excluding || !process.playing || !process.source || process.unlinked) continue;
        process.source(firstFrame, sink.sampleRate, frames, sourceScratch_.data());
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * 2; ++i) mixScratch_[i] += sourceScratch_[i];
    }
}

// A filter's cycle hands its planar ports (one input and one output per channel); a capture
// stream's, one interleaved stereo buffer. The output ports start silent.
void VirtualAudioSystem::runNodeCycle(Node& node) {
    const std::uint32_t frames = node.cycleFrames;
    const double rate = node.sink != graph::kNone ? devices_.at(node.sink).nominalRate : tapRate_.value_or(48000.0);
    const graph::Cycle cycle{static_cast<std::uint64_t>(node.frames), rate, static_cast<std::uint64_t>(now_ * kNanos)};

    const auto source = captureSinks_.find(node.nodeRequest.source);
    if (source != captureSinks_.end()) {
        mixTap(source->second, node.frames, frames);
    } else {
        std::fill_n(mixScratch_.data(), static_cast<std::size_t>(frames) * 2, 0.0F);
    }
    if (!node.stalled) {
        if (node.sink != graph::kNone) {
            float* const inputs[2] = {inputPlanes_.data(), inputPlanes_.data() + kMaxCycleFrames};
            float* const outputs[2] = {outputPlanes_.data(), outputPlanes_.data() + kMaxCycleFrames};
            for (std::uint32_t f = 0; f < frames; ++f) {
                inputs[0][f] = mixScratch_[2 * f];
                inputs[1][f] = mixScratch_[2 * f + 1];
            }
            std::fill_n(outputs[0], frames, 0.0F);
            std::fill_n(outputs[1], frames, 0.0F);
            node.process(cycle, graph::AudioBuffers{inputs, 2, 1, frames}, graph::AudioBuffers{outputs, 2, 1, frames});
        } else {
            float* const input[1] = {mixScratch_.data()};
            node.process(cycle, graph::AudioBuffers{input, 1, 2, frames}, graph::AudioBuffers{});
        }
    }
    node.frames += frames;
    if (node.sink != graph::kNone) {
        for (std::uint32_t f = 0; f < frames; ++f) {
            outputScratch_[2 * f] = node.stalled ? 0.0F : outputPlanes_[f];
            outputScratch_[2 * f + 1] = node.stalled ? 0.0F : outputPlanes_[kMaxCycleFrames + f];
        }
        record(node.sink, outputScratch_.data(), frames);
    }
    node.nextCycle += frames / clockRate(node.sink);
}

void VirtualAudioSystem::record(graph::NodeId device, const float* interleaved, std::uint32_t frames) {
    const auto it = devices_.find(device);
    if (it == devices_.end()) return;
    Device& d = it->second;
    const std::size_t room = d.recordingCapacity * 2 - d.recording.size();
    const std::size_t count = std::min<std::size_t>(room, static_cast<std::size_t>(frames) * 2);
    d.recording.insert(d.recording.end(), interleaved, interleaved + count);
}

void VirtualAudioSystem::recordSpeakers(graph::NodeId device, std::size_t maxFrames) {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end()) return;
    it->second.recording.clear();
    it->second.recording.reserve(maxFrames * 2);
    it->second.recordingCapacity = maxFrames;
}

std::vector<float> VirtualAudioSystem::speakerSamples(graph::NodeId device) const {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(device);
    return it == devices_.end() ? std::vector<float>{} : it->second.recording;
}

// ---- news ----

void VirtualAudioSystem::notifyLocked(graph::GraphEvent event, std::vector<std::function<void()>>& out) {
    for (const Subscriber& entry : subscribers_) {
        if (entry.event != event) continue;
        out.push_back([queue = entry.queue, onEvent = entry.onEvent, alive = entry.alive] {
            const std::shared_ptr<SerialQueue> target = queue.lock();
            if (!target) return;
            target->async([onEvent, alive] {
                if (alive->load()) (*onEvent)();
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

graph::Result<graph::Subscription> VirtualAudioSystem::subscribe(graph::GraphEvent event,
                                                                 const std::shared_ptr<SerialQueue>& queue,
                                                                 std::function<void()> onEvent) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "subscribe to the graph's news";
    if (auto error = injected(Operation::subscribe, what)) return *error;
    if (!queue || !onEvent) return graph::Error{EINVAL, what};
    const graph::Subscription subscription = nextSubscription_++;
    subscribers_.push_back(Subscriber{subscription, event, queue,
                                      std::make_shared<const std::function<void()>>(std::move(onEvent)),
                                      std::make_shared<std::atomic<bool>>(true)});
    queuesSeen_.push_back(queue);
    return subscription;
}

graph::Result<void> VirtualAudioSystem::unsubscribe(graph::Subscription subscription) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "unsubscribe from the graph's news";
    if (auto error = injected(Operation::unsubscribe, what)) return *error;
    const auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                                 [&](const Subscriber& entry) { return entry.subscription == subscription; });
    if (it == subscribers_.end()) return graph::Error{EINVAL, what};
    it->alive->store(false);
    subscribers_.erase(it);
    return {};
}

// ---- counts ----

std::size_t VirtualAudioSystem::captureSinkCount() const {
    std::lock_guard guard(mutex_);
    return captureSinks_.size();
}

std::vector<graph::CaptureSinkId> VirtualAudioSystem::captureSinks() const {
    std::lock_guard guard(mutex_);
    std::vector<graph::CaptureSinkId> ids;
    for (const auto& [id, sink] : captureSinks_) ids.push_back(id);
    return ids;
}

std::size_t VirtualAudioSystem::equalizerNodeCount() const {
    std::lock_guard guard(mutex_);
    return nodes_.size();
}

std::size_t VirtualAudioSystem::processingNodeCount() const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(nodes_.begin(), nodes_.end(), [](const auto& entry) { return bool(entry.second.process); }));
}

std::size_t VirtualAudioSystem::runningNodeCount() const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(nodes_.begin(), nodes_.end(), [](const auto& entry) { return entry.second.running; }));
}

std::size_t VirtualAudioSystem::subscriberCount() const {
    std::lock_guard guard(mutex_);
    return subscribers_.size();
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

std::optional<graph::CaptureSelection> VirtualAudioSystem::captureSelection(graph::CaptureSinkId sink) const {
    std::lock_guard guard(mutex_);
    const auto it = captureSinks_.find(sink);
    if (it == captureSinks_.end()) return std::nullopt;
    return it->second.selection;
}

int VirtualAudioSystem::selectionWrites(graph::CaptureSinkId sink) const {
    std::lock_guard guard(mutex_);
    const auto it = captureSinks_.find(sink);
    return it == captureSinks_.end() ? 0 : it->second.selectionWrites;
}

std::optional<graph::EqualizerNodeSpec> VirtualAudioSystem::equalizerNodeSpec(graph::EqualizerNodeId node) const {
    std::lock_guard guard(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.nodeRequest;
}

std::uint32_t VirtualAudioSystem::nodeCycleFrames(graph::EqualizerNodeId node) const {
    std::lock_guard guard(mutex_);
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? 0 : it->second.cycleFrames;
}

graph::EqualizerNodeId VirtualAudioSystem::equalizerNodeNamed(const std::string& description) const {
    std::lock_guard guard(mutex_);
    for (const auto& [id, node] : nodes_) {
        if (node.nodeRequest.description == description) return id;
    }
    return graph::kNone;
}

// ---- the graph ----

graph::Result<graph::NodeId> VirtualAudioSystem::defaultSink() {
    std::lock_guard guard(mutex_);
    if (auto error = injected(Operation::defaultSink, "read the default sink")) return *error;
    return defaultDevice_;
}

graph::Result<graph::SinkInfo> VirtualAudioSystem::sink(graph::NodeId sink) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "read the sink";
    if (auto error = injected(Operation::sink, what)) return *error;
    const auto it = devices_.find(sink);
    if (it == devices_.end()) return graph::Error{ENODEV, what};
    return graph::SinkInfo{it->second.name, it->second.description, it->second.route, it->second.nominalRate};
}

graph::Result<graph::ClientId> VirtualAudioSystem::clientOfProcess(pid_t pid) {
    std::lock_guard guard(mutex_);
    if (auto error = injected(Operation::clientOfProcess, "find the client of a process")) return *error;
    graph::ClientId found = graph::kNone;
    for (const auto& [id, process] : processes_) {
        if (process.pid == pid && found == graph::kNone) found = id;
    }
    return found;
}

std::vector<graph::RunningApplication> VirtualAudioSystem::runningApplications() {
    std::lock_guard guard(mutex_);
    std::vector<graph::RunningApplication> applications;
    for (const auto& [id, process] : processes_) {
        if (!process.identifier.empty()) applications.push_back({process.identifier, process.pid});
    }
    return applications;
}

graph::Result<std::vector<std::string>> VirtualAudioSystem::outputApplications() {
    std::lock_guard guard(mutex_);
    std::set<std::string> names;
    for (const auto& [id, process] : processes_) {
        if (id != ownProcess_ && process.playing && !process.identifier.empty()) names.insert(process.identifier);
    }
    return std::vector<std::string>(names.begin(), names.end());
}

// Whether a capture sink of some client takes the process.
bool VirtualAudioSystem::tapped(graph::ClientId process) const {
    const auto it = processes_.find(process);
    const std::string application = it != processes_.end() ? it->second.identifier : std::string();
    for (const auto& [id, sink] : captureSinks_) {
        if (sink.handedBack) continue;
        const bool isListed = listedIn(sink.selection, process, application);
        if (isListed != (sink.selection.kind == graph::CaptureSelection::Kind::allExcept)) return true;
    }
    return false;
}

graph::Result<std::uint32_t> VirtualAudioSystem::capturedStreamsPlaying() {
    std::lock_guard guard(mutex_);
    std::uint32_t count = 0;
    for (const auto& [id, process] : processes_) {
        if (id != ownProcess_ && process.playing && (captureSinks_.empty() || tapped(id))) ++count;
    }
    return count;
}

graph::Result<std::uint32_t> VirtualAudioSystem::unlinkedCaptureSources() {
    std::lock_guard guard(mutex_);
    std::uint32_t count = 0;
    for (const auto& [id, process] : processes_) {
        if (id != ownProcess_ && process.playing && process.unlinked && tapped(id)) ++count;
    }
    return count;
}

graph::Result<void> VirtualAudioSystem::relinkCaptureSources() {
    std::lock_guard guard(mutex_);
    for (auto& [id, process] : processes_) {
        if (tapped(id)) process.unlinked = false;
    }
    return {};
}

graph::Result<std::uint32_t> VirtualAudioSystem::strandedStreams() {
    std::lock_guard guard(mutex_);
    std::uint32_t count = 0;
    for (const auto& [id, process] : processes_) {
        if (id != ownProcess_ && process.playing && process.unlinked && !tapped(id)) ++count;
    }
    return count;
}

graph::Result<void> VirtualAudioSystem::handStrandedStreamsToDefault() {
    std::lock_guard guard(mutex_);
    for (auto& [id, process] : processes_) {
        if (!tapped(id)) process.unlinked = false;
    }
    return {};
}

graph::Result<std::uint32_t> VirtualAudioSystem::equalizerNodesOffDefault() {
    std::lock_guard guard(mutex_);
    std::uint32_t count = 0;
    for (const auto& [id, node] : nodes_) {
        if (node.running && node.sink != graph::kNone && node.sink != defaultDevice_) ++count;
    }
    return count;
}

// ---- capture sinks ----

graph::Result<graph::CaptureSinkId> VirtualAudioSystem::createCaptureSink(const graph::CaptureSelection& selection) {
    std::function<void()> hook;
    {
        std::lock_guard guard(mutex_);
        hook = beforeCreatingTap_;
    }
    if (hook) hook();
    std::lock_guard guard(mutex_);
    constexpr const char* what = "create the capture sink";
    if (auto error = injected(Operation::createCaptureSink, what)) return *error;
    for (const graph::ClientId process : selection.clients) {
        if (!processes_.contains(process)) return graph::Error{ESRCH, what};
    }
    double rate = 48000.0;
    if (tapRate_) {
        rate = *tapRate_;
    } else if (const auto it = devices_.find(defaultDevice_); it != devices_.end()) {
        rate = it->second.nominalRate;
    }
    const graph::CaptureSinkId id = nextObject_++;
    captureSinks_[id] = CaptureSink{selection, rate, 0, false};
    return id;
}

graph::Result<void> VirtualAudioSystem::select(graph::CaptureSinkId sink, const graph::CaptureSelection& selection) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "change the captured streams";
    if (auto error = injected(Operation::select, what)) return *error;
    const auto it = captureSinks_.find(sink);
    if (it == captureSinks_.end()) return graph::Error{ESRCH, what};
    it->second.selection = selection;
    ++it->second.selectionWrites;
    return {};
}

graph::Result<void> VirtualAudioSystem::handBack(graph::CaptureSinkId sink) {
    std::lock_guard guard(mutex_);
    const auto it = captureSinks_.find(sink);
    if (it == captureSinks_.end()) return graph::Error{ESRCH, "hand back the captured streams"};
    it->second.handedBack = true;
    return {};
}

graph::Result<void> VirtualAudioSystem::destroyCaptureSink(graph::CaptureSinkId sink) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "destroy the capture sink";
    if (auto error = injected(Operation::destroyCaptureSink, what)) return *error;
    // A node still reading it reads silence from then on.
    if (!captureSinks_.erase(sink)) return graph::Error{ESRCH, what};
    return {};
}

graph::Result<double> VirtualAudioSystem::captureRate(graph::CaptureSinkId sink) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "read the capture sink's rate";
    if (auto error = injected(Operation::captureRate, what)) return *error;
    const auto it = captureSinks_.find(sink);
    if (it == captureSinks_.end()) return graph::Error{ESRCH, what};
    return it->second.sampleRate;
}

// ---- equalizer nodes ----

graph::Result<graph::EqualizerNodeId>
VirtualAudioSystem::createEqualizerNode(const graph::EqualizerNodeSpec& nodeRequest) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "create the equalizer node";
    if (auto error = injected(Operation::createEqualizerNode, what)) return *error;
    if (!captureSinks_.contains(nodeRequest.source)) return graph::Error{ESRCH, what};
    Node node;
    node.nodeRequest = nodeRequest;
    if (nodeRequest.sink) {
        for (const auto& [id, device] : devices_) {
            if (device.name == *nodeRequest.sink) node.sink = id;
        }
        if (node.sink == graph::kNone) return graph::Error{ENODEV, what};
        node.cycleFrames = devices_.at(node.sink).cycleFrames;
    }
    const graph::EqualizerNodeId id = nextObject_++;
    nodes_[id] = std::move(node);
    return id;
}

graph::Result<void> VirtualAudioSystem::moveEqualizerNode(graph::EqualizerNodeId node, const std::string& sinkName) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "move the equalizer node";
    if (auto error = injected(Operation::moveEqualizerNode, what)) return *error;
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return graph::Error{ESRCH, what};
    Node& moving = it->second;
    if (moving.sink == graph::kNone) return graph::Error{EOPNOTSUPP, what}; // a capture stream plays on no sink
    const auto target = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const auto& entry) { return entry.second.name == sinkName; });
    if (target == devices_.end()) return graph::Error{ENODEV, what};
    moving.sink = target->first;
    moving.cycleFrames = target->second.cycleFrames;
    moving.nodeRequest.sink = sinkName;
    // The graph runs at the rate of the sink that drives it: the captured streams follow.
    if (const auto source = captureSinks_.find(moving.nodeRequest.source); source != captureSinks_.end() && !tapRate_)
        source->second.sampleRate = target->second.nominalRate;
    return {};
}

graph::Result<void> VirtualAudioSystem::setBufferFrames(graph::EqualizerNodeId node, std::uint32_t frames) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "set the buffer size";
    if (auto error = injected(Operation::setBufferFrames, what)) return *error;
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return graph::Error{ESRCH, what};
    if (frames < 16 || frames > kMaxCycleFrames) return graph::Error{EINVAL, what};
    it->second.cycleFrames = frames;
    return {};
}

graph::Result<void> VirtualAudioSystem::setProcess(graph::EqualizerNodeId node, graph::ProcessCallback process) {
    std::lock_guard guard(mutex_);
    constexpr const char* what = "set up the process callback";
    if (auto error = injected(Operation::setProcess, what)) return *error;
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return graph::Error{ESRCH, what};
    if (!process) return graph::Error{EINVAL, what};
    if (it->second.running) return graph::Error{EBUSY, what};
    it->second.process = std::move(process);
    return {};
}

graph::Result<void> VirtualAudioSystem::start(graph::EqualizerNodeId node) {
    std::vector<std::function<void()>> notifications;
    {
        std::lock_guard guard(mutex_);
        constexpr const char* what = "start the equalizer node";
        if (auto error = injected(Operation::start, what)) return *error;
        const auto it = nodes_.find(node);
        if (it == nodes_.end()) return graph::Error{ESRCH, what};
        if (!it->second.process) return graph::Error{EINVAL, what};
        if (!it->second.running) {
            it->second.running = true;
            it->second.nextCycle = now_;
            notifyLocked(graph::GraphEvent::cycleStarted, notifications);
        }
    }
    for (auto& notify : notifications) notify();
    return {};
}

graph::Result<void> VirtualAudioSystem::stop(graph::EqualizerNodeId node) {
    std::lock_guard guard(mutex_); // waits for a cycle in progress
    constexpr const char* what = "stop the equalizer node";
    if (auto error = injected(Operation::stop, what)) return *error;
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return graph::Error{ESRCH, what};
    it->second.running = false;
    return {};
}

graph::Result<void> VirtualAudioSystem::destroyEqualizerNode(graph::EqualizerNodeId node) {
    std::lock_guard guard(mutex_); // waits for a cycle in progress
    constexpr const char* what = "destroy the equalizer node";
    if (auto error = injected(Operation::destroyEqualizerNode, what)) return *error;
    if (!nodes_.erase(node)) return graph::Error{ESRCH, what};
    return {};
}

// ---- the rest ----

std::unique_ptr<graph::AudioEngine> VirtualAudioSystem::makeEngine() { return std::make_unique<Engine>(*this); }

bool VirtualAudioSystem::capturePermissionFailsSilently() const {
    std::lock_guard guard(mutex_);
    return capturePermissionFailsSilently_;
}

bool VirtualAudioSystem::captureCanGoSilentWhileSourcesPlay() const {
    std::lock_guard guard(mutex_);
    return captureCanGoSilent_;
}

} // namespace tolvo
