#include "audio/pipewire/PipeWireConnection.h"
#include "audio/pipewire/PipeWireError.h"

#include "SoundServerTest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// A client the socket's permissions keep out (a sandbox without it): libpipewire says only "host
// is down"; the connection tells it for the refusal it is.
TEST_F(PipeWireConnectionTest, AClientTheSocketsPermissionsKeepOutIsRefusedWithAccessDenied) {
    const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
    const auto attempt = [] {
        try {
            PipeWireConnection connection("tolvo-test");
            return 2;
        } catch (const PipeWireError& error) {
            return error.error() == EACCES && error.refused() ? 0 : 1;
        }
    };
    int result = 0;
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
            ::_exit(attempt());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 101;
    } else {
        ::chmod(runtime.c_str(), 0);
        result = attempt();
        ::chmod(runtime.c_str(), 0700);
    }
    EXPECT_EQ(result, 0) << "0 refused for access, 1 another error, 2 connected";
}
