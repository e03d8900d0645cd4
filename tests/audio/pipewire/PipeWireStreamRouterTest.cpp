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
