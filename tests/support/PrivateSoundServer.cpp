#include "PrivateSoundServer.h"

#include "ChildProcess.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tolvo::test {

namespace {
void setEnvironment(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }
} // namespace

PrivateSoundServer::PrivateSoundServer() {
    // Short and unique: the server's socket path must stay within the 108 bytes of a Unix address.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvo-pw-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch directory for the sound server");
    directory_ = pattern;

    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE",
                             "PIPEWIRE_RUNTIME_DIR"})
        ::unsetenv(name);
    setEnvironment("XDG_RUNTIME_DIR", directory_ / "runtime");
    setEnvironment("XDG_CONFIG_HOME", directory_ / "config");
    setEnvironment("XDG_STATE_HOME", directory_ / "state");
    setEnvironment("XDG_DATA_HOME", directory_ / "data");

    script("start");
    running_ = true;
}

PrivateSoundServer::~PrivateSoundServer() {
    try {
        stop();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void PrivateSoundServer::addHeadset() { script("add-headset"); }
void PrivateSoundServer::removeHeadset() { script("remove-headset"); }
void PrivateSoundServer::setDefaultSink(const std::string& nodeName) { script("set-default", nodeName); }
void PrivateSoundServer::forceRate(unsigned rate) { script("force-rate", std::to_string(rate)); }
void PrivateSoundServer::forceQuantum(unsigned frames) { script("force-quantum", std::to_string(frames)); }

void PrivateSoundServer::start() {
    if (running_) return;
    script("start");
    running_ = true;
}

void PrivateSoundServer::startDaemon() {
    script("start-daemon");
    running_ = true;
}

void PrivateSoundServer::startSessionManager() { script("start-session-manager"); }
void PrivateSoundServer::killSessionManager() { script("kill-session-manager"); }

void PrivateSoundServer::restartRefusing(const std::string& command) {
    script("refuse", command);
    running_ = true;
}

void PrivateSoundServer::stop() {
    if (!running_) return;
    running_ = false;
    script("stop");
}

void PrivateSoundServer::script(const std::string& command, const std::string& argument) {
    std::vector<std::string> arguments{TOLVO_SOUNDSERVER_SCRIPT, command, directory_.string()};
    if (!argument.empty()) arguments.push_back(argument);
    if (int status = ChildProcess::run(arguments); status != 0)
        throw std::runtime_error("soundserver.sh " + command + " failed with status " + std::to_string(status));
}

} // namespace tolvo::test
