#pragma once

#include <optional>
#include <string>

struct spa_pod;

namespace tolvo {

// One route of a card device (a Route param): which jack or port of the card a profile device
// plays on, e.g. "analog-output-speaker" or "analog-output-headphones".
struct PipeWireRoute {
    bool output = false;
    int device = 0; // the profile device it belongs to (a sink node's card.profile.device)
    std::string name;
};

// None when the pod is not a route object or lacks the direction, device or name.
std::optional<PipeWireRoute> parseRoute(const spa_pod* param);

} // namespace tolvo
