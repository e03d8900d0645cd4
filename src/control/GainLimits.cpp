#include "control/GainLimits.h"

#include "dsp/EQConfig.h"

#include <cmath>
#include <cstdio>

namespace tolvo::GainLimits {

namespace {

std::string decibels(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g dB", value);
    return text;
}

std::string signedDecibels(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%+g dB", value);
    return text;
}

// `what` ("the Bass gain") as a sentence when `gain` is not a number, beyond ±limit or between steps.
std::optional<std::string> problem(const std::string& what, double gain, double limit, double step,
                                   const std::string& steps) {
    if (std::isnan(gain)) return what + " is not a number";
    const std::string range = signedDecibels(-limit) + " to " + signedDecibels(limit);
    if (std::fabs(gain) > limit) return what + " " + decibels(gain) + " is out of range: it goes from " + range;
    if (std::remainder(gain, step) != 0) return what + " " + decibels(gain) + " falls between steps: it goes " + steps;
    return std::nullopt;
}

} // namespace

std::optional<std::string> bandGainsProblem(const std::vector<double>& gains) {
    const std::vector<EQBand>& bands = EQConfig::defaultConfig().bands;
    if (gains.size() != bands.size()) {
        std::string names;
        for (const EQBand& band : bands) names += (names.empty() ? "" : ", ") + band.label;
        return "give " + std::to_string(bands.size()) + " band gains (" + names + "), not " +
               std::to_string(gains.size());
    }
    for (std::size_t index = 0; index < gains.size(); ++index) {
        if (auto found = problem("the " + bands[index].label + " gain", gains[index], bandGain, bandStep,
                                 "in whole decibels"))
            return found;
    }
    return std::nullopt;
}

std::optional<std::string> outputGainProblem(double gain) {
    return problem("the output gain", gain, outputGain, outputStep, "in steps of 0.5 dB");
}

} // namespace tolvo::GainLimits
