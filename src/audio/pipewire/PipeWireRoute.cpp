/*
 * Turns a Route param pod into an owned PipeWireRoute, from which the registry's device callback
 * learns a card's active output route.
 */
#include "audio/pipewire/PipeWireRoute.h"

#include <spa/param/param.h>
#include <spa/param/route.h>
#include <spa/pod/parser.h>
#include <spa/utils/defs.h>

namespace tolvo {

std::optional<PipeWireRoute> parseRoute(const spa_pod* param) {
    if (!param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_ParamRoute)) return std::nullopt;
    uint32_t direction = 0;
    int32_t device = 0;
    const char* name = nullptr;
    // Casting away const is safe: the parser only reads.
    if (spa_pod_parse_object(const_cast<spa_pod*>(param), SPA_TYPE_OBJECT_ParamRoute, nullptr,
                             SPA_PARAM_ROUTE_direction, SPA_POD_Id(&direction), SPA_PARAM_ROUTE_device,
                             SPA_POD_Int(&device), SPA_PARAM_ROUTE_name, SPA_POD_String(&name)) < 0 ||
        !name) {
        return std::nullopt;
    }
    // The parser leaves `name` pointing into the pod; the std::string member copies it, so the
    // result may outlive the event.
    return PipeWireRoute{direction == SPA_DIRECTION_OUTPUT, device, name};
}

} // namespace tolvo
