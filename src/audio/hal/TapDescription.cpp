#include "audio/hal/TapDescription.h"

namespace tolvo::hal {

TapDescription TapDescription::stereoGlobalTapButExcludeProcesses(std::vector<ObjectID> processes) {
    TapDescription description;
    description.kind = Kind::globalExcludingProcesses;
    description.processes = std::move(processes);
    description.uuid = UUID::random();
    return description;
}

TapDescription TapDescription::stereoMixdownOfProcesses(std::vector<ObjectID> processes) {
    TapDescription description;
    description.kind = Kind::mixdownOfProcesses;
    description.processes = std::move(processes);
    description.uuid = UUID::random();
    return description;
}

} // namespace tolvo::hal
