#pragma once

#include <chrono>
#include <functional>

namespace tolvo {

// Blocks the calling thread; a processor stopped outright, without its fadeOut() first (at quit),
// lets the fade-out play with it. Tests pass their own.
using ProcessorSleeper = std::function<void(std::chrono::nanoseconds)>;

// The sleeper of the running app: the calling thread sleeps for `duration`.
void realSleep(std::chrono::nanoseconds duration);

} // namespace tolvo
