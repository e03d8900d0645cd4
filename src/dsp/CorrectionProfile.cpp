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
    if (fileName.size() > suffix.size() && fileName.ends_with(suffix)) return fileName.substr(0, fileName.size() - suffix.size());
    const std::size_t dot = fileName.rfind('.');
    return dot != std::string::npos && dot > 0 ? fileName.substr(0, dot) : fileName;
}

} // namespace tolvo
