#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::test {

// A program run with an argument vector (no shell), in this process's environment.
class ChildProcess {
public:
    // Starts it, its standard output into the file `output` when one is given; throws
    // std::runtime_error when it cannot be started.
    explicit ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& output = {});
    // Ends a child still running (SIGTERM) and reaps it.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const noexcept { return pid_; }
    void signal(int number) const;
    // Waits for the exit; answers the exit status, or 128 + signal.
    int wait();
    // Waits at most `timeout` for the exit; answers as wait() does, or nothing while it still runs.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);

    // Runs to completion; answers the exit status.
    static int run(const std::vector<std::string>& arguments, const std::filesystem::path& output = {});

private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace tolvo::test
