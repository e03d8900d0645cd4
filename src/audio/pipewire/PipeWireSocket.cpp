#include "audio/pipewire/PipeWireSocket.h"

#include "runtime/FileDescriptor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace tolvo::PipeWireSocket {

namespace {

std::optional<std::string_view> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string_view(value);
}

// 0 when something listens at `path`, else the errno of the attempt.
int connectTo(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return errno;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
    return 0;
}

} // namespace

std::vector<std::filesystem::path> candidates() {
    const std::filesystem::path name(std::string(variable("PIPEWIRE_REMOTE").value_or("pipewire-0")));
    if (name.is_absolute()) return {name};
    std::vector<std::filesystem::path> paths;
    for (const char* folder : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        if (const auto value = variable(folder)) paths.push_back(std::filesystem::path(std::string(*value)) / name);
    }
    return paths;
}

int explainConnectError(int error) {
    for (const std::filesystem::path& path : candidates()) {
        const int attempt = connectTo(path);
        if (attempt == EACCES || attempt == EPERM) return EACCES;
    }
    return error;
}

bool pulseAudioListening() {
    std::filesystem::path socket;
    if (const auto server = variable("PULSE_SERVER")) {
        // A list of servers; only a local socket ("unix:/path" or "/path") is ours to check.
        std::string_view first = server->substr(0, server->find(' '));
        if (first.starts_with("unix:")) first.remove_prefix(5);
        if (!first.starts_with('/')) return false;
        socket = std::string(first);
    } else if (const auto runtime = variable("PULSE_RUNTIME_PATH")) {
        socket = std::filesystem::path(std::string(*runtime)) / "native";
    } else if (const auto runtime = variable("XDG_RUNTIME_DIR")) {
        socket = std::filesystem::path(std::string(*runtime)) / "pulse" / "native";
    } else {
        return false;
    }
    return connectTo(socket) == 0;
}

} // namespace tolvo::PipeWireSocket
