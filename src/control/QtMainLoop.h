#pragma once

#include "runtime/MainLoop.h"

#include <QObject>

#include <map>

class QTimer;

namespace tolvo {

// The main loop bound to the Qt event loop of the application's main thread. Posted tasks are
// queued events on a context object living there, so they run in posting order; delays and
// repeating timers are QTimers on that thread. Construct it on the main thread once the
// QCoreApplication exists; it installs itself as the current main loop while it lives.
class QtMainLoop final : public MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    TimerId startTimer(std::chrono::nanoseconds interval, Task tick) override;
    void stopTimer(TimerId id) override;
    bool isMainThread() const override;

private:
    QObject context_;
    std::map<TimerId, QTimer*> timers_; // main thread only
    TimerId nextTimer_ = 1;
};

} // namespace tolvo
