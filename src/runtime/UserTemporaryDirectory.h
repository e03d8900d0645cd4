#pragma once

#include <filesystem>
#include <optional>

namespace tolvo {

// The per-user temporary directory: $TMPDIR when set, else a private folder "/tmp/tolvo-<uid>"
// created with mode 0700. That folder is refused (empty result) when it is a symbolic link, not a
// directory, or not owned by the user, because a fixed name in the shared /tmp would otherwise let
// another user plant a link and redirect our files. Checked on every call, so a folder removed
// while we run is made again.
namespace UserTemporaryDirectory {

std::optional<std::filesystem::path> path();

// The private folder "tolvo-<uid>" under a shared root, made and checked as above ("/tmp" for path()).
std::optional<std::filesystem::path> privateFolderIn(const std::filesystem::path& sharedRoot);

// The location for a name in that directory, if the directory is usable.
std::optional<std::filesystem::path> file(const std::filesystem::path& name);

} // namespace UserTemporaryDirectory

} // namespace tolvo
