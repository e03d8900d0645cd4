/*
 * Implements the app's sleeper with the standard library's thread sleep.
 */
#include "audio/ProcessorSleeper.h"

#include <thread>

namespace tolvo {

void realSleep(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

} // namespace tolvo
