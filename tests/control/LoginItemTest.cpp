#include "control/LoginItem.h"

#include "FileContents.h"
#include "ScratchDirectory.h"
#include "TraceRecorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace fs = std::filesystem;
using namespace tolvo;

using tolvo::test::readFile;
using tolvo::test::writeFile;

namespace {

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.exportAs("XDG_CONFIG_HOME");
        scratch.exportAs("TMPDIR");
    }
    std::vector<std::string> loginTraces() {
        std::vector<std::string> found;
        for (const auto& line : traces.lines())
            if (line.starts_with("login item ")) found.push_back(line);
        return found;
    }

    fs::path entry() const { return scratch / "autostart" / "tolvo.desktop"; }

    test::ScratchDirectory scratch{"login"};
    test::TraceRecorder traces;
};

} // namespace

TEST_F(LoginItemTest, RegisterWritesAnEntryForThisProgramAndUnregisterRemovesIt) {
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_EQ(LoginItem::entryPath(), entry());

    EXPECT_TRUE(LoginItem::setEnabled(true));
    EXPECT_TRUE(LoginItem::isEnabled());
    const std::string content = readFile(entry());
    EXPECT_TRUE(content.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(content.find("\nType=Application\n"), std::string::npos);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string exec = "\nExec=" + LoginItem::execValue(self) + " --login\n";
    EXPECT_NE(content.find(exec), std::string::npos) << content;
    EXPECT_NE(content.find("\nTryExec=" + LoginItem::stringValue(self.string()) + "\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("TOLVO_"), std::string::npos) << "starts like any launch, restoring the saved state";

    EXPECT_TRUE(LoginItem::setEnabled(true)) << "registering twice keeps it enabled";
    EXPECT_FALSE(LoginItem::setEnabled(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(LoginItem::setEnabled(false)) << "unregistering what is not there is no failure";
    EXPECT_TRUE(loginTraces().empty());
}

TEST_F(LoginItemTest, AHiddenOrDisabledEntryIsNotEnabledAndRegisterRestoresIt) {
    const char* entries[] = {
        "[Desktop Entry]\nType=Application\nExec=tolvo\nHidden=true\n",
        "[Desktop Entry]\nType=Application\nExec=tolvo\nX-GNOME-Autostart-enabled = false\n",
        "[Other Group]\nExec=tolvo\n",
    };
    for (const char* content : entries) {
        writeFile(entry(), content);
        EXPECT_FALSE(LoginItem::isEnabled()) << content;
        EXPECT_TRUE(LoginItem::setEnabled(true)) << content;
    }
    writeFile(entry(), "[Desktop Entry]\nExec=tolvo\nHidden=false\n[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(LoginItem::isEnabled());
}

TEST_F(LoginItemTest, AFailureIsTracedAndTheResultingStateReturned) {
    // A file where the folder should be fails for any user, root included.
    writeFile(scratch / "autostart", "not a folder");
    EXPECT_FALSE(LoginItem::setEnabled(true));
    auto traced = loginTraces();
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0], "login item register failed: cannot create " + (scratch / "autostart").string() +
                             ": Not a directory");

    // An entry that cannot be removed: a folder with content in its place.
    fs::remove(scratch / "autostart");
    writeFile(entry() / "content", "x");
    EXPECT_FALSE(LoginItem::setEnabled(false));
    traced = loginTraces();
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_TRUE(traced[1].starts_with("login item unregister failed: cannot remove " + entry().string() + ": "))
        << traced[1];

    unsetenv("XDG_CONFIG_HOME");
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("HOME");
    EXPECT_FALSE(LoginItem::setEnabled(true));
    EXPECT_EQ(loginTraces().back(), "login item register failed: neither XDG_CONFIG_HOME nor HOME is set");
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

TEST_F(LoginItemTest, ExecQuotesThePathAsOneArgument) {
    EXPECT_EQ(LoginItem::execValue("/usr/bin/tolvo"), R"("/usr/bin/tolvo")");
    // Quoting escapes " ` $ \ with a backslash; the file's string syntax then doubles every
    // backslash and every percent sign and writes control characters as escapes.
    EXPECT_EQ(LoginItem::execValue("/opt/my apps/say \"hi\"/`x` $HOME\\100%/to\tlvo"),
              R"("/opt/my apps/say \\"hi\\"/\\`x\\` \\$HOME\\\\100%%/to\tlvo")");
    EXPECT_EQ(LoginItem::execValue("/opt/it's;here\n(x)/tolvo"), R"("/opt/it's;here\n(x)/tolvo")");
    // TryExec is a plain path: no quoting and no field codes, only the string syntax.
    EXPECT_EQ(LoginItem::stringValue("/opt/my apps/100%\\to\tlvo"), R"(/opt/my apps/100%\\to\tlvo)");
}

TEST_F(LoginItemTest, AnInstalledProgramIsStartedByNameAndAnyOtherByItsPath) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path ours = scratch / "ours", other = scratch / "other";
    fs::create_directories(ours);
    fs::create_directories(other);
    fs::create_symlink(self, ours / "tolvo");
    writeFile(other / "tolvo", "#!/bin/sh\n");
    fs::permissions(other / "tolvo", fs::perms::owner_all);
    writeFile(scratch / "plain" / "tolvo", "not a program"); // not executable: passed over

    struct Case {
        std::string path;
        bool byName;
    };
    const Case cases[] = {
        {ours.string(), true},
        {(scratch / "plain").string() + ":" + ours.string(), true},
        {other.string() + ":" + ours.string(), false}, // the PATH finds another program first
        {"relative:" + other.string(), false},
        {"", false},
    };
    const char* saved = getenv("PATH");
    const std::string savedPath = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        setenv("PATH", c.path.c_str(), 1);
        ASSERT_TRUE(LoginItem::setEnabled(true));
        const std::string exec = c.byName ? "tolvo" : LoginItem::execValue(self);
        const std::string tryExec = c.byName ? "tolvo" : LoginItem::stringValue(self.string());
        EXPECT_NE(readFile(entry()).find("\nExec=" + exec + " --login\n"), std::string::npos) << readFile(entry());
        EXPECT_NE(readFile(entry()).find("\nTryExec=" + tryExec + "\n"), std::string::npos) << readFile(entry());
    }
    setenv("PATH", savedPath.c_str(), 1);
}
