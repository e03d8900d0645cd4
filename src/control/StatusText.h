#pragma once

#include "control/EQStatus.h"
#include "dsp/CorrectionProfile.h"
#include "dsp/EQBand.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace tolvo {

// The one-line status, in the same words on the panel and on the session bus.
class StatusText {
public:
    // The path's status with its description (device and rate) for a running path, the enabled
    // correction's name and the matching preset's.
    static QString of(const EQStatus::Status& status, const std::string& diagnostics, const std::vector<EQBand>& bands,
                      const std::optional<CorrectionProfile>& correction = std::nullopt);
    // " · " and the matching preset's name in upper case, or empty.
    static QString presetSuffix(const std::vector<EQBand>& bands);
};

} // namespace tolvo
