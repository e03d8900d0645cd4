#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tolvo::test {

// How a click shows on a steady tone: a sample-to-sample step larger than the tone's own.

// The largest |x[i] - x[i-1]| for i in [begin, end), clamped to the signal.
inline float largestStep(const std::vector<float>& signal, std::size_t begin, std::size_t end) {
    float largest = 0;
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < std::min(end, signal.size()); ++i)
        largest = std::max(largest, std::fabs(signal[i] - signal[i - 1]));
    return largest;
}

// The largest step within [change - before, change + after) against the larger of the steady
// steps in the `steady` samples on either side of that window. 1 is a change heard as the tone
// getting louder or softer; a click is well above.
inline double clickRatio(const std::vector<float>& signal, std::size_t change, std::size_t before, std::size_t after,
                         std::size_t steady) {
    const std::size_t begin = change > before ? change - before : 0;
    const std::size_t end = change + after;
    const float steadyBefore = largestStep(signal, begin > steady ? begin - steady : 0, begin);
    const float steadyAfter = largestStep(signal, end, end + steady);
    const float larger = std::max(steadyBefore, steadyAfter);
    return larger > 0 ? largestStep(signal, begin, end) / larger : 0;
}

} // namespace tolvo::test
