#include "control/StatusText.h"

#include "dsp/EQPresets.h"
#include "runtime/Overloaded.h"

namespace tolvo {

QString StatusText::presetSuffix(const std::vector<EQBand>& bands) {
    const auto match = EQPresets::matching(bands);
    if (!match) return {};
    return QStringLiteral(" \u00B7 ") + QString::fromStdString(match->name).toUpper();
}

QString StatusText::of(const EQStatus::Status& status, const std::string& diagnostics, const std::vector<EQBand>& bands,
                       const std::optional<CorrectionProfile>& correction) {
    const QString line = QString::fromStdString(diagnostics);
    const QString named = correction && correction->enabled
                              ? QStringLiteral(" \u00B7 ") + QString::fromStdString(correction->name)
                              : QString();
    return std::visit(
        Overloaded{
            [&](const EQStatus::Capturing& c) {
                const QString glitches =
                    c.glitches >= 1 ? QStringLiteral(" \u00B7 %1 glitches/s").arg(c.glitches) : QString();
                return line + glitches + named + presetSuffix(bands);
            },
            [](const EQStatus::Failed& f) { return QString::fromStdString(f.message); },
            [&](const EQStatus::Off&) { return QStringLiteral("Off \u2014 audio untouched") + presetSuffix(bands); },
            [&](const EQStatus::Starting&) { return QStringLiteral("Starting\u2026") + named + presetSuffix(bands); },
            [&](const EQStatus::Idle&) { return line + named + presetSuffix(bands); },
            [](const EQStatus::PermissionDenied&) { return QStringLiteral("Needs access to the sound server"); },
        },
        status);
}

} // namespace tolvo
