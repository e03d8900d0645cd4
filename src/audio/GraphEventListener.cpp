/*
 * Subscribes a callback to one graph event and passes each occurrence from a private serial queue
 * on to the main loop.
 */
#include "audio/GraphEventListener.h"

#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

namespace tolvo {

GraphEventListener::~GraphEventListener() { remove(); }

void GraphEventListener::install(graph::GraphEvent event, std::function<void()> onChange) {
    remove();
    queue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    const graph::Result<graph::Subscription> subscription = graph::withGraph([&](graph::AudioGraph& g) {
        return g.subscribe(event, queue_, [onChange = std::move(onChange)] { MainLoop::current().post(onChange); });
    });
    // A failed subscription is kept as 0, the value remove() takes to mean that there is nothing
    // to unsubscribe.
    subscription_ = subscription.valueOr(0);
}

void GraphEventListener::remove() {
    if (subscription_ != 0)
        (void)graph::withGraph([this](graph::AudioGraph& g) { return g.unsubscribe(subscription_); });
    subscription_ = 0;
    queue_.reset(); // runs what is queued (an unsubscribed callback does nothing), then ends the worker
}

} // namespace tolvo
