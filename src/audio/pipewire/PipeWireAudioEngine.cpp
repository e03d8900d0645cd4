#include "audio/pipewire/PipeWireAudioEngine.h"

#include "audio/pipewire/PipeWireError.h"
#include "audio/pipewire/PipeWirePlaybackStream.h"
#include "audio/pipewire/PipeWireSession.h"
#include "runtime/MainLoop.h"

#include <array>
#include <cerrno>
#include <atomic>
#include <set>

namespace tolvo {

struct PipeWireAudioEngine::Running {
    std::shared_ptr<PipeWireSession> session;
    std::unique_ptr<PipeWirePlaybackStream> stream;
    int listenerToken = 0;
    // Loop thread only: what the stream was last seen playing into, and at which rate.
    std::set<uint32_t> sinks;
    double rate = 0;
};

PipeWireAudioEngine::PipeWireAudioEngine(SessionSource currentSession) : currentSession_(std::move(currentSession)) {}

PipeWireAudioEngine::~PipeWireAudioEngine() {
    stop();
    std::lock_guard guard(observersMutex_);
    for (auto& [token, observer] : observers_) observer.alive->store(false);
}

void PipeWireAudioEngine::attachSourceNode(double sampleRate, std::uint32_t channels, graph::RenderBlock render) {
    if (channels != 2) throw graph::EngineError("the engine plays stereo only", EOPNOTSUPP);
    sampleRate_ = sampleRate;
    render_ = std::move(render);
}

void PipeWireAudioEngine::start() {
    if (running_) return;
    if (!render_) throw graph::EngineError("the audio engine has no source", EINVAL);
    std::shared_ptr<PipeWireSession> session = currentSession_();
    if (!session || !session->connection().alive()) {
        throw graph::EngineError("the sound server is not reachable", EHOSTDOWN);
    }

    // Real-time data thread: the stream's own planar buffers, one channel each.
    PipeWirePlaybackStream::Render render = [block = render_](float* left, float* right, uint32_t frames,
                                                              uint64_t presentationNanos) {
        float* const planes[2] = {left, right};
        bool silence = false;
        block(silence, graph::RenderTime{0, presentationNanos}, frames, graph::AudioBuffers{planes, 2, 1, frames});
    };
    auto running = std::make_unique<Running>();
    running->session = session;
    // Awake while another application's stream runs, even silent: its sound may resume any moment
    // without a change that would wake the stream.
    PipeWirePlaybackStream::KeepAwake othersPlay = [r = running.get()] {
        const uint32_t own = r->stream ? r->stream->nodeId() : 0;
        for (const PipeWireNode& node : r->session->registry().nodes())
            if (node.running && node.id != own && node.mediaClass == "Stream/Output/Audio") return true;
        return false;
    };
    try {
        // Locked: the stream's first look at the others may come before the assignment is done.
        PipeWireConnection::Lock lock(session->connection());
        running->stream = std::make_unique<PipeWirePlaybackStream>(
            session->connection(), "TOLVO", static_cast<uint32_t>(sampleRate_), std::move(render), std::move(othersPlay));
    } catch (const PipeWireError& error) {
        throw graph::EngineError(error.what(), PipeWireSession::statusOfError(error.error()));
    }

    Running* r = running.get();
    PipeWireRegistry& registry = session->registry();
    PipeWireConnection::Lock lock(session->connection());
    r->rate = session->graphRate();
    r->listenerToken = registry.addListener([this, r](PipeWireObject object, PipeWireChange change, uint32_t id) {
        // A new link, or another node that runs (a player resumed): there may be sound to play,
        // maybe at another rate (a player that wakes the graph gives it its own).
        if (change != PipeWireChange::removed && !r->stream->awake()) {
            // Not a link's change of state: ours pause as the stream sleeps.
            bool wake = object == PipeWireObject::link && change == PipeWireChange::added;
            if (object == PipeWireObject::node && id != r->stream->nodeId()) {
                const std::optional<PipeWireNode> node = r->session->registry().node(id);
                wake = node && node->running;
            }
            if (wake) {
                r->stream->wake();
                notifyObservers();
            }
        }
        if (object != PipeWireObject::link && object != PipeWireObject::settings) return;
        bool changed = false;
        if (const double rate = r->session->graphRate(); rate != r->rate) {
            changed = r->rate != 0;
            r->rate = rate;
        }
        if (const uint32_t node = r->stream->nodeId(); node != 0) {
            std::set<uint32_t> sinks;
            for (const PipeWireLink& link : r->session->registry().links()) {
                if (link.outputNode == node) sinks.insert(link.inputNode);
            }
            // A move unlinks before it links again: only a new non-empty target counts.
            if (!sinks.empty() && sinks != r->sinks) {
                changed = changed || !r->sinks.empty();
                r->sinks = std::move(sinks);
            }
        }
        if (changed) notifyObservers();
    });
    running_ = std::move(running);
}

void PipeWireAudioEngine::stop() {
    if (!running_) return;
    {
        PipeWireConnection::Lock lock(running_->session->connection());
        running_->session->registry().removeListener(running_->listenerToken);
    }
    running_->stream.reset(); // returns once the data thread left the render callback
    running_.reset();
}

bool PipeWireAudioEngine::isRunning() const { return running_ != nullptr; }

std::uint32_t PipeWireAudioEngine::nodeId() const { return running_ ? running_->stream->nodeId() : 0; }

graph::AudioEngine::ObserverToken PipeWireAudioEngine::addConfigurationChangeObserver(std::function<void()> observer) {
    std::lock_guard guard(observersMutex_);
    const ObserverToken token = nextToken_++;
    observers_[token] = Observer{std::make_shared<std::function<void()>>(std::move(observer)), std::make_shared<std::atomic<bool>>(true)};
    return token;
}

void PipeWireAudioEngine::removeConfigurationChangeObserver(ObserverToken token) {
    std::lock_guard guard(observersMutex_);
    const auto it = observers_.find(token);
    if (it == observers_.end()) return;
    it->second.alive->store(false);
    observers_.erase(it);
}

void PipeWireAudioEngine::notifyObservers() {
    if (!MainLoop::hasCurrent()) return;
    std::lock_guard guard(observersMutex_);
    for (auto& [token, observer] : observers_) {
        MainLoop::current().post([fn = observer.fn, alive = observer.alive] {
            if (alive->load()) (*fn)();
        });
    }
}

} // namespace tolvo
