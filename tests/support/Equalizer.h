#pragma once

#include "control/AudioPathController.h"
#include "control/EQModel.h"

#include <utility>

namespace tolvo::test {

// The model, from the settings stored so far, and the path controller playing it, as the app
// builds them; gone together, the path first.
struct Equalizer {
    explicit Equalizer(AudioPathController::Dependencies dependencies = {}) : path(model, std::move(dependencies)) {}

    EQModel model;
    AudioPathController path;
};

} // namespace tolvo::test
