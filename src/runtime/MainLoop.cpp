#include "runtime/MainLoop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tolvo {

namespace {
std::atomic<MainLoop*> installedLoop{nullptr};
}

MainLoop& MainLoop::current() {
    MainLoop* loop = installedLoop.load(std::memory_order_acquire);
    if (!loop) {
        std::fputs("tolvo: no main loop installed\n", stderr);
        std::abort();
    }
    return *loop;
}

bool MainLoop::hasCurrent() noexcept { return installedLoop.load(std::memory_order_acquire) != nullptr; }

void MainLoop::install(MainLoop* loop) noexcept { installedLoop.store(loop, std::memory_order_release); }

} // namespace tolvo
