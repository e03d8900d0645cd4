#include "dsp/BiquadEQ.h"
#include "dsp/CorrectionProfile.h"
#include "dsp/EQConfig.h"
#include "dsp/ParametricEQText.h"

#include "AllocationCounter.h"
#include "EqualizerResponse.h"
#include "PlainEQReference.h"
#include "PublishedProfile.h"
#include "StepMeasure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

using namespace tolvo;
using Type = CorrectionFilter::Type;

namespace {

using test::kPublishedProfile;

CorrectionProfile profileOf(const char* text) {
    const ParametricEQText::Parsed parsed = ParametricEQText::parse(text);
    return CorrectionProfile{"Test", parsed.preamp, parsed.filters, true};
}

std::string refusal(const std::string& text) {
    try {
        ParametricEQText::parse(text);
    } catch (const ParametricEQText::Refused& refused) {
        return refused.what();
    }
    return "";
}

// The analog prototype the cookbook maps through the bilinear transform, prewarped at the centre:
// H(s) at s = j tan(pi f / rate) / tan(pi f0 / rate).
double prototypeDB(Type type, double f, double f0, double gain, double q, double rate) {
    const std::complex<double> s(0, std::tan(std::numbers::pi * f / rate) / std::tan(std::numbers::pi * f0 / rate));
    const double A = std::pow(10.0, gain / 40), r = std::sqrt(A);
    std::complex<double> h;
    switch (type) {
    case Type::peaking: h = (s * s + s * (A / q) + 1.0) / (s * s + s / (A * q) + 1.0); break;
    case Type::lowShelfQ:
    case Type::lowShelf: h = A * (s * s + (r / q) * s + A) / (A * s * s + (r / q) * s + 1.0); break;
    case Type::highShelfQ:
    case Type::highShelf: h = A * (A * s * s + (r / q) * s + 1.0) / (s * s + (r / q) * s + A); break;
    case Type::lowPass:
    case Type::lowPassQ: h = 1.0 / (s * s + s / q + 1.0); break;
    case Type::highPass:
    case Type::highPassQ: h = s * s / (s * s + s / q + 1.0); break;
    case Type::notch: h = (s * s + 1.0) / (s * s + s / q + 1.0); break;
    }
    return 20 * std::log10(std::abs(h));
}

double designedDB(const CorrectionFilter& filter, double f, double rate) {
    return 20 * std::log10(std::abs(responseAt(filter.design(rate), f, rate)));
}

// The steady-state gain in dB of a sine at `frequency` through `eq`, on the left channel.
double measuredDB(BiquadEQ& eq, double frequency, double rate) {
    const auto settle = static_cast<std::int64_t>(rate), measured = static_cast<std::int64_t>(rate / 2);
    const float amplitude = 0.01f;
    std::vector<float> samples(2 * (settle + measured));
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        samples[2 * i] = samples[2 * i + 1] =
            amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    }
    eq.reset();
    const auto frames = static_cast<std::int64_t>(samples.size() / 2);
    for (std::int64_t i = 0; i < frames; i += 480) eq.processInterleaved(&samples[2 * i], std::min<std::int64_t>(480, frames - i), 2);
    double power = 0, reference = 0;
    for (std::int64_t i = settle; i < frames; ++i) {
        power += double(samples[2 * i]) * samples[2 * i];
        const double x = amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
        reference += x * x;
    }
    return 10 * std::log10(power / reference);
}

} // namespace

TEST(ParametricEQText, ReadsTheFormsRealFilesHold) {
    struct Case {
        const char* name;
        std::string text;
        double preamp;
        std::vector<CorrectionFilter> filters;
        std::vector<std::string> ignored;
    };
    const CorrectionFilter pk{Type::peaking, true, 137, -4.3, 0.21};
    const Case cases[] = {
        {"plain", "Preamp: -5.8 dB\nFilter 1: ON PK Fc 137 Hz Gain -4.3 dB Q 0.21\n", -5.8, {pk}, {}},
        {"no number, no units, no newline", "Filter: ON PK Fc 137 Gain -4.3 Q 0.21", 0, {pk}, {}},
        {"any number, joined number", "Filter 99: ON PK Fc 137 Hz Gain -4.3 dB Q 0.21\nFilter7: ON PEQ Fc 137 Hz Gain -4.3 dB Q 0.21", 0, {pk, pk}, {}},
        {"comma decimals, CRLF, BOM", "\xEF\xBB\xBFPreamp: -5,8 dB\r\nFilter 1: ON PK Fc 137 Hz Gain -4,3 dB Q 0,21\r\n", -5.8, {pk}, {}},
        {"preamps add up", "Preamp: -3 dB\nPreamp: -2.5 dB\nFilter 1: ON PK Fc 137 Hz Gain -4.3 dB Q 0.21", -5.5, {pk}, {}},
        {"other commands and comments",
         "# AutoEq\nDevice: Speakers\nChannel: L R\nInclude: other.txt\nDevice: all\nFilter 1: ON PK Fc 137 Hz Gain -4.3 dB Q 0.21 # cut\n",
         0, {pk}, {"Device", "Channel", "Include"}},
        {"OFF kept, not counted",
         "Preamp: -1 dB\nFilter 1: OFF PK Fc 137 Hz Gain -4.3 dB Q 0.21",
         -1, {CorrectionFilter{Type::peaking, false, 137, -4.3, 0.21}}, {}},
        {"every type",
         "Filter: ON LSC Fc 105 Hz Gain 5 dB Q 0.7\nFilter: ON HSC Fc 10000 Hz Gain -2 dB\nFilter: ON LS Fc 80 Hz Gain 4 dB\n"
         "Filter: ON HS Fc 9000 Hz Gain 3 dB Q 0.9\nFilter: ON LP Fc 18000 Hz\nFilter: ON HP Fc 20 Hz\n"
         "Filter: ON LPQ Fc 16000 Hz Q 1.2\nFilter: ON HPQ Fc 25 Hz Q 0.5\nFilter: ON NO Fc 50 Hz Q 10\n",
         0,
         {{Type::lowShelfQ, true, 105, 5, 0.7}, {Type::highShelfQ, true, 10000, -2, std::nullopt},
          {Type::lowShelf, true, 80, 4, std::nullopt}, {Type::highShelf, true, 9000, 3, 0.9},
          {Type::lowPass, true, 18000, 0, std::nullopt}, {Type::highPass, true, 20, 0, std::nullopt},
          {Type::lowPassQ, true, 16000, 0, 1.2}, {Type::highPassQ, true, 25, 0, 0.5}, {Type::notch, true, 50, 0, 10}},
         {}},
        {"range limits are inside",
         "Preamp: -60 dB\nFilter: ON PK Fc 10 Hz Gain 30 dB Q 0.05\nFilter: ON PK Fc 24000 Hz Gain -30 dB Q 30", -60,
         {{Type::peaking, true, 10, 30, 0.05}, {Type::peaking, true, 24000, -30, 30}}, {}},
        {"a preamp alone", "Preamp: -3 dB", -3, {}, {}},
        {"units joined to the numbers", "Preamp: -5.8dB\nFilter: ON PK Fc 137Hz Gain -4.3dB Q 0.21", -5.8, {pk}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParametricEQText::Parsed parsed = ParametricEQText::parse(c.text);
        EXPECT_DOUBLE_EQ(parsed.preamp, c.preamp);
        EXPECT_EQ(parsed.filters, c.filters);
        EXPECT_EQ(parsed.ignoredCommands, c.ignored);
    }
}

TEST(ParametricEQText, RefusesTheWholeTextNamingTheLine) {
    std::string tooMany;
    for (int i = 0; i < 33; ++i) tooMany += "Filter: ON PK Fc 100 Hz Gain 1 dB Q 1\n";
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"GraphicEQ: 20 -1.2; 21 -1.3", "line 1 (\"GraphicEQ: 20 -1.2; 21 -1.3\"): a GraphicEQ profile can't be imported; import the ParametricEQ.txt of the same headphones instead"},
        {"Preamp: -3 dB\nFilter 2: ON BP Fc 100 Hz Q 1", "line 2 (\"Filter 2: ON BP Fc 100 Hz Q 1\"): BP is not a filter type"},
        {"Filter 1: PK Fc 100 Hz Gain 1 dB Q 1", "line 1 (\"Filter 1: PK Fc 100 Hz Gain 1 dB Q 1\"): a filter starts with ON or OFF"},
        {"Filter 1: ON PK Fc 100 Hz Gain 1 dB", "): the filter has no Q"},
        {"Filter 1: ON PK Gain 1 dB Q 1", "): the filter has no Fc"},
        {"Filter 1: ON LSC Fc 100 Hz Q 1", "): the filter has no Gain"},
        {"Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1 BW 2", "): expected Fc, Gain and Q, each followed by a number"},
        {"Filter 1: ON PK Fc 1OO Hz Gain 1 dB Q 1", "): expected Fc, Gain and Q"},
        {"Filter 1: ON PK Fc 100 Hz Fc 200 Hz Gain 1 dB Q 1", "): expected Fc, Gain and Q"},
        {"Filter A: ON PK Fc 100 Hz Gain 1 dB Q 1", "): expected \"Filter N:\" or \"Filter:\""},
        {"Filter 1: ON", "): the filter has no type"},
        {tooMany, "line 33 (\"Filter: ON PK Fc 100 Hz Gain 1 dB Q 1\"): more than 32 filters are ON"},
        {"Filter: ON PK Fc 9.9 Hz Gain 1 dB Q 1", "): Fc 9.9 Hz is outside 10 Hz to 24 kHz"},
        {"Filter: ON PK Fc 24001 Hz Gain 1 dB Q 1", "): Fc 24001 Hz is outside 10 Hz to 24 kHz"},
        {"Filter: ON PK Fc 100 Hz Gain 30.5 dB Q 1", "): Gain 30.5 dB is outside -30 to +30 dB"},
        {"Filter: OFF PK Fc 100 Hz Gain -31 dB Q 1", "): Gain -31 dB is outside -30 to +30 dB"},
        {"Filter: ON PK Fc 100 Hz Gain 1 dB Q 0.04", "): Q 0.04 is outside 0.05 to 30"},
        {"Filter: ON NO Fc 100 Hz Q 31", "): Q 31 is outside 0.05 to 30"},
        {"Preamp: -61 dB", "line 1 (\"Preamp: -61 dB\"): the preamp is outside -60 to +30 dB"},
        {"Preamp: 20 dB\nPreamp: 11 dB", "line 2 (\"Preamp: 11 dB\"): the preamp is outside -60 to +30 dB"},
        {"Preamp: loud", "): expected a number of dB"},
        {"Preamp: -3 Hz", "): expected a number of dB"},
        {"Filter: ON PK Fc 137dB Gain 1 dB Q 1", "): expected Fc, Gain and Q"},
        {"Filter 1 ON PK Fc 100 Hz Gain 1 dB Q 1", "): not a command"},
        {"", "nothing to apply"},
        {"# only a comment\nDevice: all\nFilter: OFF PK Fc 100 Hz Gain 1 dB Q 1\nPreamp: 0 dB", "nothing to apply"},
        {"Preamp: -3 dB\n\xC3\x28", "the file is not UTF-8 text"},
        {"Preamp: -3 dB \xC0\xAF", "the file is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        const std::string message = refusal(c.text);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.text << "\n→ " << message;
    }
    // 32 applied and any number off are fine.
    std::string fine = tooMany.substr(tooMany.find('\n') + 1) + "Filter: OFF PK Fc 100 Hz Gain 1 dB Q 1\n";
    EXPECT_EQ(refusal(fine), "");
}

TEST(ParametricEQText, WrittenTextReadsBackAsTheSameValues) {
    const ParametricEQText::Parsed parsed = ParametricEQText::parse(
        std::string(kPublishedProfile) + "Filter: OFF HS Fc 9000 Hz Gain 3 dB\nFilter: ON LP Fc 18000 Hz\nFilter: ON NO Fc 50 Hz Q 10\n");
    const ParametricEQText::Parsed again = ParametricEQText::parse(ParametricEQText::write(parsed.preamp, parsed.filters));
    EXPECT_EQ(again.preamp, parsed.preamp);
    EXPECT_EQ(again.filters, parsed.filters);
}

// Each design against the analog prototype it comes from, at three rates and across the band.
TEST(CorrectionFilter, EachTypeFollowsItsCookbookFormula) {
    const struct {
        CorrectionFilter filter;
        double q; // what the prototype uses
        double centre;
    } cases[] = {
        {{Type::peaking, true, 1000, 6, 1.4}, 1.4, 1000},
        {{Type::peaking, true, 40, -9, 0.3}, 0.3, 40},
        {{Type::lowShelfQ, true, 105, 5.5, 0.7}, 0.7, 105},
        {{Type::highShelfQ, true, 10000, -4, std::nullopt}, 0.7071, 10000},
        // Slope 0.9: 1/Q = sqrt((A + 1/A)(1/S - 1) + 2).
        {{Type::lowShelf, true, 80, 6, std::nullopt}, 1 / std::sqrt((std::pow(10, 6.0 / 40) + std::pow(10, -6.0 / 40)) * (1 / 0.9 - 1) + 2), 80 * std::pow(10, 6.0 / 40)},
        {{Type::highShelf, true, 6000, -8, 0.8}, 0.8, 6000 / std::pow(10, 8.0 / 40)},
        {{Type::lowPass, true, 12000, 0, std::nullopt}, 0.7071, 12000},
        {{Type::highPass, true, 30, 0, std::nullopt}, 0.7071, 30},
        {{Type::lowPassQ, true, 8000, 0, 2}, 2, 8000},
        {{Type::highPassQ, true, 60, 0, 0.5}, 0.5, 60},
        {{Type::notch, true, 50, 0, 10}, 10, 50},
    };
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (const auto& c : cases) {
            for (double f = 20; f <= 20000; f *= 1.07) {
                const double expected = prototypeDB(c.filter.type, f, c.centre, c.filter.gain, c.q, rate);
                if (expected < -60) continue; // deep in a stop band or a notch, where dB say nothing
                EXPECT_NEAR(designedDB(c.filter, f, rate), expected, 1e-6)
                    << CorrectionFilter::code(c.filter.type) << " at " << f << " Hz, " << rate << " Hz";
            }
        }
    }
}

// A corner shelf has its plateau edge at the given frequency, so it reaches further into the pass
// side than the midpoint shelf of the same numbers would.
TEST(CorrectionFilter, CornerShelvesAreNotMidpointShelves) {
    const CorrectionFilter corner{Type::lowShelf, true, 100, 12, std::nullopt};
    const CorrectionFilter midpoint{Type::lowShelfQ, true, 100, 12, 0.7071};
    EXPECT_NEAR(designedDB(corner, 20, 48000), 12, 0.5);
    EXPECT_GT(designedDB(corner, 100, 48000), designedDB(midpoint, 100, 48000) + 2);
    EXPECT_NEAR(designedDB(midpoint, 100, 48000), 6, 0.01);
}

TEST(CorrectionFilter, FrequenciesAreHeldBelowTheRatesLimit) {
    const CorrectionFilter high{Type::peaking, true, 24000, 6, 1};
    const CorrectionFilter held{Type::peaking, true, 0.49 * 44100, 6, 1};
    const auto a = high.design(44100), b = held.design(44100);
    EXPECT_EQ(a.b0, b.b0);
    EXPECT_EQ(a.a1, b.a1);
    EXPECT_TRUE(std::isfinite(designedDB(high, 20000, 44100)));
}

TEST(CorrectionProfile, TakesItsNameFromTheFileName) {
    EXPECT_EQ(CorrectionProfile::nameFromFileName("AKG K701 ParametricEQ.txt"), "AKG K701");
    EXPECT_EQ(CorrectionProfile::nameFromFileName("config.txt"), "config");
    EXPECT_EQ(CorrectionProfile::nameFromFileName("Studio.monitors.eq"), "Studio.monitors");
    EXPECT_EQ(CorrectionProfile::nameFromFileName("ParametricEQ.txt"), "ParametricEQ");
    EXPECT_EQ(CorrectionProfile::nameFromFileName(".hidden"), ".hidden");
    EXPECT_EQ(CorrectionProfile::nameFromFileName("Two\nLines\t ParametricEQ.txt"), "Two Lines ");
}

// The preamp, the correction and the bands, heard through the equalizer, are the profile's formula
// plus the bands' at every rate the same instance is redesigned for; switched off, the bands alone.
TEST(BiquadEQCorrection, HeardResponseIsTheProfilePlusTheBandsAtEveryRate) {
    const CorrectionProfile profile = test::publishedProfile();
    // The Vocal curve: with it, float sections missed the formula by 0.07 dB at 20 Hz at 96 kHz.
    const std::vector<EQBand> bands = test::bandsWithGains({-2, -1, 3, 4, 1});
    BiquadEQ eq(5, 2);
    eq.setCorrection(profile);
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        eq.update(bands, -1, rate);
        for (const double f : {20.0, 23.0, 40.0, 63.0, 105.0, 170.0, 1000.0, 1490.0, 5200.0, 10000.0, 16000.0, 20000.0}) {
            const double expected = profile.responseDB(f, rate) + test::expectedGainDB(f, bands, -1, rate);
            EXPECT_NEAR(measuredDB(eq, f, rate), expected, 0.05) << f << " Hz at " << rate << " Hz";
        }
    }
    CorrectionProfile off = profile;
    off.enabled = false;
    eq.setCorrection(off);
    eq.update(bands, -1, 48000);
    for (std::int64_t k = 0; k < BiquadEQ::correctionCapacity; ++k) EXPECT_TRUE(BiquadEQ::isIdentity(eq.correctionSection(eq.activeBank(), k)));
    EXPECT_EQ(eq.preampGain(eq.activeBank()), 1.0f);
    EXPECT_NEAR(measuredDB(eq, 1000, 48000), test::expectedGainDB(1000, bands, -1, 48000), 0.02);
}

TEST(BiquadEQCorrection, OffFiltersAreLeftOutAndThePreampIsSwitchedWithTheBank) {
    CorrectionProfile profile = profileOf("Preamp: -6 dB\nFilter: OFF PK Fc 1000 Hz Gain 12 dB Q 1\nFilter: ON PK Fc 100 Hz Gain 3 dB Q 1");
    BiquadEQ eq(5, 2);
    eq.setCorrection(profile);
    eq.update(test::bandsWithGains({0, 0, 0, 0, 0}), 0, 48000);
    const std::int64_t bank = eq.activeBank();
    EXPECT_FALSE(BiquadEQ::isIdentity(eq.correctionSection(bank, 0)));
    EXPECT_TRUE(BiquadEQ::isIdentity(eq.correctionSection(bank, 1)));
    EXPECT_FLOAT_EQ(eq.preampGain(bank), static_cast<float>(std::pow(10, -6.0 / 20)));
    EXPECT_EQ(eq.preampGain(1 - bank), 1.0f); // the bank before the correction keeps its own
    EXPECT_NEAR(measuredDB(eq, 1000, 48000), profile.responseDB(1000, 48000), 0.02);
}

// The fast kernels run the correction's sections before the bands' with the plain loop's float
// operations, in groups when there are more sections than one group holds.
TEST(BiquadEQCorrection, KernelsWithACorrectionMatchThePlainAlgorithm) {
    const CorrectionProfile profile = test::publishedProfile();
    for (const std::int64_t channels : {1, 2, 3}) {
        for (const bool planar : {false, true}) {
            if (planar && channels == 3) continue;
            BiquadEQ eq(5, channels);
            eq.setCorrection(profile);
            eq.update(test::bandsWithGains({6, -3, 0, 2, -4}), -1, 48000);
            test::PlainEQReference plain(5, channels);
            plain.load(eq);
            std::vector<float> input(static_cast<std::size_t>(2 * 1024 * std::max<std::int64_t>(channels, 2)));
            for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * std::sin(0.37f * static_cast<float>(i));
            for (int round = 0; round < 3; ++round) {
                std::vector<float> fast = input, reference = input;
                if (planar) {
                    eq.processPlanar(fast.data(), fast.data() + 1024, 1024);
                    plain.processPlanar(reference.data(), reference.data() + 1024, 1024);
                } else {
                    eq.processInterleaved(fast.data(), 1024, channels);
                    plain.process(reference.data(), 1024, channels);
                }
                ASSERT_EQ(fast, reference) << channels << " channels, " << (planar ? "planar" : "interleaved") << ", round " << round;
            }
        }
    }
}

// A correction reaches the audio thread whole with its bank: a block never mixes one correction's
// preamp or filters with another's, while the control thread switches among them as fast as it can.
TEST(BiquadEQCorrection, EveryBlockUsesOneWholeCorrection) {
    using Type = CorrectionFilter::Type;
    const std::vector<std::optional<CorrectionProfile>> corrections = {
        std::nullopt,
        CorrectionProfile{"a", -6, {{Type::peaking, true, 1000, 6, 1}, {Type::lowShelfQ, true, 100, 4, 0.7}}, true},
        CorrectionProfile{"b", -2, {{Type::highShelfQ, true, 8000, -5, 0.7}}, true},
        CorrectionProfile{"c", -9, {{Type::peaking, true, 300, 9, 2}, {Type::peaking, true, 3000, -4, 3}, {Type::notch, true, 60, 0, 5}}, true},
    };
    const std::vector<EQBand> bands = test::bandsWithGains({3, 0, -3, 0, 0});
    const std::int64_t frames = 1024;
    std::vector<float> input(2 * frames);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.05f * std::sin(0.11f * static_cast<float>(i));
    input[0] = input[1] = 0.5f;
    const auto run = [&](BiquadEQ& eq, std::vector<float>& block) {
        block = input;
        eq.reset();
        eq.processInterleaved(block.data(), frames, 2);
    };
    std::vector<std::vector<float>> expected(corrections.size());
    for (std::size_t k = 0; k < corrections.size(); ++k) {
        BiquadEQ offline(5, 2);
        offline.setCorrection(corrections[k]);
        offline.update(bands, 0, 48000);
        run(offline, expected[k]);
    }

    BiquadEQ eq(5, 2);
    eq.update(bands, 0, 48000);
    std::atomic<bool> done{false};
    std::atomic<int> updates{0};
    std::thread control([&] {
        for (std::size_t k = 1; !done.load(std::memory_order_relaxed); k = (k + 1) % corrections.size()) {
            eq.setCorrection(corrections[k]);
            eq.update(bands, 0, 48000);
            updates.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int torn = 0;
    std::vector<int> seen(corrections.size(), 0);
    std::vector<float> block;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto kindsSeen = [&] { return std::count_if(seen.begin(), seen.end(), [](int s) { return s > 0; }); };
    // A loaded machine may run all the updates while this thread is descheduled: go on until the
    // blocks have met more than one correction, not only until enough updates were made.
    for (int n = 0; (n < 3000 || updates.load(std::memory_order_relaxed) < 1000 || kindsSeen() < 2) &&
                    std::chrono::steady_clock::now() < deadline;
         ++n) {
        run(eq, block);
        const auto match = std::find(expected.begin(), expected.end(), block);
        if (match == expected.end()) ++torn;
        else ++seen[static_cast<std::size_t>(match - expected.begin())];
    }
    done = true;
    control.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GE(kindsSeen(), 2);
}

// Switching a correction on, to another and off is not heard as a click: the sections cross-fade
// and the preamp glides. Measured as the issue on smoothing measures the bands' changes: the
// largest step around the change against the tone's own.
TEST(BiquadEQCorrection, SwitchingACorrectionIsClickFree) {
    using Type = CorrectionFilter::Type;
    const CorrectionProfile other{"Other", -3, {{Type::lowShelfQ, true, 60, 3, 0.7}, {Type::peaking, true, 900, -6, 1.5}}, true};
    const std::vector<EQBand> flat = test::bandsWithGains({0, 0, 0, 0, 0});
    constexpr std::int64_t block = 480;
    struct Change {
        std::int64_t at; // block
        std::optional<CorrectionProfile> correction;
        const char* name;
    };
    const Change changes[] = {{100, test::publishedProfile(), "on"}, {160, other, "to another"}, {220, std::nullopt, "off"}};
    for (const double f : {40.0, 1000.0}) {
        BiquadEQ eq(5, 2);
        eq.update(flat, 0, 48000);
        std::vector<float> out;
        for (std::int64_t n = 0; n < 280; ++n) {
            for (const Change& change : changes) {
                if (n != change.at) continue;
                eq.setCorrection(change.correction);
                eq.update(flat, 0, 48000);
            }
            std::vector<float> samples(2 * block);
            for (std::int64_t i = 0; i < block; ++i)
                samples[2 * i] = samples[2 * i + 1] =
                    0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * f * static_cast<double>(n * block + i) / 48000));
            eq.processInterleaved(samples.data(), block, 2);
            for (std::int64_t i = 0; i < block; ++i) out.push_back(samples[2 * i]);
        }
        for (const Change& change : changes)
            EXPECT_LE(test::clickRatio(out, std::size_t(change.at * block), 480, 2400, 4800), 1.25) << change.name << " at " << f << " Hz";
    }
}
