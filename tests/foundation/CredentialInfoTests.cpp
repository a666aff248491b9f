/*
 * Tests how rest::CredentialInfo turns its authorisation expression into a set of factor names,
 * decides whether SMS is needed, and recognises a cloud medium type.
 */
#include "agent/foundation/CredentialInfo.h"

#include <gtest/gtest.h>

namespace {

struct FactorCase {
    const char* name;
    std::optional<QString> expression;
    QSet<QString> factors;
    bool usesSMS;
};

void PrintTo(const FactorCase& c, std::ostream* os) { *os << c.name; }

class CredentialFactors : public ::testing::TestWithParam<FactorCase> {};

// An absent expression has no factors to compare, so only usesSMS is checked; the last case shows
// it then counts as needing SMS.
TEST_P(CredentialFactors, ParsesTheExpression) {
    const FactorCase& c = GetParam();
    if (c.expression) {
        EXPECT_EQ(rest::authFactors(*c.expression), c.factors);
    }
    rest::CredentialInfo info;
    info.authExpression = c.expression;
    EXPECT_EQ(info.usesSMS(), c.usesSMS);
}

// Spaces, tabs, line feeds and parentheses separate words, but a carriage return does not.
// Operators drop out in any case, names come out upper case, and SMS must be a whole word.
INSTANTIATE_TEST_SUITE_P(
    Expressions, CredentialFactors,
    ::testing::Values(
        FactorCase{"PinAndSms", QStringLiteral("(PIN AND sms)"), {"PIN", "SMS"}, true},
        FactorCase{"ParenthesesSeparate", QStringLiteral("(pin)or(Sms)"), {"PIN", "SMS"}, true},
        FactorCase{"TabsAndLineFeeds", QStringLiteral("PIN\tXOR\n\n  OTP"), {"PIN", "OTP"}, false},
        FactorCase{"OnlyOperators", QStringLiteral("( and Or xor NOT )"), {}, false},
        FactorCase{"Empty", QString(), {}, false},
        FactorCase{"PinAlone", QStringLiteral("PIN"), {"PIN"}, false},
        FactorCase{"SmsInsideAnotherName", QStringLiteral("SMSX AND PIN"), {"SMSX", "PIN"}, false},
        FactorCase{"CarriageReturnIsNoSeparator", QStringLiteral("PIN\rAND SMS"), {"PIN\rAND", "SMS"}, true},
        FactorCase{"NoExpression", std::nullopt, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the exact word, in any letter case, counts; a trailing space or no value gives false.
TEST(CredentialInfo, IsCloudIgnoresCaseOfTheMediumType) {
    const std::vector<std::pair<std::optional<QString>, bool>> cases = {
        {QStringLiteral("cloud"), true}, {QStringLiteral("Cloud"), true},  {QStringLiteral("CLOUD"), true},
        {QStringLiteral("HSM"), false},  {QStringLiteral("cloud "), false}, {std::nullopt, false},
    };
    for (const auto& [medium, cloud] : cases) {
        rest::CredentialInfo info;
        info.mediumType = medium;
        EXPECT_EQ(info.isCloud(), cloud) << (medium ? qPrintable(*medium) : "none");
    }
}

}  // namespace
