#include "ToneAnalysis.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace tolvo::test {

namespace {
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
} // namespace

Recording Recording::read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file: " + path.string());

    Recording result;
    unsigned format = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + at;
        std::size_t size = le32(chunk + 4);
        const unsigned char* body = chunk + 8;
        std::size_t available = bytes.size() - at - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && available >= 16) {
            format = le16(body);
            result.channels = le16(body + 2);
            result.rate = le32(body + 4);
            bits = le16(body + 14);
            if (format == 0xFFFE && size >= 26) format = le16(body + 24); // extensible: the sub-format's tag
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            size = std::min(size, available); // a recording cut short keeps what it has
            if (format == 3 && bits == 32) {
                result.samples.resize(size / 4);
                std::memcpy(result.samples.data(), body, result.samples.size() * 4);
            } else if (format == 1 && bits == 16) {
                result.samples.resize(size / 2);
                for (std::size_t i = 0; i < result.samples.size(); ++i)
                    result.samples[i] = int16_t(le16(body + 2 * i)) / 32768.0f;
            } else {
                throw std::runtime_error("unsupported WAV sample format in " + path.string());
            }
            return result;
        }
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no audio data in " + path.string());
}

void Recording::write(const std::filesystem::path& path) const {
    const auto put32 = [](std::ofstream& out, uint32_t v) {
        const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        out.write(reinterpret_cast<const char*>(b), 4);
    };
    const auto put16 = [](std::ofstream& out, uint16_t v) {
        const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
        out.write(reinterpret_cast<const char*>(b), 2);
    };
    std::ofstream out(path, std::ios::binary);
    const uint32_t data = uint32_t(samples.size() * 4);
    out.write("RIFF", 4);
    put32(out, 36 + data);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 3); // IEEE float
    put16(out, uint16_t(channels));
    put32(out, rate);
    put32(out, rate * channels * 4);
    put16(out, uint16_t(channels * 4));
    put16(out, 32);
    out.write("data", 4);
    put32(out, data);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(data));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Recording Recording::tones(const std::vector<double>& frequencies, double amplitude, double seconds, unsigned rate) {
    Recording result;
    result.rate = rate;
    result.channels = 2;
    const std::size_t frames = std::size_t(seconds * rate);
    result.samples.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t k = 0; k < frequencies.size(); ++k)
            sum += amplitude * std::sin(2 * std::numbers::pi * frequencies[k] * double(f) / rate + 2.4 * double(k * k));
        result.samples[2 * f] = result.samples[2 * f + 1] = float(sum);
    }
    return result;
}

std::vector<float> Recording::channel(unsigned index) const {
    std::vector<float> result;
    for (std::size_t f = 0; f < frames(); ++f) result.push_back(samples[f * channels + index]);
    return result;
}

double amplitudeAt(const std::vector<float>& signal, double rate, double frequency) {
    const std::size_t n = signal.size();
    if (n < 2) return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double previous = 0.0, beforePrevious = 0.0, windowSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
        windowSum += window;
        const double current = window * signal[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

std::vector<float> steadyPart(const std::vector<float>& signal, float threshold) {
    const std::size_t first = onset(signal, threshold);
    if (first == signal.size()) return {};
    std::size_t last = signal.size() - 1;
    while (last > first && std::fabs(signal[last]) <= threshold) --last;
    const std::size_t quarter = (last - first) / 4;
    return {signal.begin() + std::ptrdiff_t(first + quarter), signal.begin() + std::ptrdiff_t(last - quarter)};
}

std::size_t onset(const std::vector<float>& signal, float threshold) {
    std::size_t i = 0;
    while (i < signal.size() && std::fabs(signal[i]) <= threshold) ++i;
    return i;
}

Recording ToneSequence::at(unsigned rate) const {
    Recording tones;
    tones.rate = rate;
    tones.channels = 2;
    for (const double f : frequencies) {
        const Recording tone = Recording::tones({f}, amplitude, toneSeconds, rate);
        tones.samples.insert(tones.samples.end(), tone.samples.begin(), tone.samples.end());
        tones.samples.resize(tones.samples.size() + std::size_t(gapSeconds * rate) * 2, 0.0f);
    }
    return tones;
}

std::vector<double> ToneSequence::levelsDB(const Recording& recording) const {
    const auto left = recording.channel(0);
    const std::size_t first = onset(left, 1e-4f);
    const auto stride = std::size_t((toneSeconds + gapSeconds) * recording.rate);
    if (first + stride * frequencies.size() > left.size()) return {};
    std::vector<double> levels;
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        // The RMS over whole periods: unbiased by a part of one, and blind to a resampler's drift.
        const std::size_t from = first + k * stride + std::size_t(0.3 * recording.rate);
        const std::size_t room = std::size_t((toneSeconds - 0.5) * recording.rate);
        const double periods = std::floor(double(room) * frequencies[k] / recording.rate);
        const std::size_t length = periods >= 1 ? std::size_t(std::lround(periods * recording.rate / frequencies[k])) : room;
        double sum = 0;
        for (std::size_t i = from; i < from + length; ++i) sum += double(left[i]) * left[i];
        levels.push_back(20 * std::log10(std::sqrt(2 * sum / double(length)) / amplitude));
    }
    return levels;
}

} // namespace tolvo::test
