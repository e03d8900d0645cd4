#pragma once

namespace tolvo {

// Why a lifecycle operation was asked for. Carried for the caller's sake; the coordinator's
// decisions never depend on it.
enum class AudioLifecycleTrigger {
    userEnabled,
    userDisabled,
    sleep,
    wake,
    deviceChange,
    configurationChange,
    tapWedged,
    shutdown,
};

} // namespace tolvo
