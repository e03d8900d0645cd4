#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolvo {

// A first-in first-out work queue served by one worker thread of its own.
// Tasks run one at a time in submission order. The destructor runs what is still queued, then
// joins the worker.
class SerialQueue {
public:
    using Task = std::function<void()>;

    // Utility: below interactive work, above background work (a higher nice value for the worker).
    enum class Priority { userInitiated, utility, background };

    explicit SerialQueue(std::string label, Priority priority = Priority::userInitiated);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);
    // Runs the task on the queue and waits for it. Must not be called from the queue itself.
    void sync(const Task& task);
    // Waits until everything submitted before this call has run.
    void drain();

    bool isCurrent() const noexcept { return std::this_thread::get_id() == worker_.get_id(); }
    const std::string& label() const noexcept { return label_; }

private:
    void run(Priority priority);

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace tolvo
