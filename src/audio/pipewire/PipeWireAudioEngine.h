#pragma once

#include "audio/graph/AudioEngine.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tolvo {

class PipeWireSession;

// The audio engine on the sound server: a planar float stereo playback stream at the source
// node's rate, left to the session manager so it plays on the default sink and follows it. Its
// configuration changes when the stream is moved to another sink, when the graph changes its
// rate, and when the stream wakes from its sleep (the graph may wake at another rate).
class PipeWireAudioEngine final : public graph::AudioEngine {
public:
    // The session the engine starts on (null while the server is unreachable).
    using SessionSource = std::function<std::shared_ptr<PipeWireSession>()>;

    explicit PipeWireAudioEngine(SessionSource currentSession);
    ~PipeWireAudioEngine() override;

    void attachSourceNode(double sampleRate, std::uint32_t channels, graph::RenderBlock render) override;
    void start() override;
    void stop() override;
    bool isRunning() const override;
    ObserverToken addConfigurationChangeObserver(std::function<void()> observer) override;
    void removeConfigurationChangeObserver(ObserverToken token) override;

    // The stream's node id while running, else 0.
    std::uint32_t nodeId() const;

private:
    struct Running;

    void notifyObservers();

    SessionSource currentSession_;
    double sampleRate_ = 48000;
    graph::RenderBlock render_;
    std::unique_ptr<Running> running_;

    struct Observer {
        std::shared_ptr<std::function<void()>> fn;
        std::shared_ptr<std::atomic<bool>> alive; // false once removed: a queued notification is dropped
    };
    mutable std::mutex observersMutex_;
    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextToken_ = 1;
};

} // namespace tolvo
