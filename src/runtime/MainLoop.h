#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tolvo {

// The application's main thread as the lower layers see it: run a task there, run one later,
// run one repeatedly. The app binds it to the Qt event loop; tests use DeterministicMainLoop.
class MainLoop {
public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;

    virtual ~MainLoop() = default;

    // Callable from any thread.
    virtual void post(Task task) = 0;
    virtual void postAfter(std::chrono::nanoseconds delay, Task task) = 0;

    // A repeating timer whose first tick comes one interval after the start. Main thread only.
    virtual TimerId startTimer(std::chrono::nanoseconds interval, Task tick) = 0;
    // Stops a timer; unknown or already stopped ids are ignored. Main thread only.
    virtual void stopTimer(TimerId id) = 0;

    virtual bool isMainThread() const = 0;

    // The loop in force. Installed once by the app, or by a test for its own duration.
    static MainLoop& current();
    static bool hasCurrent() noexcept;
    static void install(MainLoop* loop) noexcept;
};

} // namespace tolvo
