/*
 * Watches for the two changes that a running path must react to: a rate unlike the held one and a
 * default sink unlike the started one. The handlers run on a private serial queue, read the
 * current state again through OutputDevice and post a request to the main loop only if it really
 * differs. remove() ends both subscriptions and releases installed_, which also disarms a pending
 * look after the grace.
 */
#include "audio/OutputDeviceListeners.h"

#include "audio/DeviceQueries.h"
#include "diagnostics/EQLog.h"
#include "runtime/Clock.h"
#include "runtime/MainLoop.h"
#include "runtime/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <cmath>

namespace tolvo {

OutputDeviceListeners::~OutputDeviceListeners() { remove(); }

// Does not clear earlier subscriptions itself, so call remove() before installing again.
void OutputDeviceListeners::install(double heldRate, graph::NodeId startedDevice,
                                    std::optional<std::uint64_t> ignoreDeviceChangesUntil,
                                    const std::function<void()>& requestRebuild,
                                    const std::function<void()>& requestMove) {
    const std::shared_ptr<graph::AudioGraph> audio = graph::installed();
    if (!audio) return;
    queue_ = std::make_shared<SerialQueue>("com.tolvo.app.listeners");
    const auto request = [](const char* message, const std::function<void()>& callback) {
        return [message, callback] {
            EQLog::trace(message);
            if (callback) MainLoop::current().post(callback);
        };
    };
    const auto rebuild = request("output sample rate changed — rebuilding", requestRebuild);
    const auto deviceChanged = requestMove ? request("default output device changed — moving the output", requestMove)
                                           : request("default output device changed — rebuilding", requestRebuild);

    const auto onRateChange = [=] {
        const std::optional<graph::NodeId> current = OutputDevice::defaultDeviceID();
        if (!current) return;
        const std::optional<double> rate = OutputDevice::nominalSampleRate(*current);
        // The 1 Hz tolerance absorbs rounding: with 48000 held, 48000.5 is ignored and 44100 asks
        // for a rebuild.
        if (rate && *rate > 0 && std::abs(*rate - heldRate) > 1.0) rebuild();
    };
    rateSubscription_ = audio->subscribe(graph::GraphEvent::rateChanged, queue_, onRateChange).valueOr(0);

    const auto checkDefault = [=] {
        const std::optional<graph::NodeId> current = OutputDevice::defaultDeviceID();
        if (current && *current != startedDevice) deviceChanged();
    };
    installed_ = std::make_shared<bool>(true);
    const auto lookAgainScheduled = std::make_shared<std::atomic<bool>>(false);
    // Held weakly because a strong copy in the handler would keep the flag alive after remove()
    // resets it.
    const auto onDeviceChange = [=, installed = std::weak_ptr<bool>(installed_)] {
        const std::uint64_t now = Clock::current().monotonicNanos();
        if (ignoreDeviceChangesUntil && now <= *ignoreDeviceChangesUntil) {
            // A change inside the grace is not lost: once it is over, the default still
            // differing from the started device is a change.
            if (lookAgainScheduled->exchange(true)) return;
            // The extra nanosecond puts the look just past the inclusive limit: 2.9 s into a 3 s
            // grace, it waits 0.1 s plus 1 ns. lookAgainScheduled is not lowered again, so one
            // install schedules at most one such look.
            const auto delay = std::chrono::nanoseconds(*ignoreDeviceChangesUntil - now + 1);
            MainLoop::current().postAfter(delay, [installed, checkDefault] {
                if (installed.lock()) checkDefault();
            });
            return;
        }
        checkDefault();
    };
    deviceSubscription_ = audio->subscribe(graph::GraphEvent::defaultSinkChanged, queue_, onDeviceChange).valueOr(0);
}

void OutputDeviceListeners::remove() {
    // Without an installed graph there is nothing to unsubscribe from, and the ids are simply
    // cleared.
    if (const std::shared_ptr<graph::AudioGraph> audio = graph::installed()) {
        if (rateSubscription_ != 0) (void)audio->unsubscribe(rateSubscription_);
        if (deviceSubscription_ != 0) (void)audio->unsubscribe(deviceSubscription_);
    }
    rateSubscription_ = 0;
    deviceSubscription_ = 0;
    installed_.reset();
    queue_.reset(); // runs what is queued (unsubscribed callbacks do nothing), then ends the worker
}

} // namespace tolvo
