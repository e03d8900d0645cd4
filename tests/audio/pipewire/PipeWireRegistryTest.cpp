#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include "PipeWireTestGraph.h"
#include "SoundServerTest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

using namespace tolvo;
using tolvo::test::PipeWireTestGraph::waitForStreamOf;

class PipeWireRegistryTest : public tolvo::test::SoundServerTest {};

TEST_F(PipeWireRegistryTest, MirrorsSinksPortsAndDefaults) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);

    auto speakers = registry.nodeNamed("speakers");
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->description, "Speakers");
    EXPECT_EQ(speakers->mediaClass, "Audio/Sink");
    EXPECT_NE(speakers->serial, 0u);

    int playback = 0, monitor = 0;
    for (const PipeWirePort& port : registry.ports(speakers->id)) {
        if (port.direction == PipeWirePortDirection::input && !port.monitor) ++playback;
        if (port.direction == PipeWirePortDirection::output && port.monitor) ++monitor;
        EXPECT_TRUE(port.channel == "FL" || port.channel == "FR") << port.channel;
    }
    EXPECT_EQ(playback, 2);
    EXPECT_EQ(monitor, 2);
    EXPECT_EQ(registry.defaults().audioSink, "speakers");
}

TEST_F(PipeWireRegistryTest, SeesOtherClientsWithTheirProcessIdsAndOurOwn) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    auto tone = makeTone("tone.wav", 440, 3);
    auto player = play(tone);

    auto stream = waitForStreamOf(registry, player->pid());
    ASSERT_TRUE(stream) << "no stream of pw-play (pid " << player->pid() << ")";
    auto client = registry.client(stream->clientId);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->verifiedProcessId, player->pid());
    EXPECT_EQ(client->processBinary, "pw-cat"); // pw-play is a link to it
    EXPECT_EQ(stream->properties["application.name"], "pw-play");

    bool foundOurselves = false;
    for (const PipeWireClient& c : registry.clients())
        if (c.processId == ::getpid() && c.applicationName == "tolvo-test") foundOurselves = true;
    EXPECT_TRUE(foundOurselves);
}

TEST_F(PipeWireRegistryTest, ReportsPluggedSinksAndTheUsersDefaultChoice) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    std::atomic<int> metadataChanges{0};
    int token = registry.addListener([&](PipeWireObject object, PipeWireChange, uint32_t) {
        if (object == PipeWireObject::metadata) ++metadataChanges;
    });

    server().addHeadset();
    ASSERT_TRUE(registry.waitUntil([&] { return registry.nodeNamed("headset").has_value(); }, std::chrono::seconds(2)));
    EXPECT_EQ(registry.nodeNamed("headset")->description, "Headset");

    server().setDefaultSink("headset");
    EXPECT_TRUE(registry.waitUntil([&] { return registry.defaults().audioSink == "headset"; }, std::chrono::seconds(2)));
    EXPECT_EQ(registry.defaults().configuredAudioSink, "headset");
    EXPECT_GT(metadataChanges.load(), 0);

    server().removeHeadset();
    EXPECT_TRUE(registry.waitUntil([&] { return !registry.nodeNamed("headset"); }, std::chrono::seconds(2)));
    EXPECT_TRUE(registry.waitUntil([&] { return registry.defaults().audioSink == "speakers"; }, std::chrono::seconds(2)));
    registry.removeListener(token);
}

TEST_F(PipeWireRegistryTest, ALinkShowsActiveOnceItCarriesData) {
    PipeWireConnection connection("tolvo-test");
    PipeWireRegistry registry(connection);
    auto tone = makeTone("tone.wav", 440, 5);
    auto player = play(tone);
    auto stream = waitForStreamOf(registry, player->pid());
    ASSERT_TRUE(stream);
    const uint32_t speakers = registry.nodeNamed("speakers")->id;
    const auto activeLinks = [&] {
        int active = 0;
        for (const PipeWireLink& link : registry.links())
            if (link.outputNode == stream->id && link.inputNode == speakers && link.active) ++active;
        return active;
    };
    EXPECT_TRUE(registry.waitUntil([&] { return activeLinks() == 2; }, std::chrono::seconds(3)));
}
