#include "audio/BufferedEQProcessor.h"

#include "AllocationCounter.h"
#include "ProcessorFixture.h"
#include "audio/AudioTapError.h"
#include "dsp/BiquadEQ.h"
#include "dsp/FadeRamp.h"
#include "dsp/StereoRingBuffer.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace tolvo::test {
namespace {

using namespace std::chrono_literals;
using Op = VirtualAudioSystem::Operation;

class BufferedEQProcessorTest : public ProcessorFixture {
protected:
    std::unique_ptr<BufferedEQProcessor> make(double latency = 125) {
        auto processor = std::make_unique<BufferedEQProcessor>(5, latency, recordingSleeper());
        processor->onConfigurationChange = [this] { ++rebuilds; };
        return processor;
    }
};

TEST_F(BufferedEQProcessorTest, ATonePlaysThroughTheRingEqualized) {
    constexpr int cycles = 100;
    system->recordSpeakers(speakers, cycles * kCycle);
    auto processor = make();
    processor->start(boostedBands(), 1.0);
    EXPECT_EQ(system->equalizerNodeCount(), 1u);
    const graph::EqualizerNodeId capture = system->equalizerNodeNamed("TOLVO Capture");
    ASSERT_NE(capture, graph::kNone);
    EXPECT_FALSE(system->equalizerNodeSpec(capture)->sink) << "a capture stream plays on no sink";
    advanceCycles(cycles);

    // Both clocks agree, and capture runs before render in each period, stamped with the same
    // time: replay that offline.
    StereoRingBuffer ring(48000, 6000, 8192);
    BiquadEQ eq(5, 2);
    eq.reset();
    eq.update(boostedBands(), 1.0, 48000);
    FadeRamp fade;
    fade.fadeIn(7200);
    std::vector<float> block(2 * kCycle), left(kCycle), right(kCycle), expected;
    for (int c = 0; c < cycles; ++c) {
        VirtualAudioSystem::tone(1000, 0.25F)(static_cast<std::int64_t>(c) * kCycle, 48000, kCycle, block.data());
        const auto now = static_cast<std::uint64_t>(c + 1) * kCycle * 1'000'000'000 / 48000;
        ring.write(block.data(), 2 * kCycle, now);
        ring.read(left.data(), right.data(), kCycle, now);
        eq.processPlanar(left.data(), right.data(), kCycle);
        fade.applyPlanar(left.data(), right.data(), kCycle);
        for (std::uint32_t i = 0; i < kCycle; ++i) {
            expected.push_back(left[i]);
            expected.push_back(right[i]);
        }
    }
    const std::vector<float> played = system->speakerSamples(speakers);
    ASSERT_EQ(played.size(), expected.size());
    for (std::size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], expected[i]) << "sample " << i;
    EXPECT_TRUE(std::all_of(played.begin(), played.begin() + 2 * 11 * kCycle, [](float s) { return s == 0.0F; }))
        << "silent until 6000 frames are buffered";
    EXPECT_TRUE(std::any_of(played.end() - 2 * kCycle, played.end(), [](float s) { return s != 0.0F; }));
    EXPECT_EQ(processor->timingSnapshot().callbacks, cycles);

    processor->stop();
    EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>{150ms});
    expectNothingLeft("after stop");
}

TEST_F(BufferedEQProcessorTest, AFadeOutBeforeTheStopLeavesTheStopNothingToWaitFor) {
    auto processor = make();
    EXPECT_EQ(processor->fadeOut(), 0ns) << "nothing plays yet";
    processor->start(boostedBands(), 0);
    EXPECT_EQ(processor->fadeOut(), 150ms);
    EXPECT_EQ(system->subscriberCount(), 0u);
    EXPECT_EQ(system->engineObserverCount(), 0u);
    EXPECT_EQ(processor->fadeOut(), 0ns) << "the fade has begun already";
    std::thread([&] { processor->stop(); }).join();
    EXPECT_TRUE(sleeps.empty());
    expectNothingLeft("after stop");
}

TEST_F(BufferedEQProcessorTest, TwoClocks100PpmApartForTenMinutes) {
    system->setClockDrift(speakers, 100); // the output consumes faster than the tap delivers
    auto processor = make();
    processor->start(EQConfig::defaultConfig().bands, 0);
    system->advance(2s); // priming and settling
    processor->ringSnapshot();
    std::int64_t lowest = 48000, highest = 0;
    for (int second = 0; second < 600; ++second) {
        system->advance(1s);
        const StereoRingBuffer::Snapshot snapshot = processor->ringSnapshot();
        ASSERT_EQ(snapshot.underruns, 0) << "underruns and resyncs at second " << second;
        if (second >= 60) {
            lowest = std::min(lowest, snapshot.buffered);
            highest = std::max(highest, snapshot.buffered);
        }
    }
    // The fill settles at the 6000-frame target, within a cycle or so of it.
    EXPECT_GT(lowest, 6000 - 2 * static_cast<std::int64_t>(kCycle));
    EXPECT_LT(highest, 6000 + 2 * static_cast<std::int64_t>(kCycle));
}

TEST_F(BufferedEQProcessorTest, AStalledCaptureGivesCountedUnderrunsAndSilence) {
    system->recordSpeakers(speakers, 400 * kCycle);
    auto processor = make();
    processor->start(EQConfig::defaultConfig().bands, 0);
    advanceCycles(100);
    processor->ringSnapshot();
    system->setStalled(system->equalizerNodeNamed("TOLVO Capture"), true);
    const std::size_t stalledAt = system->speakerSamples(speakers).size();
    advanceCycles(100);
    EXPECT_GE(processor->ringSnapshot().underruns, 1);
    const std::vector<float> played = system->speakerSamples(speakers);
    // The ring's 6000 frames drain in 12 cycles; after that nothing but silence.
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(stalledAt + 2 * 13 * kCycle), played.end(),
                            [](float s) { return s == 0.0F; }));
}

TEST_F(BufferedEQProcessorTest, EveryFailedStartGivesItsErrorAndLeavesNothingBehind) {
    struct Row {
        const char* what;
        std::function<void(VirtualAudioSystem&)> fault;
        AudioTapError expected;
    };
    const Row rows[] = {
        {"no default device", [](auto& s) { s.setDefaultOutputDevice(0); },
         AudioTapError::osStatus("No default output device", ENODEV)},
        {"default device unreadable", [](auto& s) { s.fail(VirtualAudioSystem::Operation::defaultSink, EIO); },
         AudioTapError::osStatus("No default output device", EIO)},
        // This path gives a refusal no permission meaning.
        {"the server refuses us", [](auto& s) { s.fail(VirtualAudioSystem::Operation::defaultSink, EACCES); },
         AudioTapError::osStatus("No default output device", EACCES)},
        {"translation", [](auto& s) { s.fail(VirtualAudioSystem::Operation::clientOfProcess, -20); },
         AudioTapError::osStatus("TranslatePIDToProcessObject", -20)},
        {"tap refused", [](auto& s) { s.fail(Op::createCaptureSink, EACCES); },
         AudioTapError::osStatus("AudioHardwareCreateProcessTap", EACCES)},
        {"tap failure", [](auto& s) { s.fail(Op::createCaptureSink, EIO); },
         AudioTapError::osStatus("AudioHardwareCreateProcessTap", EIO)},
        {"node", [](auto& s) { s.fail(Op::createEqualizerNode, ENOMEM); },
         AudioTapError::osStatus("AudioHardwareCreateAggregateDevice", ENOMEM)},
        {"process callback", [](auto& s) { s.fail(Op::setProcess, EINVAL); },
         AudioTapError::osStatus("AudioDeviceCreateIOProcIDWithBlock", EINVAL)},
        {"node start", [](auto& s) { s.fail(Op::start, ENODEV); },
         AudioTapError::osStatus("AudioDeviceStart", ENODEV)},
    };
    for (const Row& row : rows) {
        system->clearFailures();
        system->setDefaultOutputDevice(speakers);
        row.fault(*system);
        auto processor = make();
        try {
            processor->start(boostedBands(), 0);
            ADD_FAILURE() << row.what << ": started";
        } catch (const AudioTapError& error) {
            EXPECT_EQ(error, row.expected) << row.what << ": " << error.what();
        }
        expectNothingLeft(row.what);
    }

    // The engine's own error passes unchanged; dropping the instance clears what it left.
    system->clearFailures();
    system->fail(Op::engineStart, EBUSY);
    auto processor = make();
    try {
        processor->start(boostedBands(), 0);
        ADD_FAILURE() << "started";
    } catch (const graph::EngineError& error) {
        EXPECT_EQ(error.code(), EBUSY);
    }
    processor.reset();
    expectNothingLeft("engine failure, after destruction");
}

TEST_F(BufferedEQProcessorTest, WithoutACaptureRateEverythingRunsAt48000) {
    system->setNominalSampleRate(speakers, 44100);
    system->fail(Op::captureRate, EIO);
    auto processor = make();
    processor->start(boostedBands(), 0);
    EXPECT_EQ(processor->sampleRate(), 48000.0);
    processor->stop();

    system->clearFailures();
    processor = make();
    processor->start(boostedBands(), 0);
    EXPECT_EQ(processor->sampleRate(), 44100.0) << "the capture sink's rate sets the rate";
}

TEST_F(BufferedEQProcessorTest, EngineAndPropertyListenersRequestRebuildsOnlyUnderTheirConditions) {
    // The engine observer: grace of 3 s, and only with a new default device.
    auto processor = make();
    processor->start(boostedBands(), 0);
    loop.advance(2s);
    system->setDefaultOutputDevice(headset); // engine change within the grace; the device listener fires
    settle();
    EXPECT_EQ(rebuilds, 1) << "the device listener has no grace; the engine observer has";
    system->setDefaultOutputDevice(speakers);
    settle();
    loop.advance(2s);
    system->postEngineConfigurationChange();
    settle();
    EXPECT_EQ(rebuilds, 1) << "4 s after the start, same device";
    system->setDefaultOutputDevice(headset); // the listener and the engine observer both ask
    settle();
    EXPECT_EQ(rebuilds, 3);

    for (const double rate : {48000.5, 0.0}) {
        system->setNominalSampleRate(speakers, rate);
        settle();
    }
    EXPECT_EQ(rebuilds, 3) << "the rate listener reads the current default device, the headset at 48 kHz";
    system->setNominalSampleRate(headset, 44100);
    system->setNominalSampleRate(speakers, 44100); // registered on the started device
    settle();
    EXPECT_EQ(rebuilds, 5) << "the engine observer (rate of the current device) and the rate listener";

    processor->stop();
    expectNothingLeft("after stop");
    system->setDefaultOutputDevice(speakers);
    system->setNominalSampleRate(speakers, 96000);
    system->postEngineConfigurationChange();
    settle();
    EXPECT_EQ(rebuilds, 5) << "nothing fires after stop";
}

TEST_F(BufferedEQProcessorTest, RefreshTapRewritesTheDescription) {
    auto processor = make();
    EXPECT_FALSE(processor->refreshTap()) << "no tap yet";
    processor->start(boostedBands(), 0);
    const graph::NodeId tap = system->captureSinks().front();
    EXPECT_TRUE(processor->refreshTap());
    EXPECT_EQ(system->selectionWrites(tap), 1);
    EXPECT_EQ(system->captureSelection(tap)->description, "TOLVO System Tap");
    system->fail(Op::select, EIO);
    EXPECT_FALSE(processor->refreshTap());
}

TEST_F(BufferedEQProcessorTest, CaptureAndRenderAllocateNothingFromTheFirstCycleOn) {
    system->recordSpeakers(speakers, 400 * kCycle);
    auto processor = make();
    // With a correction in front of the bands, as a headphone profile puts it there.
    processor->setCorrection(CorrectionProfile{"Phones", -4, {{CorrectionFilter::Type::lowShelfQ, true, 105, 5, 0.7},
                                                              {CorrectionFilter::Type::peaking, true, 3000, -3, 2}}, true});
    processor->start(boostedBands(), 0);
    const graph::NodeId capture = system->equalizerNodeNamed("TOLVO Capture");
    std::size_t allocations = 0;
    {
        // Priming, playing, running dry and priming again.
        ScopedAllocationCheck check;
        advanceCycles(150);
        system->setStalled(capture, true);
        advanceCycles(30);
        system->setStalled(capture, false);
        advanceCycles(60);
        allocations = check.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(processor->ringSnapshot().underruns, 0) << "the dry path was not taken";
}

} // namespace
} // namespace tolvo::test
