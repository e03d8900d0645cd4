#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvo {

// The per-user configuration folder of the desktop: $XDG_CONFIG_HOME when it is an absolute path,
// else $HOME/.config. Read on every call, so tests and the application see the current environment.
namespace ConfigDirectory {

// Empty when neither variable gives a usable folder; nothing can be persisted then.
std::optional<std::filesystem::path> path();

// Makes `folder` and its missing parents with mode 0700, as the desktop's base-directory rules ask.
// Returns a description of the failure, or nothing when the folder exists afterwards.
std::optional<std::string> create(const std::filesystem::path& folder);

} // namespace ConfigDirectory

} // namespace tolvo
