/*
 * Holds the process-wide backend behind a mutex; readers get their own shared reference, which
 * stays valid after a later install.
 */
#include "audio/hal/Backend.h"

#include <mutex>

namespace tolvo::hal {

namespace {
std::mutex installMutex;
std::shared_ptr<Backend> installed;
} // namespace

void install(std::shared_ptr<Backend> backend) {
    std::lock_guard guard(installMutex);
    installed = std::move(backend);
}

std::shared_ptr<Backend> installedBackend() {
    std::lock_guard guard(installMutex);
    return installed;
}

} // namespace tolvo::hal
