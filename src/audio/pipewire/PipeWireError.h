#pragma once

#include <stdexcept>
#include <string>

namespace tolvo {

// A failed call into the sound server: the operation that failed and the errno-style code it gave.
class PipeWireError : public std::runtime_error {
public:
    PipeWireError(std::string operation, int error);

    const std::string& operation() const noexcept { return operation_; }
    int error() const noexcept { return error_; }

    // The server is absent or will not serve us (no socket, nobody listening, access denied):
    // the case a sandbox without audio access produces.
    bool refused() const noexcept;

private:
    std::string operation_;
    int error_;
};

} // namespace tolvo
