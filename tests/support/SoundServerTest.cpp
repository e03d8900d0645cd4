/*
 * Drives command-line audio tools against the private server that each test owns from SetUp to
 * TearDown. Tones and recordings are files in the server's scratch directory, so they vanish with
 * it. Making a tone blocks until sox ends, while play and record return a running child that the
 * caller holds and has to end or wait for.
 */
#include "SoundServerTest.h"

#include <signal.h>

#include <sstream>

namespace tolvo::test {

namespace {
// Stream formatting drops trailing zeros: 0.5 becomes "0.5", where std::to_string would give
// "0.500000".
std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}
} // namespace

void SoundServerTest::SetUp() { server_ = std::make_unique<PrivateSoundServer>(); }

void SoundServerTest::TearDown() { server_.reset(); }

std::filesystem::path SoundServerTest::scratch(const std::string& name) const { return server_->directory() / name; }

std::filesystem::path SoundServerTest::makeTone(const std::string& name, double frequency, double seconds,
                                                double gainDB, double leadSeconds) {
    const std::filesystem::path file = scratch(name);
    std::vector<std::string> arguments{"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file.string(),
                                       "synth", number(seconds), "sine", number(frequency), "gain", number(gainDB)};
    // sox applies effects in the order given, so the silence is put in front of the finished tone.
    if (leadSeconds > 0) arguments.insert(arguments.end(), {"pad", number(leadSeconds)});
    if (ChildProcess::run(arguments) != 0) throw std::runtime_error("sox could not make " + file.string());
    return file;
}

std::unique_ptr<ChildProcess> SoundServerTest::play(const std::filesystem::path& file, const std::string& target) {
    std::vector<std::string> arguments{"pw-play"};
    if (!target.empty()) arguments.insert(arguments.end(), {"--target", target});
    arguments.push_back(file.string());
    return std::make_unique<ChildProcess>(arguments);
}

std::unique_ptr<ChildProcess> SoundServerTest::record(const std::filesystem::path& file, const std::string& target,
                                                      unsigned rate) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "pw-record", "-P", "{ stream.capture.sink = true }", "--target", target, "--rate", std::to_string(rate),
        "--channels", "2", "--format", "f32", file.string()});
}

void SoundServerTest::stopRecording(ChildProcess& recorder) {
    // pw-record finishes the file on SIGINT (and then exits with 1 although the file is complete).
    recorder.signal(SIGINT);
    // Waiting matters: only after the recorder has exited is the file complete enough to read.
    recorder.wait();
}

} // namespace tolvo::test
