#include "runtime/UserTemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace tolvo;

namespace {
// A scratch directory standing in for the shared /tmp, one per test.
class UserTemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("tolvo-shared-root-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        folder = root / ("tolvo-" + std::to_string(getuid()));
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    fs::path folder;
};
} // namespace

TEST_F(UserTemporaryDirectoryTest, UsesTmpdirWhenSet) {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(UserTemporaryDirectory::path(), fs::path("/some/where"));
    EXPECT_EQ(UserTemporaryDirectory::file("x.log"), fs::path("/some/where/x.log"));
    if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

TEST_F(UserTemporaryDirectoryTest, CreatesAPrivateFolderAndTightensItsMode) {
    ASSERT_EQ(UserTemporaryDirectory::privateFolderIn(root), folder);
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    chmod(folder.c_str(), 0777);
    ASSERT_EQ(UserTemporaryDirectory::privateFolderIn(root), folder);
    lstat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(UserTemporaryDirectoryTest, RefusesASymbolicLinkOrAFilePlantedInItsPlace) {
    const fs::path target = root / "elsewhere";
    fs::create_directories(target);
    fs::create_directory_symlink(target, folder);
    EXPECT_EQ(UserTemporaryDirectory::privateFolderIn(root), std::nullopt);
    fs::remove(folder);

    std::ofstream(folder.string()) << "not a folder";
    EXPECT_EQ(UserTemporaryDirectory::privateFolderIn(root), std::nullopt);
}
