#include "control/QtMainLoop.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace tolvo {

namespace {

// Qt's timers count whole milliseconds; rounding up never fires a task early.
std::chrono::milliseconds qtInterval(std::chrono::nanoseconds duration) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(duration), std::chrono::milliseconds{0});
}

} // namespace

QtMainLoop::QtMainLoop() { MainLoop::install(this); }

// The timers are children of the context and go with it.
QtMainLoop::~QtMainLoop() { MainLoop::install(nullptr); }

void QtMainLoop::post(Task task) {
    QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

void QtMainLoop::postAfter(std::chrono::nanoseconds delay, Task task) {
    // A single-shot timer belongs to the thread that starts it, so it is started on the main thread.
    post([this, delay, task = std::move(task)] {
        QTimer::singleShot(qtInterval(delay), Qt::PreciseTimer, &context_, task);
    });
}

MainLoop::TimerId QtMainLoop::startTimer(std::chrono::nanoseconds interval, Task tick) {
    auto* timer = new QTimer(&context_);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(qtInterval(interval));
    QObject::connect(timer, &QTimer::timeout, &context_, std::move(tick));
    timer->start();
    const TimerId id = nextTimer_++;
    timers_.emplace(id, timer);
    return id;
}

void QtMainLoop::stopTimer(TimerId id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    found->second->stop();
    found->second->deleteLater(); // the timer may be delivering the very tick that stops it
    timers_.erase(found);
}

bool QtMainLoop::isMainThread() const { return QThread::currentThread() == context_.thread(); }

} // namespace tolvo
