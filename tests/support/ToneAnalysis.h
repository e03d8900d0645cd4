#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tolvo::test {

// A WAV file of 16-bit integer or 32-bit float samples, as pw-record and sox write them.
struct Recording {
    unsigned rate = 0;
    unsigned channels = 0;
    std::vector<float> samples; // interleaved

    // Throws std::runtime_error for a file it cannot read.
    static Recording read(const std::filesystem::path& path);
    // Writes 32-bit float samples; throws std::runtime_error when the file cannot be written.
    void write(const std::filesystem::path& path) const;
    // `seconds` of a sum of sines of equal `amplitude` on both channels, phases spread so the peaks
    // do not add up.
    static Recording tones(const std::vector<double>& frequencies, double amplitude, double seconds,
                           unsigned rate = 48000);

    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
    std::vector<float> channel(unsigned index) const;
};

// Amplitude (peak of the sine) at `frequency` in `signal`, by a Hann-windowed Goertzel filter.
double amplitudeAt(const std::vector<float>& signal, double rate, double frequency);

// The steady middle of the part of `signal` above `threshold`: a quarter of that part is dropped at
// each end, so fades and the player's start and stop do not count. Empty when nothing is above.
std::vector<float> steadyPart(const std::vector<float>& signal, float threshold = 1e-3f);

// Index of the first sample whose magnitude exceeds `threshold`, or the size when none does.
std::size_t onset(const std::vector<float>& signal, float threshold = 1e-3f);

// One tone of `amplitude` after another, each `toneSeconds` long and followed by `gapSeconds` of
// silence, at `rate`; and, from a recording of what played them, each tone's level in dB against
// `amplitude` (the RMS of whole periods of its steady middle, from its first channel). Empty when the recording is
// too short to hold them all.
struct ToneSequence {
    std::vector<double> frequencies;
    double amplitude = 0.1;
    double toneSeconds = 1.2;
    double gapSeconds = 0.3;

    Recording at(unsigned rate) const;
    std::vector<double> levelsDB(const Recording& recording) const;
};

} // namespace tolvo::test
