/*
 * Collects trace lines through an observer that captures this object, so the destructor detaches
 * it before the members go; a mutex guards each access to the list.
 */
#include "TraceRecorder.h"

#include "diagnostics/EQLog.h"

namespace tolvo::test {

TraceRecorder::TraceRecorder() {
    EQLog::setObserver([this](const std::string& line) {
        std::lock_guard guard(lock_);
        lines_.push_back(line);
    });
}

TraceRecorder::~TraceRecorder() { EQLog::setObserver(nullptr); }

std::vector<std::string> TraceRecorder::lines() const {
    std::lock_guard guard(lock_);
    return lines_;
}

void TraceRecorder::clear() {
    std::lock_guard guard(lock_);
    lines_.clear();
}

} // namespace tolvo::test
