/*
 * Builds the exception text from the operation and the code's strerror message, and tells codes of
 * an absent or unwilling server from other failures.
 */
#include "audio/pipewire/PipeWireError.h"

#include <cerrno>
#include <cstring>

namespace tolvo {

PipeWireError::PipeWireError(std::string operation, int error)
    : std::runtime_error(operation + " failed: " + std::strerror(error)), operation_(std::move(operation)), error_(error) {}

bool PipeWireError::refused() const noexcept {
    switch (error_) {
    case ENOENT:
    case ECONNREFUSED:
    case EACCES:
    case EPERM:
    case EHOSTDOWN:
        return true;
    default:
        return false;
    }
}

} // namespace tolvo
