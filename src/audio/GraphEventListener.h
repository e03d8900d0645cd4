#pragma once

#include "audio/graph/AudioGraph.h"

#include <functional>
#include <memory>

namespace tolvo {

class SerialQueue;

// Hears one kind of news of the installed graph (the default sink playing on another route of its
// card, a stream of another process that starts) and runs the callback on the main loop.
class GraphEventListener {
public:
    GraphEventListener() = default;
    ~GraphEventListener();
    GraphEventListener(const GraphEventListener&) = delete;
    GraphEventListener& operator=(const GraphEventListener&) = delete;

    // Replaces whatever was installed.
    void install(graph::GraphEvent event, std::function<void()> onChange);
    // Safe with nothing installed, and repeatable.
    void remove();

private:
    std::shared_ptr<SerialQueue> queue_;
    graph::Subscription subscription_ = 0; // 0: none
};

} // namespace tolvo
