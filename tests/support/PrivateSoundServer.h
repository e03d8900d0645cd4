#pragma once

#include <filesystem>
#include <string>

namespace tolvo::test {

// A private PipeWire + WirePlumber with the virtual sink "speakers", run by scripts/soundserver.sh
// in a fresh scratch directory of its own. Starting points this process's environment at it, so
// libpipewire and the command-line tools started from here find it and nothing else.
class PrivateSoundServer {
public:
    // Starts and waits until "speakers" is the default sink; throws std::runtime_error.
    PrivateSoundServer();
    // Stops both daemons and removes the scratch directory.
    ~PrivateSoundServer();

    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    const std::filesystem::path& directory() const noexcept { return directory_; }

    void addHeadset();
    void removeHeadset();
    void setDefaultSink(const std::string& nodeName);
    void forceRate(unsigned rate);
    // Forces the graph's quantum (0 = automatic).
    void forceQuantum(unsigned frames);
    // Stops the daemons early (clients see the server vanish).
    void stop();
    // Starts them again, fresh, in the same directory (a restarted server).
    void start();
    // Starts PipeWire alone, fresh: no session manager, so no default sink until startSessionManager.
    void startDaemon();
    // Starts the session manager (WirePlumber) against the running daemon, as after its crash.
    void startSessionManager();
    // Ends the session manager at once, as a crash does; PipeWire keeps running.
    void killSessionManager();
    // Starts them again, refusing every client whose command line (its first word) is `command`.
    void restartRefusing(const std::string& command);

private:
    void script(const std::string& command, const std::string& argument = {});

    std::filesystem::path directory_;
    bool running_ = false;
};

} // namespace tolvo::test
