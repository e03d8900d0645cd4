#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireNullSink.h"
#include "audio/pipewire/PipeWireRegistry.h"
#include "audio/pipewire/PipeWireStreamRouter.h"

#include "PipeWireTestGraph.h"
#include "SoundServerTest.h"

#include <gtest/gtest.h>

using namespace tolvo;
using namespace tolvo::test;
using namespace std::chrono_literals;

class PipeWireStreamRouterTest : public SoundServerTest {};

TEST_F(PipeWireStreamRouterTest, MovesAnotherProcesssStreamIntoTheTapAndHandsItBack) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    PipeWireNullSink tap(connection, "tolvo-system-tap", "TOLVO System Tap");
    ASSERT_NE(tap.waitForNodeId(), 0u);
    ASSERT_TRUE(registry.waitUntil([&] { return registry.node(tap.nodeId()).has_value(); }, 2s));
    const uint32_t speakers = registry.nodeNamed("speakers")->id;

    auto player = play(makeTone("tone.wav", 440, 8));
    auto stream = PipeWireTestGraph::waitForStreamOf(registry, player->pid());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, speakers));

    {
        PipeWireStreamRouter router(registry);
        ASSERT_TRUE(router.route(stream->id, registry.node(tap.nodeId())->serial));
        EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, tap.nodeId()));
        EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, speakers, false))
            << "a tapped stream must no longer reach the speakers directly";

        router.release(stream->id);
        EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, speakers));
        EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, tap.nodeId(), false));
        EXPECT_FALSE(registry.streamTarget(stream->id));

        // What is still routed when the router goes is handed back too.
        ASSERT_TRUE(router.route(stream->id, registry.node(tap.nodeId())->serial));
        EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, tap.nodeId()));
    }
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, speakers));
    EXPECT_FALSE(registry.streamTarget(stream->id));
}

// The session manager takes a stream whose target vanished back to the default sink, so a tap that
// goes away with our process leaves no application silent.
TEST_F(PipeWireStreamRouterTest, AStreamRoutedIntoAVanishedTapFallsBackToTheDefault) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    const uint32_t speakers = registry.nodeNamed("speakers")->id;
    auto player = play(makeTone("tone.wav", 440, 8));
    auto stream = PipeWireTestGraph::waitForStreamOf(registry, player->pid());
    ASSERT_TRUE(stream);

    auto tapConnection = std::make_unique<PipeWireConnection>("tolvo-test-tap");
    auto tap = std::make_unique<PipeWireNullSink>(*tapConnection, "tolvo-system-tap", "TOLVO System Tap");
    const uint32_t tapId = tap->waitForNodeId();
    ASSERT_TRUE(registry.waitUntil([&] { return registry.node(tapId).has_value(); }, 2s));
    PipeWireStreamRouter router(registry);
    ASSERT_TRUE(router.route(stream->id, registry.node(tapId)->serial));
    ASSERT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, tapId));

    tap.reset();
    tapConnection.reset();
    EXPECT_TRUE(PipeWireTestGraph::waitForLinked(registry, stream->id, speakers));
}

// What a killed run leaves: streams targeted at its vanished tap, marked as ours. Only those are
// handed back; a target into a live tap (another instance's) or set by someone else stays.
TEST_F(PipeWireStreamRouterTest, TargetsLeftTowardsAVanishedTapOfOursAreCleared) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    PipeWireNullSink liveTap(connection, "tolvo-system-tap", "TOLVO System Tap");
    ASSERT_NE(liveTap.waitForNodeId(), 0u);
    ASSERT_TRUE(registry.waitUntil([&] { return registry.node(liveTap.nodeId()).has_value(); }, 2s));
    const std::string live = std::to_string(registry.node(liveTap.nodeId())->serial);
    const std::string gone = "999999"; // no node has it: serials are never reused

    std::vector<std::unique_ptr<ChildProcess>> players;
    std::vector<uint32_t> streams;
    for (int i = 0; i < 4; ++i) {
        players.push_back(play(makeTone("tone" + std::to_string(i) + ".wav", 440, 8)));
        const auto stream = PipeWireTestGraph::waitForStreamOf(registry, players.back()->pid());
        ASSERT_TRUE(stream);
        streams.push_back(stream->id);
    }
    struct Left {
        std::optional<std::string> owner;
        std::string target;
        bool cleared;
    };
    const Left left[] = {
        {gone, gone, true},       // ours, its tap gone
        {live, live, false},      // ours, its tap still there
        {std::nullopt, gone, false}, // someone else's
        {gone, live, false},      // ours once, moved by someone since
    };
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (left[i].owner) registry.setMetadata(streams[i], PipeWireStreamRouter::kOwnerKey, "Spa:Id", *left[i].owner);
        registry.setMetadata(streams[i], "target.object", "Spa:Id", left[i].target);
    }
    const auto state = [&](bool afterwards) {
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const bool cleared = afterwards && left[i].cleared;
            const bool ownerKept = afterwards ? left[i].owner == live : left[i].owner.has_value();
            if (registry.streamTarget(streams[i]) != (cleared ? std::nullopt : std::optional(left[i].target)) ||
                registry.metadataValue(streams[i], PipeWireStreamRouter::kOwnerKey).has_value() != ownerKept)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(registry.waitUntil([&] { return state(false); }, 2s));

    EXPECT_EQ(PipeWireStreamRouter::clearLeftovers(connection, registry), 1);
    EXPECT_TRUE(registry.waitUntil([&] { return state(true); }, 2s));
    for (uint32_t stream : streams) registry.setMetadata(stream, "target.object", "", std::nullopt);
}
