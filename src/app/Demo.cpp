// Stand-in for the application until it exists: runs generated stereo tones through the equalizer
// with two presets and prints, for every band centre, the gain measured at the output beside the
// gain the design promises.
#include "dsp/BiquadEQ.h"
#include "dsp/EQConfig.h"
#include "dsp/EQPresets.h"
#include "runtime/Denormals.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr float kAmplitude = 0.05f;

// |H(f)| of one cookbook peaking section with this equalizer's fixed alpha.
double peakingMagnitude(double f, const tolvo::EQBand& band) {
    if (band.gain == 0) return 1;
    const double A = std::pow(10.0, band.gain / 40);
    const double w0 = 2 * std::numbers::pi * std::min(band.frequency, 0.45 * kRate) / kRate;
    const double alpha = std::sin(w0) / 2.8;
    const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * f / kRate);
    return std::abs(((1 + alpha * A) - 2 * std::cos(w0) * z + (1 - alpha * A) * z * z) /
                    ((1 + alpha / A) - 2 * std::cos(w0) * z + (1 - alpha / A) * z * z));
}

double dB(double ratio) { return 20 * std::log10(ratio); }

// Three seconds of a sine (left) and cosine (right) at `f`; the RMS ratio of the last second.
void measure(tolvo::BiquadEQ& eq, double f, double gains[2]) {
    const std::int64_t frames = 3 * 48000, settle = 2 * 48000;
    std::vector<float> samples(2 * frames), input;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double phase = 2 * std::numbers::pi * f * double(i) / kRate;
        samples[2 * i] = kAmplitude * float(std::sin(phase));
        samples[2 * i + 1] = kAmplitude * float(std::cos(phase));
    }
    input = samples;
    eq.reset();
    for (std::int64_t i = 0; i < frames; i += 512) eq.processInterleaved(&samples[2 * i], std::min<std::int64_t>(512, frames - i), 2);
    for (int c = 0; c < 2; ++c) {
        double in = 0, out = 0;
        for (std::int64_t i = settle; i < frames; ++i) {
            in += double(input[2 * i + c]) * input[2 * i + c];
            out += double(samples[2 * i + c]) * samples[2 * i + c];
        }
        gains[c] = dB(std::sqrt(out / in));
    }
}

} // namespace

int main() {
    tolvo::flushDenormals();
    for (const char* name : {"Rock", "Vocal"}) {
        tolvo::EQConfig config = tolvo::EQConfig::defaultConfig();
        for (const auto& preset : tolvo::EQPresets::all()) {
            if (preset.name == name) preset.applyTo(config);
        }
        tolvo::BiquadEQ eq(static_cast<std::int64_t>(config.bands.size()), 2);
        eq.reset();
        eq.update(config.bands, config.outputGain, kRate);

        std::printf("\npreset \"%s\" at %.0f Hz: output gain %+.2f dB, makeup gain %+.2f dB\n", name, kRate,
                    config.outputGain, dB(eq.makeupGain()));
        std::printf("  %-9s %8s %10s %10s %10s %10s\n", "band", "centre", "band gain", "designed", "left", "right");
        for (const auto& band : config.bands) {
            double designed = eq.makeupGain() * eq.outputGain();
            for (const auto& section : config.bands) designed *= peakingMagnitude(band.frequency, section);
            double measured[2];
            measure(eq, band.frequency, measured);
            std::printf("  %-9s %5.0f Hz %+7.2f dB %+7.2f dB %+7.2f dB %+7.2f dB\n", band.label.c_str(), band.frequency,
                        band.gain, dB(designed), measured[0], measured[1]);
        }
    }
    std::printf("\nFor each band centre a stereo tone (sine left, cosine right, amplitude %.2f) ran for 3 s in blocks\n"
                "of 512 frames through the five peaking sections, makeup gain, output gain and limiter; \"left\" and\n"
                "\"right\" are the output/input RMS ratio over the last second, \"designed\" is the product of the\n"
                "five cookbook responses at that frequency with makeup and output gain. No audio device is used.\n",
                double(kAmplitude));
    return 0;
}
