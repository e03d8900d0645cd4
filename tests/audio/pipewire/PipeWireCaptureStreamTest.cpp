#include "audio/pipewire/PipeWireCaptureStream.h"
#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireNullSink.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include "AllocationCounter.h"
#include "PipeWireTestGraph.h"
#include "SoundServerTest.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

class PipeWireCaptureStreamTest : public SoundServerTest {};

TEST_F(PipeWireCaptureStreamTest, RecordsWhatIsPlayedIntoTheTap) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    PipeWireNullSink tap(connection, "tolvo-system-tap", "TOLVO System Tap");
    ASSERT_NE(tap.waitForNodeId(), 0u);
    ASSERT_TRUE(registry.waitUntil([&] { return registry.ports(tap.nodeId()).size() == 4; }, 2s));

    std::vector<float> captured(48000 * 2 * 4); // interleaved; four seconds at most
    std::atomic<std::size_t> used{0};
    std::atomic<int> cycles{0}, unstamped{0};
    uint64_t lastCycle = 0;
    PipeWireCaptureStream capture(connection, "TOLVO Capture", "tolvo-system-tap", 48000,
                                  [&](const float* interleaved, uint32_t frames, uint64_t cycleNanos, uint32_t rate) {
                                      // Each cycle's stamp and rate, as the graph gives them.
                                      if (cycleNanos == 0 || cycleNanos <= lastCycle || rate != 48000) ++unstamped;
                                      lastCycle = cycleNanos;
                                      if (cycles++ == 0) {
                                          AllocationCounter::reset();
                                          AllocationCounter::watchCurrentThread(true);
                                      }
                                      const std::size_t at = used;
                                      const std::size_t n = std::min<std::size_t>(2 * frames, captured.size() - at);
                                      std::copy(interleaved, interleaved + n, captured.begin() + std::ptrdiff_t(at));
                                      used = at + n;
                                  });
    ASSERT_TRUE(registry.waitUntil([&] { return capture.nodeId() != 0; }, 2s));
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, tap.nodeId(), capture.nodeId()));

    auto player = play(makeTone("tone.wav", 440, 2), "tolvo-system-tap");
    EXPECT_EQ(player->wait(), 0);
    EXPECT_EQ(AllocationCounter::count(), 0u) << "the capture cycle allocated on the data thread";
    EXPECT_EQ(unstamped, 0) << "cycles without the graph's time and rate";

    std::vector<float> left;
    for (std::size_t i = 0; i + 1 < used; i += 2) left.push_back(captured[i]);
    auto steady = steadyPart(left);
    ASSERT_GT(steady.size(), 24000u);
    EXPECT_NEAR(amplitudeAt(steady, 48000, 440), 0.5, 0.01);
}
