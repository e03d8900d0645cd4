#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::test {

// A fresh folder "/tmp/tolvo-<label>-XXXXXX" for one test. On destruction it waits for the trace
// log (its queue may still be writing into the folder), puts back the variables pointed at it, and
// removes the folder.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& label);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    // Sets the environment variable to the folder, or to `below` inside it (not created).
    void exportAs(const char* variable, const std::filesystem::path& below = {});

    const std::filesystem::path& path() const { return path_; }
    friend std::filesystem::path operator/(const ScratchDirectory& scratch, const std::filesystem::path& name) {
        return scratch.path_ / name;
    }

private:
    struct SavedVariable {
        std::string name;
        std::optional<std::string> value;
    };

    std::filesystem::path path_;
    std::vector<SavedVariable> saved_;
};

} // namespace tolvo::test
