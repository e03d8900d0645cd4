#include "control/EQSettings.h"
#include "control/SettingsStore.h"

#include "FileContents.h"
#include "ScratchDirectory.h"
#include "TraceRecorder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

namespace fs = std::filesystem;
using namespace tolvo;

using tolvo::test::readFile;
using tolvo::test::writeFile;

namespace {

QJsonObject storedDocument(const fs::path& path) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(readFile(path))).object();
}

// A fresh configuration folder per test, and the trace lines it produced.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.exportAs("XDG_CONFIG_HOME");
        scratch.exportAs("TMPDIR");
    }
    std::vector<std::string> tracesContaining(const std::string& part) {
        std::vector<std::string> found;
        for (const auto& line : traces.lines())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    fs::path settingsFile() const { return scratch / "tolvo" / "settings.json"; }

    test::ScratchDirectory scratch{"settings"};
    test::TraceRecorder traces;
};

struct StoredCase {
    const char* name;
    const char* document;
    std::vector<double> gains;
    double outputGain;
    bool bufferedMode;
    double bufferLatencyMs;
};

const std::vector<double> flat{0, 0, 0, 0, 0};

const StoredCase storedCases[] = {
    {"Absent", nullptr, flat, 0, false, 125},
    {"GainsClampedByBand", R"({"bandGains": [30, -30, 3, 4, 5]})", {24, -24, 3, 4, 5}, 0, false, 125},
    {"GainsAtTheBounds", R"({"bandGains": [24, -24, 23.5, -0.5, 0]})", {24, -24, 23.5, -0.5, 0}, 0, false, 125},
    {"FourGainsIgnoreTheOutputGain", R"({"bandGains": [1, 2, 3, 4], "outputGain": 3})", flat, 0, false, 125},
    {"SixGains", R"({"bandGains": [1, 2, 3, 4, 5, 6], "outputGain": 3})", flat, 0, false, 125},
    {"StringAmongGains", R"({"bandGains": [1, 2, "3", 4, 5], "outputGain": 3})", flat, 0, false, 125},
    {"BooleanAmongGains", R"({"bandGains": [1, 2, true, 4, 5], "outputGain": 3})", flat, 0, false, 125},
    {"GainsNotAnArray", R"({"bandGains": "1,2,3,4,5", "outputGain": 3})", flat, 0, false, 125},
    {"OutputGainClampedHigh", R"({"bandGains": [0, 0, 0, 0, 0], "outputGain": 9})", flat, 6, false, 125},
    {"OutputGainClampedLow", R"({"bandGains": [0, 0, 0, 0, 0], "outputGain": -7})", flat, -6, false, 125},
    {"OutputGainInRange", R"({"bandGains": [1, 0, 0, 0, 0], "outputGain": -2.5})", {1, 0, 0, 0, 0}, -2.5, false, 125},
    {"OutputGainAsString", R"({"bandGains": [1, 0, 0, 0, 0], "outputGain": "3"})", {1, 0, 0, 0, 0}, 0, false, 125},
    {"BufferedModeTrue", R"({"bufferedMode": true})", flat, 0, true, 125},
    {"BufferedModeAsNumber", R"({"bufferedMode": 1})", flat, 0, false, 125},
    {"BufferedModeAsString", R"({"bufferedMode": "true"})", flat, 0, false, 125},
    {"Latency40", R"({"bufferLatencyMs": 40})", flat, 0, false, 40},
    {"LatencyZero", R"({"bufferLatencyMs": 0})", flat, 0, false, 125},
    {"LatencyNegative", R"({"bufferLatencyMs": -5})", flat, 0, false, 125},
    {"LatencyAsString", R"({"bufferLatencyMs": "40"})", flat, 0, false, 125},
};

class StoredValueTest : public SettingsTest, public ::testing::WithParamInterface<StoredCase> {};

} // namespace

TEST_P(StoredValueTest, LoadsUnderTheValueRules) {
    const StoredCase& stored = GetParam();
    if (stored.document) writeFile(settingsFile(), stored.document);

    const EQConfig config = EQSettings::loadConfig();
    const EQConfig& defaults = EQConfig::defaultConfig();
    ASSERT_EQ(config.bands.size(), defaults.bands.size());
    for (std::size_t i = 0; i < config.bands.size(); ++i) {
        EXPECT_EQ(config.bands[i].gain, stored.gains[i]) << "band " << i;
        EXPECT_EQ(config.bands[i].id, defaults.bands[i].id);
        EXPECT_EQ(config.bands[i].label, defaults.bands[i].label);
        EXPECT_EQ(config.bands[i].frequency, defaults.bands[i].frequency);
    }
    EXPECT_EQ(config.outputGain, stored.outputGain);
    EXPECT_EQ(EQSettings::bufferedMode(), stored.bufferedMode);
    EXPECT_EQ(EQSettings::bufferLatencyMs(), stored.bufferLatencyMs);

    // Reading never writes: no defaults registration, no rewritten file.
    if (stored.document)
        EXPECT_EQ(readFile(settingsFile()), stored.document);
    else
        EXPECT_FALSE(fs::exists(scratch / "tolvo"));
    EXPECT_TRUE(tracesContaining("settings").empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, StoredValueTest, ::testing::ValuesIn(storedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, WritesKeepTheirTypesAndLeaveOtherKeysAlone) {
    writeFile(settingsFile(), R"({"bufferedMode": true, "bufferLatencyMs": 40})");
    EXPECT_TRUE(EQSettings::bufferedMode());

    EQConfig config = EQConfig::defaultConfig();
    const double gains[] = {-2, -1, 3, 4, 1.25};
    for (std::size_t i = 0; i < config.bands.size(); ++i) config.bands[i].gain = gains[i];
    EQSettings::saveGains(config.bands);
    SettingsStore::setDouble(EQSettings::Key::outputGain, -3.5);
    SettingsStore::setBool(EQSettings::Key::eqEnabled, true);

    const QJsonObject stored = storedDocument(settingsFile());
    ASSERT_TRUE(stored.value("bandGains").isArray());
    EXPECT_EQ(stored.value("bandGains").toArray(), (QJsonArray{-2, -1, 3, 4, 1.25}));
    EXPECT_TRUE(stored.value("outputGain").isDouble());
    EXPECT_EQ(stored.value("outputGain").toDouble(), -3.5);
    EXPECT_TRUE(stored.value("eqEnabled").isBool());
    EXPECT_TRUE(stored.value("bufferedMode").isBool());
    EXPECT_EQ(stored.value("bufferLatencyMs").toDouble(), 40);

    config.outputGain = -3.5;
    EXPECT_EQ(EQSettings::loadConfig(), config);
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
    EXPECT_EQ(SettingsStore::doubleValue("absent"), 0);
    EXPECT_FALSE(SettingsStore::boolValue("absent"));
}

TEST_F(SettingsTest, AnEditOnDiskWhileRunningSurvivesTheNextWrite) {
    EXPECT_EQ(EQSettings::bufferLatencyMs(), 125);
    EQSettings::saveGains(EQConfig::defaultConfig().bands);

    QJsonObject edited = storedDocument(settingsFile());
    edited.insert("bufferLatencyMs", 40);
    writeFile(settingsFile(), QJsonDocument(edited).toJson().toStdString());
    EXPECT_EQ(EQSettings::bufferLatencyMs(), 40);

    SettingsStore::setDouble(EQSettings::Key::outputGain, 2);
    const QJsonObject stored = storedDocument(settingsFile());
    EXPECT_EQ(stored.value("bufferLatencyMs").toDouble(), 40);
    EXPECT_EQ(stored.value("outputGain").toDouble(), 2);
}

class UnreadableFileTest : public SettingsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreadableFileTest, GivesDefaultsAndIsKeptAsideOnceBeforeBeingReplaced) {
    const std::string original = GetParam();
    writeFile(settingsFile(), original);

    EXPECT_EQ(EQSettings::loadConfig(), EQConfig::defaultConfig());
    EXPECT_FALSE(EQSettings::bufferedMode());
    const auto unreadable = tracesContaining("unreadable");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_TRUE(unreadable[0].starts_with("settings file " + settingsFile().string() + " unreadable: "));
    EXPECT_TRUE(unreadable[0].ends_with(" — using defaults"));
    EXPECT_EQ(readFile(settingsFile()), original) << "reading alone changes nothing";

    EQConfig config = EQConfig::defaultConfig();
    config.bands[0].gain = 6;
    EQSettings::saveGains(config.bands);
    const fs::path aside = scratch / "tolvo" / "settings.json.corrupt";
    EXPECT_EQ(readFile(aside), original);
    EXPECT_EQ(EQSettings::loadConfig(), config);
    EXPECT_EQ(storedDocument(settingsFile()).value("bandGains").toArray().at(0).toDouble(), 6);
    EXPECT_EQ(tracesContaining("kept as " + aside.string()).size(), 1u);

    config.bands[1].gain = 3;
    EQSettings::saveGains(config.bands);
    EXPECT_EQ(EQSettings::loadConfig(), config);
    EXPECT_EQ(readFile(aside), original);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch / "tolvo")) ++files;
    EXPECT_EQ(files, 2u) << "one kept copy and the new file";
}

INSTANTIATE_TEST_SUITE_P(Settings, UnreadableFileTest,
                         ::testing::Values("{\"bandGains\": [1, 2, 3, 4, 5", "", "\xff\xfe garbage",
                                           "[30, -30, 3, 4, 5]", "42", "\"bandGains\""));

TEST_F(SettingsTest, AnEarlierKeptCopyIsNotOverwritten) {
    writeFile(scratch / "tolvo" / "settings.json.corrupt", "first");
    writeFile(settingsFile(), "second");
    EQSettings::saveGains(EQConfig::defaultConfig().bands);
    EXPECT_EQ(readFile(scratch / "tolvo" / "settings.json.corrupt"), "first");
    EXPECT_EQ(readFile(scratch / "tolvo" / "settings.json.corrupt.2"), "second");
    EXPECT_TRUE(storedDocument(settingsFile()).value("bandGains").isArray());
}

TEST_F(SettingsTest, AnUnwritableFolderKeepsTheValuesInMemoryAndTracesOnce) {
    writeFile(scratch / "tolvo", "a file where the folder should be");

    EQConfig config = EQConfig::defaultConfig();
    config.bands[4].gain = -4;
    config.outputGain = 1.5;
    for (int drag = 0; drag < 3; ++drag) {
        EQSettings::saveGains(config.bands);
        SettingsStore::setDouble(EQSettings::Key::outputGain, config.outputGain);
    }
    SettingsStore::setBool(EQSettings::Key::eqEnabled, true);

    EXPECT_EQ(EQSettings::loadConfig(), config);
    EXPECT_TRUE(SettingsStore::boolValue(EQSettings::Key::eqEnabled));
    const auto failures = tracesContaining("not written");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "settings file " + settingsFile().string() + " not written: cannot create " +
                               (scratch / "tolvo").string() + ": Not a directory");
    EXPECT_EQ(readFile(scratch / "tolvo"), "a file where the folder should be");
}

TEST_F(SettingsTest, WithoutAnyConfigurationFolderNothingIsPersisted) {
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");

    EXPECT_FALSE(SettingsStore::filePath());
    EXPECT_EQ(EQSettings::loadConfig(), EQConfig::defaultConfig());
    EQConfig config = EQConfig::defaultConfig();
    config.bands[2].gain = 2;
    EQSettings::saveGains(config.bands);
    EXPECT_EQ(EQSettings::loadConfig(), config);
    EXPECT_EQ(tracesContaining("settings not saved: neither XDG_CONFIG_HOME nor HOME is set").size(), 1u);

    if (!home.empty()) setenv("HOME", home.c_str(), 1);
}
