#pragma once

#include <filesystem>
#include <optional>

namespace tolvo {

// The per-user temporary directory: a private folder "tolvo-<uid>" in $TMPDIR when it is set,
// else in /tmp, created with mode 0700. Either base may be shared with other users, so the folder
// is refused (empty result) when it is a symbolic link, not a directory, or not owned by the user:
// a fixed name in a shared place would otherwise let another user plant a link or a folder of
// theirs and receive our files. Checked on every call, so a folder removed while we run is made
// again.
namespace UserTemporaryDirectory {

std::optional<std::filesystem::path> path();

// The private folder "tolvo-<uid>" in a possibly shared base folder, made and checked as above.
std::optional<std::filesystem::path> privateFolderIn(const std::filesystem::path& sharedRoot);

// The location for a name in that directory, if the directory is usable.
std::optional<std::filesystem::path> file(const std::filesystem::path& name);

} // namespace UserTemporaryDirectory

} // namespace tolvo
