#pragma once

#include "audio/graph/AudioGraph.h"
#include "VirtualAudioSystem.h"
#include "dsp/EQConfig.h"
#include "runtime/DeterministicMainLoop.h"

#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <vector>

namespace tolvo::test {

// A simulated machine with speakers at 48 kHz and another process playing a tone, a deterministic
// main loop whose clock the listeners read, a private temporary directory, and a recorded sleeper.
class ProcessorFixture : public ::testing::Test {
protected:
    static constexpr std::uint32_t kCycle = 512;

    void SetUp() override {
        scratch.exportAs("TMPDIR");
        unsetenv("TOLVO_IOBUF");
        unsetenv("TOLVO_TAP_ONLY_BUNDLE_ID");
        graph::install(system);
        speakers = system->addOutputDevice("speakers", "Speakers", 48000);
        headset = system->addOutputDevice("headset", "Headset", 48000);
        system->setDefaultOutputDevice(speakers);
        player = system->addProcess(4242, "org.example.player");
        system->setSignal(player, VirtualAudioSystem::tone(1000, 0.25F));
        system->setPlaying(player, true);
    }

    void TearDown() override {
        graph::install(nullptr);
    }

    // Runs what the listeners queued and what they handed to the main loop.
    void settle() {
        system->drainListenerQueues();
        loop.runPending();
    }

    void advanceCycles(int cycles) {
        system->advance(std::chrono::nanoseconds(static_cast<std::int64_t>(cycles * (kCycle / 48000.0) * 1e9)) -
                        std::chrono::nanoseconds(1000));
    }

    void expectNothingLeft(const char* what) {
        EXPECT_EQ(system->captureSinkCount(), 0u) << what;
        EXPECT_EQ(system->equalizerNodeCount(), 0u) << what;
        EXPECT_EQ(system->processingNodeCount(), 0u) << what;
        EXPECT_EQ(system->subscriberCount(), 0u) << what;
        EXPECT_EQ(system->engineObserverCount(), 0u) << what;
        EXPECT_EQ(system->runningEngineCount(), 0u) << what;
    }

    std::vector<EQBand> boostedBands() const {
        std::vector<EQBand> bands = EQConfig::defaultConfig().bands;
        bands[2].gain = 6;
        bands[3].gain = -4;
        return bands;
    }

    std::function<void(std::chrono::nanoseconds)> recordingSleeper() {
        return [this](std::chrono::nanoseconds duration) { sleeps.push_back(duration); };
    }

    ScratchDirectory scratch{"audio-test"};
    DeterministicMainLoop loop;
    std::shared_ptr<VirtualAudioSystem> system = std::make_shared<VirtualAudioSystem>();
    graph::NodeId speakers = 0;
    graph::NodeId headset = 0;
    graph::NodeId player = 0;
    std::vector<std::chrono::nanoseconds> sleeps;
    int rebuilds = 0;
};

} // namespace tolvo::test
