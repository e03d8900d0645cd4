#include "control/CorrectionFile.h"

#include "dsp/BiquadEQ.h"
#include "dsp/ParametricEQText.h"
#include "runtime/RegularFile.h"

#include <QSaveFile>
#include <QString>

#include <stdexcept>

namespace tolvo::CorrectionFile {

std::string Imported::summary() const {
    const int applied = profile.appliedFilterCount();
    const auto off = static_cast<int>(profile.filters.size()) - applied;
    std::string text = profile.name + ": " + std::to_string(applied) + (applied == 1 ? " filter" : " filters") +
                       ", preamp " + decimalText(profile.preamp) + " dB";
    if (off > 0) text += ", " + std::to_string(off) + " off";
    if (!ignoredCommands.empty()) {
        text += "; ignored:";
        for (std::size_t i = 0; i < ignoredCommands.size(); ++i) text += (i == 0 ? " " : ", ") + ignoredCommands[i];
    }
    return text;
}

Imported read(const std::filesystem::path& path) {
    const RegularFile file = RegularFile::read(path, maxBytes);
    if (!file.bytes) {
        const std::string shown = path.filename().string();
        if (file.problem == RegularFile::Problem::tooLarge)
            throw ParametricEQText::Refused(shown + " is larger than 256 KiB, too large for a profile");
        throw ParametricEQText::Refused(shown + ": " + file.description);
    }
    const ParametricEQText::Parsed parsed = ParametricEQText::parse(*file.bytes);
    return {CorrectionProfile{CorrectionProfile::nameFromFileName(path.filename().string()), parsed.preamp,
                              parsed.filters, true},
            parsed.ignoredCommands};
}

std::string chainText(const EQConfig& config) {
    std::vector<CorrectionFilter> filters;
    double preamp = config.outputGain + BiquadEQ::makeupGainDB(config.bands);
    std::string text = "# TOLVO:";
    if (config.correction && config.correction->enabled) {
        preamp += config.correction->preamp;
        filters = config.correction->filters;
        text += " " + config.correction->name + " and";
    }
    text += " the five bands\n";
    for (const EQBand& band : config.bands) {
        if (band.gain != 0) filters.push_back({CorrectionFilter::Type::peaking, true, band.frequency, band.gain, BiquadEQ::bandQ});
    }
    return text + ParametricEQText::write(preamp, filters);
}

void write(const std::filesystem::path& path, const std::string& text) {
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit())
        throw std::runtime_error("couldn't write " + path.string() + ": " + file.errorString().toStdString());
}

} // namespace tolvo::CorrectionFile
