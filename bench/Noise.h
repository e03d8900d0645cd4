#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace tolvo::bench {

// The same seeded white noise in every run, so runs compare sample for sample.
inline std::vector<float> noise(std::size_t count, float amplitude) {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (auto& s : samples) s = uniform(generator);
    return samples;
}

} // namespace tolvo::bench
