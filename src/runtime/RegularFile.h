#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvo {

// What reading a user-named file gave: its bytes, or why there are none.
struct RegularFile {
    enum class Problem { none, system, notRegular, tooLarge };

    std::optional<std::string> bytes;
    Problem problem = Problem::none;
    std::string description; // the problem in words: the system's message, "not a regular file", ...

    // Opens without waiting on what `path` names (a pipe has no writer to wait for) and reads only
    // a regular file of at most `maxBytes` (a device such as /dev/zero never ends).
    static RegularFile read(const std::filesystem::path& path, std::size_t maxBytes);
};

} // namespace tolvo
