#include "audio/pipewire/PipeWireSocket.h"

#include "ScratchDirectory.h"
#include "UnixListener.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace tolvo;

namespace {

// Runs `check` as a user who may not enter the scratch folder (root's tests drop to nobody; others
// take the folder's permissions away) and answers its exit status.
int runWithoutAccess(const std::filesystem::path& folder, const std::function<int()>& check) {
    if (::geteuid() != 0) {
        ::chmod(folder.c_str(), 0);
        const int result = check();
        ::chmod(folder.c_str(), 0700);
        return result;
    }
    ::chmod(folder.c_str(), 0700);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class PipeWireSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.exportAs("XDG_RUNTIME_DIR", "runtime");
        for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "USERPROFILE", "PULSE_SERVER",
                                 "PULSE_RUNTIME_PATH"})
            ::unsetenv(name);
    }
    test::ScratchDirectory scratch{"socket"};
};

} // namespace

TEST_F(PipeWireSocketTest, ARefusalForWantOfAccessIsToldFromAServerThatIsNotThere) {
    EXPECT_EQ(PipeWireSocket::explainConnectError(EHOSTDOWN), EHOSTDOWN) << "no socket at all";
    const test::UnixListener server(scratch / "runtime" / "pipewire-0");
    EXPECT_EQ(PipeWireSocket::explainConnectError(EHOSTDOWN), EHOSTDOWN) << "a socket that takes us";
    const int refused = runWithoutAccess(scratch.path(), [] {
        return PipeWireSocket::explainConnectError(EHOSTDOWN) == EACCES ? 0 : 1;
    });
    EXPECT_EQ(refused, 0) << "a socket in a folder we may not enter is not a refusal";
}

TEST_F(PipeWireSocketTest, TheSocketsTriedFollowTheRemoteNameAndTheRuntimeFolders) {
    ::setenv("PIPEWIRE_RUNTIME_DIR", "/run/a", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/b", 1);
    EXPECT_EQ(PipeWireSocket::candidates(), (std::vector<std::filesystem::path>{"/run/a/pipewire-0", "/run/b/pipewire-0"}));
    ::setenv("PIPEWIRE_REMOTE", "other", 1);
    EXPECT_EQ(PipeWireSocket::candidates(), (std::vector<std::filesystem::path>{"/run/a/other", "/run/b/other"}));
    ::setenv("PIPEWIRE_REMOTE", "/srv/socket", 1);
    EXPECT_EQ(PipeWireSocket::candidates(), std::vector<std::filesystem::path>{"/srv/socket"});
}

TEST_F(PipeWireSocketTest, PulseAudioIsFoundOnItsSessionSocketOrWherePulseServerSays) {
    EXPECT_FALSE(PipeWireSocket::pulseAudioListening());
    {
        const test::UnixListener pulse(scratch / "runtime" / "pulse" / "native");
        EXPECT_TRUE(PipeWireSocket::pulseAudioListening());
    }
    EXPECT_FALSE(PipeWireSocket::pulseAudioListening()) << "a socket nobody listens on";
    const test::UnixListener elsewhere(scratch / "elsewhere");
    ::setenv("PULSE_SERVER", ("unix:" + (scratch / "elsewhere").string()).c_str(), 1);
    EXPECT_TRUE(PipeWireSocket::pulseAudioListening());
    ::setenv("PULSE_SERVER", "tcp:localhost:4713", 1);
    EXPECT_FALSE(PipeWireSocket::pulseAudioListening()) << "a remote server is not this session's";
}
