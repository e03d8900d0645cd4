#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tolvo::test {

// Records every traced line while it lives (it is the trace log's one observer). Lines arrive on
// the tracing threads; lines() may be read from any thread.
class TraceRecorder {
public:
    TraceRecorder();
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace tolvo::test
