#include "runtime/UserTemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace tolvo;

namespace {
// A scratch folder standing in for a shared base (/tmp, or a $TMPDIR others can write to), one
// per test, with TMPDIR pointing at it.
class UserTemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) savedTmpdir = old;
        root = fs::temp_directory_path() / ("tolvo-shared-root-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
        folder = root / ("tolvo-" + std::to_string(getuid()));
        setenv("TMPDIR", root.c_str(), 1);
    }
    void TearDown() override {
        if (savedTmpdir) setenv("TMPDIR", savedTmpdir->c_str(), 1);
        else unsetenv("TMPDIR");
        fs::remove_all(root);
    }

    std::optional<std::string> savedTmpdir;
    fs::path root;
    fs::path folder;
};
} // namespace

TEST_F(UserTemporaryDirectoryTest, TmpdirGetsAPrivateFolderOfOursWithItsModeTightened) {
    ASSERT_EQ(UserTemporaryDirectory::path(), folder);
    EXPECT_EQ(UserTemporaryDirectory::file("x.log"), folder / "x.log");
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    chmod(folder.c_str(), 0777);
    ASSERT_EQ(UserTemporaryDirectory::path(), folder);
    lstat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(UserTemporaryDirectoryTest, AnythingElsePlantedUnderItsNameIsRefusedWithoutBlocking) {
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    struct Planted {
        const char* name;
        std::function<void()> plant;
        bool needsRoot; // making a folder owned by someone else
    };
    const Planted cases[] = {
        {"link to a folder", [&] { fs::create_directory_symlink(elsewhere, folder); }, false},
        {"file", [&] { std::ofstream(folder.string()) << "not a folder"; }, false},
        {"fifo", [&] { ASSERT_EQ(mkfifo(folder.c_str(), 0600), 0); }, false},
        {"someone else's folder",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all);
             ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Planted& planted : cases) {
        SCOPED_TRACE(planted.name);
        if (planted.needsRoot && geteuid() != 0) continue;
        planted.plant();
        EXPECT_EQ(UserTemporaryDirectory::path(), std::nullopt);
        EXPECT_EQ(UserTemporaryDirectory::file("x.log"), std::nullopt);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        fs::remove_all(folder);
    }
}
