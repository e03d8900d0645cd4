#include "dsp/CorrectionProfile.h"

#include <cmath>
#include <complex>

namespace tolvo {

int CorrectionProfile::appliedFilterCount() const {
    int count = 0;
    for (const CorrectionFilter& filter : filters) count += filter.enabled ? 1 : 0;
    return count;
}

double CorrectionProfile::responseDB(double frequency, double sampleRate) const {
    double db = preamp;
    for (const CorrectionFilter& filter : filters) {
        if (filter.enabled) db += 20 * std::log10(std::abs(responseAt(filter.design(sampleRate), frequency, sampleRate)));
    }
    return db;
}

std::optional<std::string> CorrectionProfile::problem() const {
    if (!(preamp >= minPreamp && preamp <= maxPreamp)) return "Preamp " + decimalText(preamp) + " dB is outside -60 to +30 dB";
    if (appliedFilterCount() > maxAppliedFilters) return "more than 32 filters are applied";
    for (const CorrectionFilter& filter : filters)
        if (std::optional<std::string> problem = filter.problem()) return problem;
    return std::nullopt;
}

std::string CorrectionProfile::nameFromFileName(const std::string& fileName) {
    static const std::string suffix = " ParametricEQ.txt";
    std::string name = fileName;
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
        name.resize(name.size() - suffix.size());
    } else if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    // A file name may hold line breaks and other control characters; a name shown on one line may not.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return name;
}

} // namespace tolvo
