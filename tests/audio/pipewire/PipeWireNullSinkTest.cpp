#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireNullSink.h"
#include "audio/pipewire/PipeWireRegistry.h"

#include "SoundServerTest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

using namespace tolvo;
using namespace std::chrono_literals;

class PipeWireNullSinkTest : public tolvo::test::SoundServerTest {
protected:
    // An observer on a connection of its own sees what the server does with the tap.
    void expectTapNode(const PipeWireRegistry& observer, uint32_t id, const std::string& owner) {
        ASSERT_TRUE(observer.waitUntil([&] { return observer.ports(id).size() == 4; }, 2s));
        auto node = observer.node(id);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->name, "tolvo-system-tap");
        EXPECT_EQ(node->description, "TOLVO System Tap");
        EXPECT_EQ(node->mediaClass, "Audio/Sink");
        auto client = observer.client(node->clientId);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->applicationName, owner);
        EXPECT_EQ(observer.defaults().audioSink, "speakers") << "the tap must not become the default";
    }
};

TEST_F(PipeWireNullSinkTest, AppearsAsASinkOwnedByUsAndVanishesWhenDestroyed) {
    PipeWireConnection observerConnection("tolvo-observer");
    PipeWireRegistry observer(observerConnection);
    PipeWireConnection connection("tolvo-test");
    auto sink = std::make_unique<PipeWireNullSink>(connection, "tolvo-system-tap", "TOLVO System Tap");
    const uint32_t id = sink->waitForNodeId();
    ASSERT_NE(id, 0u);
    expectTapNode(observer, id, "tolvo-test");

    sink.reset();
    EXPECT_TRUE(observer.waitUntil([&] { return !observer.node(id); }, 2s));
}

TEST_F(PipeWireNullSinkTest, VanishesWhenItsProcessDies) {
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        PipeWireConnection connection("tolvo-doomed");
        PipeWireNullSink sink(connection, "tolvo-system-tap", "TOLVO System Tap");
        uint32_t id = sink.waitForNodeId();
        (void)!::write(channel[1], &id, sizeof id);
        ::pause(); // until killed: nothing gets cleaned up by us
        ::_exit(0);
    }
    ::close(channel[1]);
    uint32_t id = 0;
    ASSERT_EQ(::read(channel[0], &id, sizeof id), ssize_t(sizeof id));
    ::close(channel[0]);
    ASSERT_NE(id, 0u);

    PipeWireConnection observerConnection("tolvo-observer");
    PipeWireRegistry observer(observerConnection);
    expectTapNode(observer, id, "tolvo-doomed");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(observer.waitUntil([&] { return !observer.node(id); }, 2s));
}
