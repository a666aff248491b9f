/*
 * Checks the static helpers of SessionSecondFactor through gtest parameter tables: parseInstant
 * must accept only RFC 3339 instants, mode picks how to authorise from the SMS flag and how far
 * the session second factor expiry lies ahead, isSameUser compares subjects before emails, and
 * three predicates sort thrown errors into kinds of refusal. Each case carries a name that serves
 * as the generated test-name suffix and is also what PrintTo prints on failure. All times are
 * built from one fixed instant, so the results never depend on the wall clock.
 */
#include "agent/service/SessionSecondFactor.h"

#include "agent/service/RestService.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using Mode = SessionSecondFactor::Mode;

// Reference instant for every time table: both the expected parse results and the validUntil
// values in the mode cases are derived from it by adding milliseconds.
const QDateTime noonUtc(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);

// A nullopt text models a field that is absent altogether; a nullopt expected means parsing must
// fail.
struct InstantCase {
    const char* name;
    std::optional<QString> text;
    std::optional<QDateTime> expected;
};

// Found by argument-dependent lookup, because it sits in the same namespace as the case type, so
// gtest prints only the case name instead of dumping the struct's bytes.
void PrintTo(const InstantCase& c, std::ostream* os) { *os << c.name; }

class ParseInstant : public testing::TestWithParam<InstantCase> {};

// Presence is compared first with ASSERT, so the dereference of parsed below is reached only when
// both sides hold a value; comparing milliseconds since the epoch makes a UTC result and an offset
// result equal when they name the same moment.
TEST_P(ParseInstant, ReadsOnlyRfc3339) {
    const auto& c = GetParam();
    const auto parsed = SessionSecondFactor::parseInstant(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << (c.text ? c.text->toStdString() : "<absent>");
    if (c.expected) {
        EXPECT_EQ(parsed->toMSecsSinceEpoch(), c.expected->toMSecsSinceEpoch());
    }
}

// Accepted: fractions kept to milliseconds (".123456789" gives 123 ms, ".5" gives 500 ms), offsets
// folded back to UTC (2026-12-17T01:00+13:00 is noon UTC on the 16th), lower-case t and z,
// surrounding blanks and tabs, and a leap second that lands on the next midnight. Rejected:
// anything without a zone (it is not read as local time), a missing seconds field, a space
// separator, an offset without a colon or out of range, trailing text, an invalid calendar date,
// unpadded fields, non-ASCII digits and a trailing line break, which is not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInstant,
    testing::Values(
        InstantCase{"Utc", QStringLiteral("2026-12-16T12:00:00Z"), noonUtc},
        InstantCase{"Fraction", QStringLiteral("2026-12-16T12:00:00.250Z"), noonUtc.addMSecs(250)},
        InstantCase{"LongFractionCut", QStringLiteral("2026-12-16T12:00:00.123456789Z"), noonUtc.addMSecs(123)},
        InstantCase{"ShortFraction", QStringLiteral("2026-12-16T12:00:00.5Z"), noonUtc.addMSecs(500)},
        InstantCase{"PositiveOffset", QStringLiteral("2026-12-16T14:00:00+02:00"), noonUtc},
        InstantCase{"NegativeOffset", QStringLiteral("2026-12-16T10:30:00-01:30"), noonUtc},
        InstantCase{"OffsetAcrossDate", QStringLiteral("2026-12-17T01:00:00+13:00"), noonUtc},
        InstantCase{"LowerCaseTAndZ", QStringLiteral("2026-12-16t12:00:00z"), noonUtc},
        InstantCase{"BlanksAndTabsAround", QStringLiteral(" \t2026-12-16T12:00:00Z \t"), noonUtc},
        InstantCase{"LeapDay", QStringLiteral("2024-02-29T00:00:00Z"),
                    QDateTime(QDate(2024, 2, 29), QTime(0, 0), Qt::UTC)},
        InstantCase{"LeapSecond", QStringLiteral("2016-12-31T23:59:60Z"),
                    QDateTime(QDate(2017, 1, 1), QTime(0, 0), Qt::UTC)},
        InstantCase{"Absent", std::nullopt, std::nullopt},
        InstantCase{"Empty", QString(), std::nullopt},
        InstantCase{"Blank", QStringLiteral(" \t "), std::nullopt},
        InstantCase{"NoZoneIsNotLocalTime", QStringLiteral("2026-12-16T12:00:00"), std::nullopt},
        InstantCase{"NoZoneWithFraction", QStringLiteral("2026-12-16T12:00:00.250"), std::nullopt},
        InstantCase{"DateOnly", QStringLiteral("2026-12-16"), std::nullopt},
        InstantCase{"NoSeconds", QStringLiteral("2026-12-16T12:00Z"), std::nullopt},
        InstantCase{"SpaceSeparator", QStringLiteral("2026-12-16 12:00:00Z"), std::nullopt},
        InstantCase{"LineBreakNotTrimmed", QStringLiteral("2026-12-16T12:00:00Z\n"), std::nullopt},
        InstantCase{"EmptyFraction", QStringLiteral("2026-12-16T12:00:00.Z"), std::nullopt},
        InstantCase{"OffsetWithoutColon", QStringLiteral("2026-12-16T12:00:00+0200"), std::nullopt},
        InstantCase{"OffsetHoursOnly", QStringLiteral("2026-12-16T12:00:00+02"), std::nullopt},
        InstantCase{"OffsetOutOfRange", QStringLiteral("2026-12-16T12:00:00+24:00"), std::nullopt},
        InstantCase{"TrailingText", QStringLiteral("2026-12-16T12:00:00Zjunk"), std::nullopt},
        InstantCase{"NoLeapDay", QStringLiteral("2023-02-29T00:00:00Z"), std::nullopt},
        InstantCase{"Month13", QStringLiteral("2026-13-01T00:00:00Z"), std::nullopt},
        InstantCase{"Hour24", QStringLiteral("2026-12-16T24:00:00Z"), std::nullopt},
        InstantCase{"Minute60", QStringLiteral("2026-12-16T12:60:00Z"), std::nullopt},
        InstantCase{"ShortYear", QStringLiteral("26-12-16T12:00:00Z"), std::nullopt},
        InstantCase{"UnpaddedMonth", QStringLiteral("2026-1-16T12:00:00Z"), std::nullopt},
        InstantCase{"NonAsciiDigits", QString::fromUtf8("٢٠٢٦-12-16T12:00:00Z"), std::nullopt},
        InstantCase{"EpochNumber", QStringLiteral("1797422400"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A nullopt usesSMS stands for an unknown flag; validForMs is added to noonUtc to build
// validUntil, and nullopt leaves validUntil absent.
struct ModeCase {
    const char* name;
    std::optional<bool> usesSMS;
    std::optional<qint64> validForMs;  // validUntil - now
    Mode expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeTable : public testing::TestWithParam<ModeCase> {};

// The same noonUtc serves as "now", so each case's validForMs is exactly the margin that mode
// sees.
TEST_P(ModeTable, ChoosesHowToAuthorise) {
    const auto& c = GetParam();
    std::optional<QDateTime> validUntil;
    if (c.validForMs) validUntil = noonUtc.addMSecs(*c.validForMs);
    EXPECT_EQ(SessionSecondFactor::mode(c.usesSMS, validUntil, noonUtc), c.expected);
}

// With usesSMS false the answer is pin whatever the date. Otherwise, an absent flag counts as SMS;
// no date gives pinCode; a date counts only when it is strictly more than 30 000 ms ahead (30 001
// gives pinSession, 30 000 exactly gives stale), and now or any past time is stale.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeTable,
    testing::Values(ModeCase{"NoSmsNoDate", false, std::nullopt, Mode::pin},
                    ModeCase{"NoSmsWinsOverValidDate", false, 300'000, Mode::pin},
                    ModeCase{"NoSmsWinsOverStaleDate", false, 10'000, Mode::pin},
                    ModeCase{"SmsNoDate", true, std::nullopt, Mode::pinCode},
                    ModeCase{"AbsentCountsAsSmsNoDate", std::nullopt, std::nullopt, Mode::pinCode},
                    ModeCase{"AbsentCountsAsSmsValid", std::nullopt, 31'000, Mode::pinSession},
                    ModeCase{"At29s", true, 29'000, Mode::stale},
                    ModeCase{"At30sExactly", true, 30'000, Mode::stale},
                    ModeCase{"At30s001", true, 30'001, Mode::pinSession},
                    ModeCase{"At30s5", true, 30'500, Mode::pinSession},
                    ModeCase{"At31s", true, 31'000, Mode::pinSession},
                    ModeCase{"Now", true, 0, Mode::stale},
                    ModeCase{"Past", true, -5'000, Mode::stale},
                    ModeCase{"LongAgo", true, -86'400'000, Mode::stale}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionSecondFactorMode, ComparesInstantsNotClockTimesAcrossZones) {
    // 14:00:31+02:00 is 31 s after noon UTC.
    const auto validUntil = SessionSecondFactor::parseInstant(QStringLiteral("2026-12-16T14:00:31+02:00"));
    ASSERT_TRUE(validUntil);
    // Read in UTC this is 12:00:31, so the 31 s margin clears the 30 s threshold even though the
    // clock time written is 14:00.
    EXPECT_EQ(SessionSecondFactor::mode(true, validUntil, noonUtc), Mode::pinSession);
    // 14:00:30+02:00 is exactly 30 s after noon UTC and so falls on the stale side of the
    // boundary.
    const auto justStale = SessionSecondFactor::parseInstant(QStringLiteral("2026-12-16T14:00:30+02:00"));
    EXPECT_EQ(SessionSecondFactor::mode(true, justStale, noonUtc), Mode::stale);
}

// The current pair belongs to the signed-in user and the new pair to the incoming identity; any of
// the four may be absent.
struct SameUserCase {
    const char* name;
    std::optional<QString> currentSubject, currentEmail, newSubject, newEmail;
    bool expected;
};

void PrintTo(const SameUserCase& c, std::ostream* os) { *os << c.name; }

class SameUser : public testing::TestWithParam<SameUserCase> {};

TEST_P(SameUser, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(SessionSecondFactor::isSameUser(c.currentSubject, c.currentEmail, c.newSubject, c.newEmail), c.expected);
}

// Short helpers that keep the table rows readable; s reads its text as UTF-8.
const std::optional<QString> none;
QString s(const char* text) { return QString::fromUtf8(text); }

// Subjects decide alone when both are non-blank after trimming, and they compare case-sensitively
// ("abc-1" against "ABC-1" is false even with equal emails). Otherwise emails decide: they are
// trimmed and compared ignoring case, and a missing or blank email on either side gives false, as
// do all-missing and all-empty inputs.
INSTANTIATE_TEST_SUITE_P(
    Table, SameUser,
    testing::Values(
        SameUserCase{"SameSubject", s("abc-1"), none, s("abc-1"), none, true},
        SameUserCase{"SubjectTrailingBlank", s("abc-1 "), none, s("\tabc-1"), none, true},
        SameUserCase{"SubjectCaseCounts", s("abc-1"), s("a@x.ro"), s("ABC-1"), s("a@x.ro"), false},
        SameUserCase{"DifferentSubjectsBeatSameEmail", s("abc-1"), s("a@x.ro"), s("abc-2"), s("a@x.ro"), false},
        SameUserCase{"SameSubjectBeatsDifferentEmail", s("abc-1"), s("a@x.ro"), s("abc-1"), s("b@x.ro"), true},
        SameUserCase{"OneSubjectMissingUsesEmail", s("abc-1"), s("a@x.ro"), none, s("A@X.RO"), true},
        SameUserCase{"BlankSubjectUsesEmail", s("  "), s("a@x.ro"), s("abc-1"), s("a@x.ro"), true},
        SameUserCase{"EmailsIgnoreCase", none, s("Ana@Example.RO"), none, s("ana@example.ro"), true},
        SameUserCase{"EmailsTrimmed", none, s(" ana@example.ro"), none, s("ana@example.ro\t"), true},
        SameUserCase{"DifferentEmails", none, s("ana@example.ro"), none, s("ion@example.ro"), false},
        SameUserCase{"OneEmailMissing", none, s("ana@example.ro"), none, none, false},
        SameUserCase{"BlankEmail", none, s("ana@example.ro"), none, s(" "), false},
        SameUserCase{"NothingUsable", none, none, none, none, false},
        SameUserCase{"EmptyEverything", s(""), s(""), s(""), s(""), false}),
    [](const auto& info) { return std::string(info.param.name); });

// raise throws the error under test; the three flags are the expected answers of the three
// predicates for that error.
struct RefusalCase {
    const char* name;
    std::function<void()> raise;
    bool pinOnlyRefusal;
    bool disablesPinOnly;
    bool invalidAuthenticationData;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

using RestError = RestService::RestError;
// The lambda captures by value, so each table row owns its code and description after this helper
// returns; the status defaults to 400.
std::function<void()> api(const char* code, std::optional<QString> description = std::nullopt, int status = 400) {
    return [=] { throw RestError::apiError(QString::fromUtf8(code), description, status); };
}

class Refusals : public testing::TestWithParam<RefusalCase> {};

// Catching by std::exception hands the predicates a base-class reference, so they must recognise a
// RestError behind it and also cope with exceptions that are not RestErrors.
TEST_P(Refusals, Classify) {
    const auto& c = GetParam();
    try {
        c.raise();
        // Reached only if raise returns normally; this fails the case instead of passing it
        // silently.
        FAIL() << "nothing thrown";
    } catch (const std::exception& error) {
        EXPECT_EQ(SessionSecondFactor::isPinOnlyRefusal(error), c.pinOnlyRefusal);
        EXPECT_EQ(SessionSecondFactor::disablesPinOnly(error), c.disablesPinOnly);
        EXPECT_EQ(SessionSecondFactor::isInvalidAuthenticationData(error), c.invalidAuthenticationData);
    }
}

// second_factor_required, in any letter case, is a pin-only refusal. invalid_request counts, and
// also disables pin-only, only when its description contains "otp" in any case, even inside
// another word such as "hotpath". "OTP" in the description of other codes does not count.
// invalid_authentication_data is flagged on its own whatever its description. Non-API RestError
// kinds and plain exceptions match none of the three.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    testing::Values(
        RefusalCase{"SecondFactorRequired", api("second_factor_required"), true, false, false},
        RefusalCase{"SecondFactorRequiredUpperCase", api("SECOND_FACTOR_REQUIRED", QStringLiteral("x")), true, false,
                    false},
        RefusalCase{"InvalidRequestMentioningOtp", api("invalid_request", QStringLiteral("missing otp value")), true,
                    true, false},
        RefusalCase{"InvalidRequestMentioningOTPUpper", api("Invalid_Request", QStringLiteral("An OTP is required")),
                    true, true, false},
        RefusalCase{"InvalidRequestOtpInsideWord", api("invalid_request", QStringLiteral("hotpath failed")), true,
                    true, false},
        RefusalCase{"InvalidRequestWithoutDescription", api("invalid_request"), false, false, false},
        RefusalCase{"InvalidRequestOtherDescription", api("invalid_request", QStringLiteral("bad hash")), false,
                    false, false},
        RefusalCase{"OtpInOtherCodesDescription", api("invalid_otp", QStringLiteral("OTP wrong")), false, false,
                    false},
        RefusalCase{"InvalidAuthenticationData", api("invalid_authentication_data"), false, false, true},
        RefusalCase{"InvalidAuthenticationDataUpper", api("INVALID_AUTHENTICATION_DATA", QStringLiteral("OTP")),
                    false, false, true},
        RefusalCase{"InvalidPin", api("invalid_pin"), false, false, false},
        RefusalCase{"HttpError", [] { throw RestError::httpError(400); }, false, false, false},
        RefusalCase{"ParseErrorNamingOtp", [] { throw RestError::parseError(QStringLiteral("OTP")); }, false, false,
                    false},
        RefusalCase{"SessionExpired", [] { throw RestError::sessionExpired(); }, false, false, false},
        RefusalCase{"NotARestError", [] { throw std::runtime_error("second_factor_required OTP"); }, false, false,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
