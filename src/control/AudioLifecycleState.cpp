#include "control/AudioLifecycleState.h"

namespace tolvo {

std::string_view rawValue(AudioLifecycleState state) noexcept {
    switch (state) {
    case AudioLifecycleState::inactive: return "inactive";
    case AudioLifecycleState::starting: return "starting";
    case AudioLifecycleState::running: return "running";
    case AudioLifecycleState::stopping: return "stopping";
    case AudioLifecycleState::failed: return "failed";
    case AudioLifecycleState::sleeping: return "sleeping";
    case AudioLifecycleState::recovering: return "recovering";
    }
    return "inactive";
}

} // namespace tolvo
