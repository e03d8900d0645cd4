#include "control/ExcludedApps.h"
#include "control/SettingsStore.h"

#include "FileContents.h"
#include "ScratchDirectory.h"
#include "TraceRecorder.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

using namespace tolvo;

namespace {

class ExcludedAppsTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.exportAs("XDG_CONFIG_HOME");
        scratch.exportAs("TMPDIR");
    }
    void TearDown() override { SettingsStore::flush(); }

    std::vector<std::string> dropLines() {
        std::vector<std::string> found;
        for (const auto& line : traces.lines())
            if (line.find("excludedApps") != std::string::npos) found.push_back(line);
        return found;
    }

    test::ScratchDirectory scratch{"excluded-apps"};
    test::TraceRecorder traces;
};

struct StoredList {
    const char* name;
    std::string document;
    std::vector<std::string> kept;
    std::size_t dropped; // trace lines
};

const std::string longName(ExcludedApps::maxNameBytes, 'a');

std::string repeated(const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

const StoredList storedLists[] = {
    {"Absent", "{}", {}, 0},
    {"Empty", R"({"excludedApps": []})", {}, 0},
    {"Names", R"({"excludedApps": ["mpv", "Firefox Web Browser", "zoom"]})", {"mpv", "Firefox Web Browser", "zoom"}, 0},
    {"EachBadEntryAlone",
     R"({"excludedApps": ["mpv", 3, "", "   ", null, {"name": "x"}, ["obs"], true, "tab\there", "obs"]})",
     {"mpv", "obs"},
     8},
    {"SurroundingSpaceTrimmedAndRepeatsDropped", R"({"excludedApps": [" mpv ", "mpv", "MPV"]})", {"mpv", "MPV"}, 1},
    {"NulInsideAName", R"({"excludedApps": ["a\u0000b", "c"]})", {"c"}, 1},
    {"LongestNameKeptOneMoreDropped",
     R"({"excludedApps": [")" + longName + R"(", ")" + longName + R"(b"]})", {longName}, 1},
    {"Utf8", R"({"excludedApps": ["lecteur-\u00e9t\u00e9"]})", {"lecteur-\u00e9t\u00e9"}, 0},
    // 128 characters, 256 bytes.
    {"LengthCountedInBytes", R"({"excludedApps": [")" + repeated("\\u00e9", 128) + R"("]})", {}, 1},
    {"NotAnArray", R"({"excludedApps": "mpv"})", {}, 1},
};

class StoredListTest : public ExcludedAppsTest, public ::testing::WithParamInterface<StoredList> {};

} // namespace

TEST_P(StoredListTest, KeepsTheNamesAndDropsEachBadEntryWithATraceLine) {
    const StoredList& stored = GetParam();
    test::writeFile(scratch / "tolvo" / "settings.json", stored.document);
    EXPECT_EQ(ExcludedApps::load(), stored.kept);
    EXPECT_EQ(dropLines().size(), stored.dropped);
}

INSTANTIATE_TEST_SUITE_P(ExcludedApps, StoredListTest, ::testing::ValuesIn(storedLists),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExcludedAppsTest, ASavedListIsAnArrayOfItsNamesInOrder) {
    ExcludedApps::save({"zoom", "mpv"});
    SettingsStore::flush();
    const QJsonObject stored =
        QJsonDocument::fromJson(QByteArray::fromStdString(test::readFile(scratch / "tolvo" / "settings.json"))).object();
    EXPECT_EQ(stored.value("excludedApps").toArray(), (QJsonArray{"zoom", "mpv"}));
    EXPECT_EQ(ExcludedApps::load(), (std::vector<std::string>{"zoom", "mpv"}));
}
