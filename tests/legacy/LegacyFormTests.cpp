// The text rules the two legacy windows share.
#include "agent/legacy/LegacyForm.h"
#include "tests/legacy/LegacyTestSupport.h"

#include <gtest/gtest.h>

namespace {

// The moment the last SMS went out; each cooldown case sets now to this plus elapsedMs, so no
// result depends on the wall clock.
const QDateTime sentAt(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);

struct CooldownCase {
    const char* name;
    std::optional<qint64> elapsedMs;  // since the last SMS; none: no SMS yet
    // Whole seconds still to wait before a new SMS may be requested, 0 when one may be sent now.
    int remaining;
};

// Printing only the name makes a failing row appear by its case name in the test output.
void PrintTo(const CooldownCase& c, std::ostream* os) { *os << c.name; }

class SmsCooldown : public ::testing::TestWithParam<CooldownCase> {};

TEST_P(SmsCooldown, CountsWholeSecondsDown) {
    const CooldownCase& c = GetParam();
    // With no elapsed time given there is no last SMS, and value_or(0) makes now equal sentAt.
    const std::optional<QDateTime> last = c.elapsedMs ? std::optional(sentAt) : std::nullopt;
    EXPECT_EQ(legacyform::smsCooldownRemaining(last, sentAt.addMSecs(c.elapsedMs.value_or(0))), c.remaining);
}

// The count rounds up and stays within 0..60: 20,500 ms leaves 39.5 s, shown as 40, 59,999 ms
// still gives 1, and a clock set back an hour gives 60, not more.
INSTANTIATE_TEST_SUITE_P(Table, SmsCooldown,
                         ::testing::Values(CooldownCase{"NoSmsYet", std::nullopt, 0},
                                           CooldownCase{"JustSent", 0, 60},
                                           CooldownCase{"AFewMillisecondsLater", 1, 60},
                                           CooldownCase{"TwentyAndAHalfSecondsLater", 20'500, 40},
                                           CooldownCase{"LastSecondStarts", 59'000, 1},
                                           CooldownCase{"LastMillisecond", 59'999, 1},
                                           CooldownCase{"SixtySeconds", 60'000, 0},
                                           CooldownCase{"LongAfter", 3'600'000, 0},
                                           CooldownCase{"ClockSetBackAnHour", -3'600'000, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SmsCooldownMessage, NamesTheSecondsInTheInterfaceLanguage) {
    {
        // The inner block ends the English override before the Romanian one is set, which lasts to
        // the end of the test.
        const ScopedLanguage english(AppLanguage::english);
        EXPECT_EQ(legacyform::smsCooldownMessage(40),
                  "An SMS code has already been sent. Use the code received earlier — you can request a new code in 40 s.");
    }
    const ScopedLanguage romanian(AppLanguage::romanian);
    EXPECT_EQ(legacyform::smsCooldownMessage(7),
              "Un cod SMS a fost deja trimis. Folosiți codul primit anterior — puteți cere un cod nou în 7 s.");
}

struct CodeCase {
    const char* name;
    QString code;
    // The translation key the check should return, or none when the code is accepted.
    std::optional<QString> problem;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class OtpCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(OtpCode, OnlyTheNumberOfCharactersCounts) {
    EXPECT_EQ(legacyform::otpCodeProblem(GetParam().code), GetParam().problem);
}

// An empty code gets its own key, not the six-character one; letters pass, and a character outside
// the basic plane takes two UTF-16 units but counts as one.
INSTANTIATE_TEST_SUITE_P(
    Table, OtpCode,
    ::testing::Values(CodeCase{"Empty", QString(), QStringLiteral("error.enterOtp")},
                      CodeCase{"SixDigits", QStringLiteral("482913"), std::nullopt},
                      CodeCase{"LettersPass", QStringLiteral("48a91b"), std::nullopt},
                      CodeCase{"FiveCharacters", QStringLiteral("48291"), QStringLiteral("error.otpSixDigits")},
                      CodeCase{"SevenCharacters", QStringLiteral("4829134"), QStringLiteral("error.otpSixDigits")},
                      // Seven UTF-16 units, six characters: an accent that combines.
                      CodeCase{"CombiningAccent", QStringLiteral("48291e\u0301"), std::nullopt},
                      CodeCase{"CharacterBeyondTheBasicPlane", QString::fromUtf8("48291\xF0\x9F\x94\x91"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
