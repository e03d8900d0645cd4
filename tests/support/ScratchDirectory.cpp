/*
 * Makes a uniquely named folder, points environment variables into it on request, and undoes both
 * on destruction.
 */
#include "ScratchDirectory.h"

#include "diagnostics/EQLog.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <ranges>
#include <system_error>

namespace tolvo::test {

ScratchDirectory::ScratchDirectory(const std::string& label) {
    std::string pattern = "/tmp/tolvo-" + label + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    EQLog::flush();
    // Newest first: a variable exported twice was saved as its original value and then as the
    // folder's path, so the original must be written last.
    for (const SavedVariable& variable : std::views::reverse(saved_)) {
        if (variable.value)
            setenv(variable.name.c_str(), variable.value->c_str(), 1);
        else
            unsetenv(variable.name.c_str());
    }
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    // Reported as a test failure, since a destructor must not throw.
    if (error) ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
}

void ScratchDirectory::exportAs(const char* variable, const std::filesystem::path& below) {
    const char* old = std::getenv(variable);
    // Copied before setenv, which may invalidate the pointer from getenv.
    saved_.push_back({variable, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(variable, (below.empty() ? path_ : path_ / below).c_str(), 1);
}

} // namespace tolvo::test
