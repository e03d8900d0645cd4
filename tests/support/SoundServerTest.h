#pragma once

#include "ChildProcess.h"
#include "PrivateSoundServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tolvo::test {

// Gives each test its own private sound server (started in SetUp, stopped in TearDown, this
// process's environment pointed at it) and the tools to play into it and record from it, as
// another application and a listener would.
class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    PrivateSoundServer& server() { return *server_; }
    // A file in the server's scratch directory.
    std::filesystem::path scratch(const std::string& name) const;

    // A 48 kHz stereo 16-bit WAV of a sine, after `leadSeconds` of silence.
    std::filesystem::path makeTone(const std::string& name, double frequency, double seconds, double gainDB = -6.0,
                                   double leadSeconds = 0.0);
    // Plays a file from another process (pw-play), into `target` (a node.name), or wherever the
    // session manager sends it when empty.
    std::unique_ptr<ChildProcess> play(const std::filesystem::path& file, const std::string& target = {});
    // Records the monitor of sink `target` as stereo float at `rate` (pw-record) until stopRecording.
    // Asked for as such: without it the session manager links a sink other than the default to nothing.
    std::unique_ptr<ChildProcess> record(const std::filesystem::path& file, const std::string& target = "speakers",
                                         unsigned rate = 48000);
    static void stopRecording(ChildProcess& recorder);

private:
    std::unique_ptr<PrivateSoundServer> server_;
};

} // namespace tolvo::test
