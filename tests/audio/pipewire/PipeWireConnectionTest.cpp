#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireError.h"

#include "SoundServerTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using tolvo::PipeWireConnection;
using tolvo::PipeWireError;

class PipeWireConnectionTest : public tolvo::test::SoundServerTest {};

TEST_F(PipeWireConnectionTest, ConnectsToThePrivateServerAndNoticesWhenItGoes) {
    PipeWireConnection connection("tolvo-test");
    EXPECT_TRUE(connection.alive());
    EXPECT_TRUE(connection.sync());
    server().stop();
    EXPECT_FALSE(connection.sync());
    EXPECT_FALSE(connection.alive());
}

TEST(PipeWireConnection, AServerThatIsNotThereIsReportedAsRefused) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvo-pw-empty-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    try {
        PipeWireConnection connection("tolvo-test");
        ADD_FAILURE() << "connected although no server runs in " << pattern;
    } catch (const PipeWireError& error) {
        EXPECT_TRUE(error.refused()) << error.what();
    }
    std::filesystem::remove_all(pattern);
}
