#pragma once

#include "dsp/CorrectionProfile.h"
#include "dsp/EQConfig.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvo {

// Correction profiles as files: imported from the parametric text a user downloaded, and the
// whole chain exported as the same text for other equalizers.
namespace CorrectionFile {

inline constexpr std::size_t maxBytes = 256 * 1024;

struct Imported {
    CorrectionProfile profile;
    std::vector<std::string> ignoredCommands;

    // "AKG K701: 10 filters, preamp -5.8 dB", with the filters left OFF and the commands ignored.
    std::string summary() const;
};

// The profile in the file at `path`, named after the file and switched on. Throws
// ParametricEQText::Refused with the reason, naming the line where there is one.
Imported read(const std::filesystem::path& path);

// The chain `config` plays as parametric text: the correction when it is on, the bands as peaking
// filters with their Q, and one preamp holding the correction's, the output gain and the makeup.
std::string chainText(const EQConfig& config);

// Replaces the file at `path` with `text`; throws std::runtime_error with the reason.
void write(const std::filesystem::path& path, const std::string& text);

} // namespace CorrectionFile

} // namespace tolvo
