#pragma once

#include "audio/hal/AudioHardwareTypes.h"
#include "runtime/UUID.h"

#include <string>
#include <vector>

namespace tolvo::hal {

// What a process tap captures and how the tapped processes behave meanwhile.
struct TapDescription {
    enum class Kind {
        globalExcludingProcesses, // the mix of every process except `processes`
        mixdownOfProcesses,       // the mix of `processes` only
    };
    enum class MuteBehavior : int {
        unmuted = 0,
        muted = 1,           // silent on the hardware while the tap exists
        mutedWhenTapped = 2, // silent on the hardware while the tap is being read
    };

    Kind kind = Kind::globalExcludingProcesses;
    std::vector<ObjectID> processes; // audio process objects
    // Applications listed beside `processes`, by name: a stream counts as theirs when its
    // application.process.binary, or without one its application.name, is one of these. Matched as
    // each stream appears, so a process started later is listed from its first sound.
    std::vector<std::string> applications;
    UUID uuid;
    std::string name;
    bool isPrivate = false;
    MuteBehavior muteBehavior = MuteBehavior::unmuted;

    static TapDescription stereoGlobalTapButExcludeProcesses(std::vector<ObjectID> processes);
    static TapDescription stereoMixdownOfProcesses(std::vector<ObjectID> processes);

    friend bool operator==(const TapDescription&, const TapDescription&) = default;
};

} // namespace tolvo::hal
