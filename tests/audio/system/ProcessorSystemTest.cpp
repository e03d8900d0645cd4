#include "audio/BufferedEQProcessor.h"
#include "audio/SystemEQProcessor.h"
#include "audio/hal/AudioHardware.h"
#include "audio/pipewire/PipeWireBackend.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireFilter.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "dsp/EQConfig.h"
#include "runtime/DeterministicMainLoop.h"

#include "audio/pipewire/PipeWireTestGraph.h"
#include "EqualizerResponse.h"
#include "SoundServerTest.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

namespace {

// The five band centres and the points between them (and one above the last).
const std::vector<double> kProbeFrequencies{30, 60, 125, 250, 500, 1000, 2000, 4000, 8000, 12000};
constexpr double kToneAmplitude = 0.1;
constexpr double kToneSeconds = 1.2;
constexpr double kGapSeconds = 0.3; // shorter than the silence that closes the gate

// Notes the wall-clock time at which a node's output first carries sound, from a filter linked
// behind it: the callback's time plus the frame's offset within the cycle.
struct OnsetClock {
    std::atomic<std::int64_t> nanos{0};

    PipeWireFilter::Process process() {
        return [this](const float* input, float*, uint32_t frames, uint64_t, uint32_t) {
            if (nanos != 0) return;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            for (uint32_t f = 0; f < frames; ++f) {
                if (std::fabs(input[2 * f]) > 1e-3f) {
                    nanos = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec + std::int64_t(f) * 1'000'000'000 / 48000;
                    return;
                }
            }
        };
    }
};

} // namespace

class ProcessorSystemTest : public SoundServerTest {
protected:
    void SetUp() override {
        if (const char* tmp = getenv("TMPDIR")) savedTmp = tmp;
        SoundServerTest::SetUp();
        std::filesystem::create_directories(scratch("tmp"));
        setenv("TMPDIR", scratch("tmp").c_str(), 1);
        unsetenv("TOLVO_IOBUF");
        unsetenv("TOLVO_TAP_ONLY_BUNDLE_ID");
        backend = std::make_shared<PipeWireBackend>();
        hal::install(backend);
        observer = std::make_unique<PipeWireConnection>("tolvo-test-observer");
        registry = std::make_unique<PipeWireRegistry>(*observer);
        speakers = registry->nodeNamed("speakers")->id;
    }
    void TearDown() override {
        hal::install(nullptr);
        backend.reset();
        registry.reset();
        observer.reset();
        unsetenv("TOLVO_TAP_ONLY_BUNDLE_ID");
        SoundServerTest::TearDown();
        if (savedTmp) setenv("TMPDIR", savedTmp->c_str(), 1);
        else unsetenv("TMPDIR");
    }

    // Plays the probe tones one after another from another process and records what the speakers
    // play. One at a time, so a level is the tone's RMS: the buffered path's adaptive read rate
    // moves a tone's pitch a little, which a narrow filter would count as a loss of level.
    // Played and recorded at `rate`; the main loop runs meanwhile, at the pace of the wall clock.
    Recording playTonesAndRecord(const std::string& name, unsigned rate = 48000) {
        Recording tones;
        tones.rate = rate;
        tones.channels = 2;
        for (const double f : kProbeFrequencies) {
            const Recording tone = Recording::tones({f}, kToneAmplitude, kToneSeconds, rate);
            tones.samples.insert(tones.samples.end(), tone.samples.begin(), tone.samples.end());
            tones.samples.resize(tones.samples.size() + std::size_t(kGapSeconds * rate) * 2, 0.0f);
        }
        const auto file = scratch(name + ".wav");
        tones.write(file);
        auto recorder = record(scratch(name + "-speakers.wav"), "speakers", rate);
        runLoopFor(200ms);
        auto player = play(file);
        while (!player->waitFor(0ms)) runLoopFor(10ms);
        runLoopFor(300ms); // what a buffer still holds
        stopRecording(*recorder);
        return Recording::read(scratch(name + "-speakers.wav"));
    }

    // The gain of each probe tone, from the RMS of the middle of its stretch of the recording.
    // `interpolated`: the path reads through a linearly interpolating ring at a rate a little off 1,
    // which can lose up to cos(pi f / rate) at fractional read positions.
    void expectResponse(const Recording& recording, const std::vector<EQBand>& bands, double outputGainDB,
                        double rate, double tolerance = 0.3, bool interpolated = false) {
        const auto left = recording.channel(0);
        const std::size_t first = onset(left, 1e-4f);
        const auto stride = std::size_t((kToneSeconds + kGapSeconds) * recording.rate);
        ASSERT_LE(first + stride * kProbeFrequencies.size(), left.size()) << "the recording is short";
        for (std::size_t k = 0; k < kProbeFrequencies.size(); ++k) {
            const std::size_t from = first + k * stride + std::size_t(0.3 * recording.rate);
            const std::size_t to = first + k * stride + std::size_t((kToneSeconds - 0.2) * recording.rate);
            double sum = 0;
            for (std::size_t i = from; i < to; ++i) sum += double(left[i]) * left[i];
            const double amplitude = std::sqrt(2 * sum / double(to - from));
            const double f = kProbeFrequencies[k];
            const double measured = levelDB(amplitude, kToneAmplitude);
            const double expected = expectedGainDB(f, bands, outputGainDB, rate);
            const double interpolationLoss = interpolated ? -20 * std::log10(std::cos(std::numbers::pi * f / rate)) : 0;
            EXPECT_LE(measured, expected + tolerance) << "at " << f << " Hz";
            EXPECT_GE(measured, expected - interpolationLoss - tolerance) << "at " << f << " Hz";
        }
    }

    // Runs the main loop, its clock moving with the wall clock, for about `duration`.
    void runLoopFor(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
            loop.advance(5ms);
        }
    }

    // Runs the main loop until `done` holds or `timeout` passes.
    bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop.runPending();
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::optional<std::string> savedTmp;
    DeterministicMainLoop loop;
    std::shared_ptr<PipeWireBackend> backend;
    std::unique_ptr<PipeWireConnection> observer;
    std::unique_ptr<PipeWireRegistry> registry;
    uint32_t speakers = 0;
};

TEST_F(ProcessorSystemTest, TheSingleDevicePathHasTheComputedResponseAtTheCentresAndBetween) {
    const auto bands = bandsWithGains({6, -6, 4, -4, 3});
    SystemEQProcessor processor(5);
    processor.start(bands, -2);
    EXPECT_EQ(processor.sampleRate(), 48000.0);
    EXPECT_EQ(processor.outputDeviceName(), "Speakers");
    expectResponse(playTonesAndRecord("response"), bands, -2, 48000);
    processor.stop();
}

TEST_F(ProcessorSystemTest, BypassPassesTheInputAndSwitchingOffHandsTheStreamBackUntouched) {
    std::unique_ptr<ChildProcess> player;
    std::optional<PipeWireNode> stream;
    {
        SystemEQProcessor processor(5);
        processor.start(bandsWithGains({0, 0, 0, 0, 0}), 0);
        expectResponse(playTonesAndRecord("bypass"), bandsWithGains({0, 0, 0, 0, 0}), 0, 48000, 0.05);

        player = play(makeTone("long.wav", 700, 12, -12));
        stream = PipeWireTestGraph::waitForStreamOf(*registry, player->pid());
        ASSERT_TRUE(stream);
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(PipeWireTestGraph::linked(*registry, stream->id, speakers));
        processor.stop();
    }
    EXPECT_TRUE(registry->waitUntil([&] { return !PipeWireTestGraph::anyTolvoNodeOrLink(*registry); }, 2s)) << "a node or link of ours is left";
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, stream->id, speakers));

    auto recorder = record(scratch("after.wav"));
    std::this_thread::sleep_for(1500ms);
    stopRecording(*recorder);
    const auto after = Recording::read(scratch("after.wav"));
    const auto steady = steadyPart(after.channel(0));
    ASSERT_GT(steady.size(), 24000u);
    EXPECT_NEAR(levelDB(amplitudeAt(steady, 48000, 700), std::pow(10.0, -12.0 / 20)), 0.0, 0.1);
}

TEST_F(ProcessorSystemTest, AStreamStartedWhileOnIsEqualizedFromItsStart) {
    SystemEQProcessor processor(5);
    const auto bands = bandsWithGains({0, 0, 0, -12, 0});
    processor.start(bands, 0);
    auto recorder = record(scratch("late-speakers.wav"));
    std::this_thread::sleep_for(300ms);
    auto player = play(makeTone("late.wav", 2000, 2, -12));
    EXPECT_EQ(player->wait(), 0);
    stopRecording(*recorder);

    const auto left = Recording::read(scratch("late-speakers.wav")).channel(0);
    const std::size_t start = onset(left);
    ASSERT_LT(start + 9600, left.size()) << "nothing reached the speakers";
    const double equalized = std::pow(10.0, (-12 + expectedGainDB(2000, bands, 0, 48000)) / 20);
    // The tone's abrupt end rings through the filters; only its start is in question here.
    std::size_t end = left.size();
    while (end > start && std::fabs(left[end - 1]) <= 1e-3f) --end;
    float loudest = 0;
    std::size_t where = 0;
    for (std::size_t i = start + 4800; i + 4800 < end; ++i) {
        if (std::fabs(left[i]) > loudest) {
            loudest = std::fabs(left[i]);
            where = i;
        }
    }
    EXPECT_LT(levelDB(loudest, equalized), 0.5)
        << "the stream was heard unequalized more than 100 ms after its start (at " << (where - start) / 48 << " ms)";
    processor.stop();
}

TEST_F(ProcessorSystemTest, AForcedRateChangeAsksForARebuildThatRunsAtTheNewRate) {
    const auto bands = bandsWithGains({6, -6, 4, -4, 3});
    auto first = std::make_unique<SystemEQProcessor>(5);
    bool rebuild = false;
    first->onConfigurationChange = [&] { rebuild = true; };
    first->start(bands, 0);
    server().forceRate(44100);
    ASSERT_TRUE(runLoopUntil([&] { return rebuild; }, 3s)) << "no rebuild request after the rate change";
    first.reset();

    SystemEQProcessor second(5);
    second.start(bands, 0);
    EXPECT_EQ(second.sampleRate(), 44100.0);
    expectResponse(playTonesAndRecord("rate"), bands, 0, 44100);
}

TEST_F(ProcessorSystemTest, TheEqualizerFollowsTheRateTheGraphRunsAtWithNothingForced) {
    const auto bands = bandsWithGains({6, -6, 4, -4, 3});
    SystemEQProcessor processor(5);
    int followed = 0;
    processor.onSampleRateChange = [&] { ++followed; };
    processor.start(bands, 0);
    processor.startMainLoopWork();
    EXPECT_EQ(processor.sampleRate(), 48000.0);
    // Each player finds the graph idle, so the graph takes its rate.
    for (const unsigned rate : {44100U, 96000U}) {
        SCOPED_TRACE(rate);
        expectResponse(playTonesAndRecord("rate-" + std::to_string(rate), rate), bands, 0, rate);
        EXPECT_EQ(processor.sampleRate(), double(rate));
        runLoopFor(1s);
    }
    EXPECT_EQ(followed, 2);
    processor.stop();
}

TEST_F(ProcessorSystemTest, TheBufferedPathHasTheResponseAndTheLatencySetAndRunsWithoutUnderruns) {
    const auto bands = bandsWithGains({6, -6, 4, -4, 3});
    constexpr double latency = 125;
    BufferedEQProcessor processor(5, latency);
    processor.start(bands, -2);
    EXPECT_EQ(processor.sampleRate(), 48000.0);
    expectResponse(playTonesAndRecord("buffered"), bands, -2, 48000, 0.3, true);

    processor.ringSnapshot(); // the underrun count starts here
    auto steady = play(makeTone("steady.wav", 1000, 15, -12));
    EXPECT_EQ(steady->wait(), 0);
    const auto ring = processor.ringSnapshot();
    EXPECT_EQ(ring.underruns, 0) << "the ring ran dry or resynchronised while the tone played";
    processor.stop();

    // The delay from the tap's monitor to the speakers' monitor, on the wall clock, of a path
    // started afresh. Capture and playback run in two graph cycles of unrelated phase, which adds
    // up to one quantum to the ring's delay: a small quantum keeps that within the tolerance.
    ASSERT_EQ(ChildProcess::run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "128"}), 0);
    BufferedEQProcessor fresh(5, latency);
    fresh.start(bands, -2);
    std::this_thread::sleep_for(500ms);
    std::optional<PipeWireNode> tap;
    for (const PipeWireNode& node : registry->nodes())
        if (node.description == "TOLVO System Tap") tap = node;
    ASSERT_TRUE(tap);
    OnsetClock atTap, atSpeakers;
    const auto probe = [&](const std::string& name, uint32_t source, OnsetClock& clock) {
        PipeWireFilter::Options options;
        options.nodeName = options.description = name;
        options.sourceNode = source;
        return std::make_unique<PipeWireFilter>(*observer, *registry, options, clock.process());
    };
    auto tapProbe = probe("probe-tap", tap->id, atTap);
    auto speakersProbe = probe("probe-speakers", speakers, atSpeakers);
    std::this_thread::sleep_for(300ms);
    auto click = play(makeTone("click.wav", 1000, 0.5, -12, 0.5));
    ASSERT_TRUE(registry->waitUntil([&] { return atTap.nanos != 0 && atSpeakers.nanos != 0; }, 5s));
    const double delayMs = double(atSpeakers.nanos - atTap.nanos) / 1e6;
    RecordProperty("buffered_delay_ms", std::to_string(delayMs));
    EXPECT_NEAR(delayMs, latency, 5.0);
    EXPECT_EQ(click->wait(), 0);
    fresh.stop();
}

TEST_F(ProcessorSystemTest, TestModeTapsOnlyTheChosenApplication) {
    // The server names a client's binary after the executable file, so the chosen player is a copy.
    const auto chosenBinary = scratch("tolvo-chosen-player");
    std::filesystem::copy_file("/usr/bin/pw-cat", chosenBinary);
    ChildProcess chosen({chosenBinary.string(), "--playback", makeTone("chosen.wav", 2000, 10, -12).string()});
    auto other = play(makeTone("other.wav", 8000, 10, -12));
    const auto chosenStream = PipeWireTestGraph::waitForStreamOf(*registry, chosen.pid());
    const auto otherStream = PipeWireTestGraph::waitForStreamOf(*registry, other->pid());
    ASSERT_TRUE(chosenStream && otherStream);

    setenv("TOLVO_TAP_ONLY_BUNDLE_ID", "tolvo-chosen-player", 1);
    const auto bands = bandsWithGains({0, 0, 0, -12, -12});
    SystemEQProcessor processor(5);
    processor.start(bands, 0);
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, chosenStream->id, speakers, false));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(*registry, otherStream->id, speakers));

    auto recorder = record(scratch("mode.wav"));
    std::this_thread::sleep_for(3s);
    stopRecording(*recorder);
    const auto steady = steadyPart(Recording::read(scratch("mode.wav")).channel(0));
    ASSERT_GT(steady.size(), 48000u);
    const double input = std::pow(10.0, -12.0 / 20);
    EXPECT_NEAR(levelDB(amplitudeAt(steady, 48000, 2000), input), expectedGainDB(2000, bands, 0, 48000), 0.3);
    EXPECT_NEAR(levelDB(amplitudeAt(steady, 48000, 8000), input), 0.0, 0.1) << "the other application was tapped";
    processor.stop();
}
