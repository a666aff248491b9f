/*
 * Checks how the gate keeps a required minimum build in the preferences and compares it with the
 * installed build it is given. A gate removes a stored requirement when it is made, if the
 * installed build already meets it. requirement() reads the preferences on each call, and the
 * version falls back to the build when it is missing. apply() stores or removes a verdict, and it
 * calls onChange and logs only when the stored requirement really changes. Each test starts and
 * ends with both keys removed, so no stored requirement passes from one test to the next.
 */
#include "agent/core/UpdateGate.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/settings/Preferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using Requirement = UpdatePolicy::Requirement;

// The line apply() logs when it stores a new or changed blocking requirement: here build 105,
// shown as 1.0.5, against installed build 100.
const QString blockedLine = QStringLiteral("INFO Update obligatoriu: build 100 < 105 (1.0.5) — semnarea e blocată");
// The line logged when the feed removes a requirement that is still unmet. A requirement removed
// because it was already met logs nothing.
const QString liftedLine = QStringLiteral("INFO Update obligatoriu ridicat de feed — semnarea e permisă");

class UpdateGateTest : public testing::Test {
protected:
    // The preferences are not scoped to a test, so both keys are cleared before and after, and no
    // test sees a requirement another one stored.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    static void clear() {
        const auto preferences = platform::preferences();
        preferences->remove(UpdateGate::requiredBuildKey);
        preferences->remove(UpdateGate::requiredVersionKey);
    }
    // Writes the keys directly, without going through the gate. A nullopt version leaves the
    // version key unset, so the fallback to the build can be tested.
    static void store(const QString& build, const std::optional<QString>& version) {
        const auto preferences = platform::preferences();
        preferences->setValue(UpdateGate::requiredBuildKey, build);
        if (version) preferences->setValue(UpdateGate::requiredVersionKey, *version);
    }
    static QVariant stored(const QString& key) { return platform::preferences()->value(key); }
};

// Each row stores build as the requirement and then makes a gate for host. The requirement is kept
// only when host compares below build, part by part as numbers: 1.10 meets 1.9, but 1.9 does not
// meet 1.10.
TEST_F(UpdateGateTest, StartDropsARequirementTheInstalledBuildMeets) {
    struct Row {
        const char* host;
        const char* build;
        bool kept;
    } const rows[] = {{"100", "105", true}, {"100", "100", false}, {"106", "105", false},
                      {"0", "1", true},     {"1.10", "1.9", false}, {"1.9", "1.10", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.host) + " / " + row.build);
        store(QString::fromLatin1(row.build), QStringLiteral("v"));
        LogCapture log;
        UpdateGate gate{QString::fromLatin1(row.host)};
        EXPECT_EQ(gate.requirement().has_value(), row.kept);
        // A dropped requirement loses the version key as well as the build key, and the drop logs
        // nothing.
        EXPECT_EQ(stored(UpdateGate::requiredVersionKey).isValid(), row.kept);
        EXPECT_EQ(gate.isUpdateRequired(), row.kept);
        EXPECT_TRUE(log.lines().isEmpty());
        // All rows use one fixture, so each row clears what it stored before the next row runs.
        clear();
    }
}

TEST_F(UpdateGateTest, StoredVersionFallsBackToTheBuild) {
    store(QStringLiteral("105"), std::nullopt);
    UpdateGate gate{QStringLiteral("100")};
    // The version written after the gate was made shows up without a new gate, because
    // requirement() reads the preferences on every call.
    EXPECT_EQ(gate.requirement(), (Requirement{"105", "105"}));
    store(QStringLiteral("105"), QStringLiteral("1.0.5"));
    EXPECT_EQ(gate.requirement(), (Requirement{"105", "1.0.5"}));
}

// A CFBundleVersion given as a JSON number instead of a string reads as build 0, and so does a
// missing key.
TEST_F(UpdateGateTest, InstalledBuildIsTheInfoTextElseZero) {
    testsupport::ScratchDir dir;
    const std::pair<const char*, const char*> rows[] = {
        {R"({"CFBundleVersion": "104"})", "104"},
        {R"({"CFBundleVersion": 104})", "0"},
        {R"({})", "0"},
    };
    for (const auto& [json, expected] : rows) {
        SCOPED_TRACE(json);
        testsupport::writeAll(dir.file("Info.json"), json);
        platform::bundle::setInfoPathOverride(dir.file("Info.json"));
        EXPECT_EQ(UpdateGate::installedBuild(), QString::fromLatin1(expected));
    }
    // Clears the override so that later tests do not read this scratch file.
    platform::bundle::setInfoPathOverride(QString());
}

// The feed's verdicts in the order an agent meets them, with what each must
// store, log and report.
TEST_F(UpdateGateTest, ApplyStoresLogsAndReportsOnlyChanges) {
    UpdateGate gate{QStringLiteral("100")};
    int changes = 0;
    gate.onChange = [&] { ++changes; };

    // The steps run in order on one gate, so stored and changes build up from step to step. A
    // verdict the installed build already meets stores nothing. Repeating the stored requirement
    // counts no change. A new display version on its own counts as a change and logs again.
    struct Step {
        const char* what;
        std::optional<Requirement> verdict;
        std::optional<Requirement> stored;
        int changes;
        QStringList log;
    } const steps[] = {
        {"no requirement, nothing stored", std::nullopt, std::nullopt, 0, {}},
        {"a requirement already met", Requirement{"100", "1.0.0"}, std::nullopt, 0, {}},
        {"a blocking requirement", Requirement{"105", "1.0.5"}, Requirement{"105", "1.0.5"}, 1, {blockedLine}},
        {"the same an hour later", Requirement{"105", "1.0.5"}, Requirement{"105", "1.0.5"}, 1, {}},
        {"a new display version", Requirement{"105", "1.0.5b"}, Requirement{"105", "1.0.5b"}, 2,
         {QStringLiteral("INFO Update obligatoriu: build 100 < 105 (1.0.5b) — semnarea e blocată")}},
        {"the minimum lowered to the installed build", Requirement{"100", "1.0.0"}, std::nullopt, 3, {liftedLine}},
        {"blocking again", Requirement{"105", "1.0.5"}, Requirement{"105", "1.0.5"}, 4, {blockedLine}},
        {"no critical item any more", std::nullopt, std::nullopt, 5, {liftedLine}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        LogCapture log;
        gate.apply(step.verdict);
        EXPECT_EQ(gate.requirement(), step.stored);
        EXPECT_EQ(gate.isUpdateRequired(), step.stored.has_value());
        EXPECT_EQ(changes, step.changes);
        EXPECT_EQ(log.lines(), step.log);
    }
}

TEST_F(UpdateGateTest, RemovingAMetRequirementReportsWithoutTheLiftedLine) {
    UpdateGate gate{QStringLiteral("110")};
    // saveRequirement writes without the met check that a new gate makes, which is how a met
    // requirement can be stored here.
    gate.saveRequirement(Requirement{"105", "1.0.5"});  // stored by an older build, met by this one
    int changes = 0;
    gate.onChange = [&] { ++changes; };
    LogCapture log;
    // Removing a requirement the installed build already meets reports the change but logs no
    // lifted line, since the block was not in force.
    gate.apply(std::nullopt);
    EXPECT_FALSE(gate.requirement().has_value());
    EXPECT_FALSE(stored(UpdateGate::requiredBuildKey).isValid());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(UpdateGateTest, RequirementOutlivesTheGate) {
    // A temporary gate: what it applies stays in the preferences after the object is gone.
    UpdateGate{QStringLiteral("100")}.apply(Requirement{"105", "1.0.5"});
    EXPECT_EQ(stored(UpdateGate::requiredBuildKey).toString(), QStringLiteral("105"));
    EXPECT_EQ(stored(UpdateGate::requiredVersionKey).toString(), QStringLiteral("1.0.5"));
    EXPECT_TRUE(UpdateGate{QStringLiteral("100")}.isUpdateRequired());
    // Making a gate for build 105 removes the stored 105 requirement as met, and the next line
    // sees that it is gone.
    EXPECT_FALSE(UpdateGate{QStringLiteral("105")}.isUpdateRequired());
    EXPECT_FALSE(UpdateGate{QStringLiteral("100")}.requirement().has_value());  // the 105 start removed it
}

}  // namespace
