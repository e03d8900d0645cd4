#pragma once

#include <chrono>
#include <functional>

namespace tolvo {

// Blocks the calling thread; a processor's stop() uses it to let the fade-out play. Tests pass
// their own.
using ProcessorSleeper = std::function<void(std::chrono::nanoseconds)>;

// The sleeper of the running app: the calling thread sleeps for `duration`.
void realSleep(std::chrono::nanoseconds duration);

} // namespace tolvo
