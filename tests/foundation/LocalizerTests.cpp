/*
 * Checks how the shared localizer chooses the interface language from a stored preference and the
 * system's language list, how it looks texts up by key, and how errors become user messages. The
 * fixture removes the stored preference and the system-language override after each test, because
 * both persist in the shared localizer's inputs and would otherwise carry over into the next test.
 * The table tests read both language tables directly to check that they hold the same keys, that
 * no text is blank, that the %@ placeholders match, and that no text names another platform.
 */
#include "agent/foundation/Localizer.h"
#include "platform/locale/PreferredLanguages.h"
#include "platform/settings/Preferences.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>
#include <system_error>

namespace {

class LocalizerTest : public ::testing::Test {
protected:
    // TearDown runs even when a test fails, so later tests always start with no stored preference
    // and with the real system list.
    void TearDown() override {
        platform::preferences()->remove(QStringLiteral("KorvalithLanguageOverride"));
        platform::locale::setPreferredLanguagesOverride(std::nullopt);
    }
    // Writes the raw value under the preference key and bypasses setLanguageOverride, so malformed
    // values such as a list or an uppercase code can be stored.
    static void storeOverride(const QVariant& value) {
        platform::preferences()->setValue(QStringLiteral("KorvalithLanguageOverride"), value);
    }
};

// An unset preference means nothing is stored. The system field replaces the real system languages
// through the locale override, so results do not depend on the machine running the test.
struct LanguageCase {
    const char* name;
    std::optional<const char*> preference;
    QStringList system;
    AppLanguage expected;
};

void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class LanguageRule : public LocalizerTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageRule, ChoosesTheInterfaceLanguage) {
    const LanguageCase& c = GetParam();
    if (c.preference) storeOverride(QString::fromUtf8(*c.preference));
    platform::locale::setPreferredLanguagesOverride(c.system);
    EXPECT_EQ(Localizer::shared().currentLanguage(), c.expected);
}

// The rules these cases pin down: a stored code that is exactly a known lowercase code wins.
// Otherwise, the first system entry whose first two characters name a known language, ignoring
// case, wins, and failing that the result is English. For example, in {"r", "ro"}, "r" is too
// short and "ro" matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageRule,
    ::testing::Values(
        LanguageCase{"PreferenceBeatsSystem", "en", {"ro_RO.UTF-8"}, AppLanguage::english},
        LanguageCase{"PreferenceRomanian", "ro", {"en_US"}, AppLanguage::romanian},
        LanguageCase{"FirstMatchingSystemEntryWins", std::nullopt, {"de_DE", "ro_RO", "en_US"}, AppLanguage::romanian},
        LanguageCase{"CaseIgnored", std::nullopt, {"RO"}, AppLanguage::romanian},
        LanguageCase{"OnlyFirstTwoCharacters", std::nullopt, {"ro_MD"}, AppLanguage::romanian},
        LanguageCase{"UnknownPreferenceIsIgnored", "fr", {"ro"}, AppLanguage::romanian},
        LanguageCase{"EmptyPreferenceIsIgnored", "", {"ro"}, AppLanguage::romanian},
        LanguageCase{"PreferenceIsExact", "RO", {"en"}, AppLanguage::english},
        LanguageCase{"NoMatchGivesEnglish", std::nullopt, {"de_DE", "fr"}, AppLanguage::english},
        LanguageCase{"NoLanguagesGivesEnglish", std::nullopt, {}, AppLanguage::english},
        LanguageCase{"ShortEntryIsNotAMatch", std::nullopt, {"r", "ro"}, AppLanguage::romanian}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalizerTest, APreferenceChangeTakesEffectOnTheNextLookup) {
    // An empty system list makes the default English regardless of the machine's own settings.
    platform::locale::setPreferredLanguagesOverride(QStringList{});
    EXPECT_EQ(L("button.cancel"), QStringLiteral("Cancel"));
    Localizer::shared().setLanguageOverride(AppLanguage::romanian);
    EXPECT_EQ(L("button.cancel"), QStringLiteral("Anulează"));
    Localizer::shared().setLanguageOverride(std::nullopt);
    // Setting the override to none removes the key instead of storing an empty value.
    EXPECT_FALSE(platform::preferences()->contains(QStringLiteral("KorvalithLanguageOverride")));
    EXPECT_EQ(L("button.cancel"), QStringLiteral("Cancel"));
}

TEST_F(LocalizerTest, TheOverrideIsOnlyAKnownLanguageCode) {
    // Only the exact strings "ro" and "en" count as overrides. An uppercase code, an empty string
    // or a list holding "ro" all read back as no override.
    const std::pair<QVariant, std::optional<AppLanguage>> cases[] = {
        {QStringLiteral("ro"), AppLanguage::romanian},
        {QStringLiteral("en"), AppLanguage::english},
        {QStringLiteral("EN"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringList{QStringLiteral("ro")}, std::nullopt},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.toString().toStdString());
        storeOverride(stored);
        EXPECT_EQ(Localizer::shared().languageOverride(), expected);
    }
    // Once the key is removed, the override reads as none again.
    platform::preferences()->remove(QStringLiteral("KorvalithLanguageOverride"));
    EXPECT_EQ(Localizer::shared().languageOverride(), std::nullopt);
}

TEST_F(LocalizerTest, KnownTextsInBothLanguages) {
    struct Row {
        const char* key;
        const char* english;
        const char* romanian;
    };
    const Row rows[] = {
        {"menu.certificate", "Certificate: %@", "Certificat: %@"},
        {"update.required.menu", "⚠︎ Update required: Korvalith %@", "⚠︎ Actualizare obligatorie: Korvalith %@"},
        {"error.http", "HTTP %@", "HTTP %@"},
        {"error.fault.op.email", "The email address could not be retrieved. (%@)",
         "Adresa de email nu a putut fi obținută. (%@)"},
    };
    // The language is switched before each lookup, so every row checks both tables with the same
    // key.
    for (const Row& row : rows) {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        EXPECT_EQ(L(QString::fromUtf8(row.key)), QString::fromUtf8(row.english)) << row.key;
        Localizer::shared().setLanguageOverride(AppLanguage::romanian);
        EXPECT_EQ(L(QString::fromUtf8(row.key)), QString::fromUtf8(row.romanian)) << row.key;
    }
}

// When neither table has the key, the lookup falls back to the key itself, even with Romanian
// chosen.
TEST_F(LocalizerTest, AKeyInNeitherTableIsReturnedUnchanged) {
    Localizer::shared().setLanguageOverride(AppLanguage::romanian);
    EXPECT_EQ(L("no.such.key"), QStringLiteral("no.such.key"));
}

// The date locale is derived from the chosen interface language, not from the system list.
TEST_F(LocalizerTest, DateLocaleFollowsTheInterfaceLanguage) {
    Localizer::shared().setLanguageOverride(AppLanguage::romanian);
    EXPECT_EQ(Localizer::shared().dateLocale().language(), QLocale::Romanian);
    Localizer::shared().setLanguageOverride(AppLanguage::english);
    EXPECT_EQ(Localizer::shared().dateLocale().language(), QLocale::English);
}

TEST(LocalizerTables, BothTablesHoldTheSameCompleteKeys) {
    const auto& romanian = Localizer::table(AppLanguage::romanian);
    const auto& english = Localizer::table(AppLanguage::english);
    // The fixed count of 258 English keys means that adding or removing a text requires updating
    // this number.
    EXPECT_EQ(english.size(), 258);
    const QList<QString> romanianKeys = romanian.keys();
    const QList<QString> englishKeys = english.keys();
    EXPECT_EQ(QSet<QString>(romanianKeys.begin(), romanianKeys.end()),
              QSet<QString>(englishKeys.begin(), englishKeys.end()));
    // For each key, neither text may be blank after trimming, and both must hold the same number
    // of %@ placeholders, so a formatted message fills the same slots in either language.
    for (auto it = english.begin(); it != english.end(); ++it) {
        EXPECT_FALSE(it.value().trimmed().isEmpty()) << it.key().toStdString();
        EXPECT_FALSE(romanian.value(it.key()).trimmed().isEmpty()) << it.key().toStdString();
        EXPECT_EQ(it.value().count(QStringLiteral("%@")), romanian.value(it.key()).count(QStringLiteral("%@")))
            << it.key().toStdString();
    }
    EXPECT_TRUE(english.contains(QStringLiteral("error.rest.loopbackFailed")));
}

TEST(LocalizerTables, TextsWithABlankLineHoldRealLineFeeds) {
    for (const char* key : {"legacy.trash.body", "signin.stay.message", "import.warning.ctkFailed"}) {
        for (AppLanguage language : allAppLanguages) {
            const QString text = Localizer::table(language).value(QString::fromUtf8(key));
            // A real blank line is two line feed characters; a backslash followed by n, left over
            // from an escaped source, would show up literally.
            EXPECT_TRUE(text.contains(QStringLiteral("\n\n"))) << key;
            EXPECT_FALSE(text.contains(QStringLiteral("\\n"))) << key;
        }
    }
}

// The desktop is Linux: no text sends the user looking for another
// platform's parts.
TEST(LocalizerTables, NoTextNamesAnotherPlatformsParts) {
    // The pattern includes the Romanian term as well, since every table is scanned.
    const QRegularExpression foreign(QStringLiteral(
        R"(macOS|\bMac\b|Mac-|Touch ID|Keychain|CryptoTokenKit|\bDock\b|menu bar|bara de meniu|/Applications|\.app\b)"));
    for (AppLanguage language : allAppLanguages) {
        const QHash<QString, QString>& table = Localizer::table(language);
        for (auto it = table.begin(); it != table.end(); ++it)
            EXPECT_FALSE(foreign.match(it.value()).hasMatch()) << it.key().toStdString() << ": " << it.value().toStdString();
    }
}

// A minimal LocalizedError whose description is whatever the test passes in, possibly none.
class ServerError : public LocalizedError {
public:
    explicit ServerError(std::optional<QString> text) : text_(std::move(text)) {}
    std::optional<QString> errorDescription() const override { return text_; }

private:
    std::optional<QString> text_;
};

TEST(UserMessage, PrefersTheErrorsOwnDescription) {
    EXPECT_EQ(userMessage(ServerError(QStringLiteral("PIN greșit"))), QStringLiteral("PIN greșit"));
    // what() carries the same description, as UTF-8 bytes.
    EXPECT_EQ(QString::fromUtf8(ServerError(QStringLiteral("PIN greșit")).what()), QStringLiteral("PIN greșit"));
}

// An error that is not a LocalizedError falls back to its what() text, decoded with the local
// 8-bit codec, which for a file error is never empty.
TEST(UserMessage, FallsBackToTheStandardDescription) {
    const std::system_error fileError(std::make_error_code(std::errc::no_such_file_or_directory), "open");
    EXPECT_EQ(userMessage(fileError), QString::fromLocal8Bit(fileError.what()));
    EXPECT_FALSE(userMessage(fileError).isEmpty());
}

}  // namespace
