/*
 * Tests the restwire decoders, each of which turns a response body into an optional value that is
 * empty when the body is not a JSON object or a known key has the wrong type. Table suites check
 * only whether a body decodes, and single tests check the decoded values. The cases show that
 * unknown keys are ignored, null counts as absent, optional keys may be missing, and one bad
 * nested entry rejects the whole answer. decodeLooseBase64 is checked separately for which
 * whitespace it drops and which input it refuses.
 */
#include "agent/service/RestWire.h"

#include <gtest/gtest.h>

namespace {

using namespace restwire;

struct BodyCase {
    const char* name;
    const char* body;
    bool readable;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class ListAnswer : public testing::TestWithParam<BodyCase> {};
// Only success or failure is checked; the failure message shows the body.
TEST_P(ListAnswer, ReadableOrNot) {
    EXPECT_EQ(CredentialsListResponse::decode(GetParam().body).has_value(), GetParam().readable) << GetParam().body;
}
// The top level must be an object; credentialIDs and credentialInfos are optional arrays, and null
// counts as missing; every ID must be a string; each info needs a string credentialID; cert, auth
// and mirovance must be objects whose known fields are strings and whose certificates is an array;
// unknown fields such as extra are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ListAnswer,
    testing::Values(
        BodyCase{"Empty", "{}", true},
        BodyCase{"IdsOnly", R"({"credentialIDs":["a","b"]})", true},
        BodyCase{"UnknownKeysIgnored", R"({"credentialIDs":[],"onlyValid":true,"nextPageToken":"x"})", true},
        BodyCase{"NullCountsAsAbsent", R"({"credentialIDs":null,"credentialInfos":null})", true},
        BodyCase{"FullInfo",
                 R"({"credentialInfos":[{"credentialID":"c1","cert":{"certificates":["AAAA"],"subjectDN":"CN=A",
                     "status":"valid"},"auth":{"mode":"explicit","expression":"PIN AND SMS"},
                     "mirovance":{"mediumType":"CLOUD","extra":1}}]})",
                 true},
        BodyCase{"NotJson", "<html>", false},
        BodyCase{"EmptyBody", "", false},
        BodyCase{"TopLevelArray", R"([{"credentialID":"c1"}])", false},
        BodyCase{"TopLevelString", R"("x")", false},
        BodyCase{"IdsNotArray", R"({"credentialIDs":"a"})", false},
        BodyCase{"IdNotString", R"({"credentialIDs":["a",2]})", false},
        BodyCase{"IdNull", R"({"credentialIDs":["a",null]})", false},
        BodyCase{"InfosNotArray", R"({"credentialInfos":{}})", false},
        BodyCase{"InfoWithoutId", R"({"credentialInfos":[{"cert":{}}]})", false},
        BodyCase{"InfoIdNull", R"({"credentialInfos":[{"credentialID":null}]})", false},
        BodyCase{"InfoIdNumber", R"({"credentialInfos":[{"credentialID":7}]})", false},
        BodyCase{"CertNotObject", R"({"credentialInfos":[{"credentialID":"c","cert":"x"}]})", false},
        BodyCase{"CertificatesNotArray", R"({"credentialInfos":[{"credentialID":"c","cert":{"certificates":"x"}}]})",
                 false},
        BodyCase{"SubjectNotString", R"({"credentialInfos":[{"credentialID":"c","cert":{"subjectDN":1}}]})", false},
        BodyCase{"StatusNotString", R"({"credentialInfos":[{"credentialID":"c","cert":{"status":true}}]})", false},
        BodyCase{"ExpressionNotString", R"({"credentialInfos":[{"credentialID":"c","auth":{"expression":[]}}]})",
                 false},
        BodyCase{"ModeNotString", R"({"credentialInfos":[{"credentialID":"c","auth":{"mode":1}}]})", false},
        BodyCase{"MediumTypeNotString",
                 R"({"credentialInfos":[{"credentialID":"c","mirovance":{"mediumType":1}}]})", false},
        BodyCase{"OneBadEntrySpoilsAll",
                 R"({"credentialInfos":[{"credentialID":"c1"},{"credentialID":"c2","cert":[]}]})", false}),
    [](const auto& info) { return std::string(info.param.name); });

class InfoAnswer : public testing::TestWithParam<BodyCase> {};
TEST_P(InfoAnswer, ReadableOrNot) {
    EXPECT_EQ(CredentialInfoResponse::decode(GetParam().body).has_value(), GetParam().readable) << GetParam().body;
}
// sessionSecondFactor must be an object and validUntil a string, but the string need not be a
// date: reading the date is left to the client, which then gives no hint, and cert must be an
// object when present.
INSTANTIATE_TEST_SUITE_P(
    Table, InfoAnswer,
    testing::Values(BodyCase{"Empty", "{}", true},
                    BodyCase{"WithHint", R"({"sessionSecondFactor":{"validUntil":"2026-12-16T12:00:00Z"}})", true},
                    BodyCase{"HintWithoutDate", R"({"sessionSecondFactor":{}})", true},
                    BodyCase{"UnparseableDateIsStillReadable", R"({"sessionSecondFactor":{"validUntil":"soon"}})",
                             true},
                    BodyCase{"HintNotObject", R"({"sessionSecondFactor":"2026-12-16T12:00:00Z"})", false},
                    BodyCase{"DateNotString", R"({"sessionSecondFactor":{"validUntil":1797422400}})", false},
                    BodyCase{"CertNotObject", R"({"cert":["AAAA"]})", false},
                    BodyCase{"NotObject", "[]", false}, BodyCase{"NotJson", "ok", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Decoding keeps the order and spelling of values as sent, including a lower-case medium type, and
// leaves sub-objects that are missing as empty optionals.
TEST(ListAnswer, KeepsOrderAndValues) {
    const auto list = CredentialsListResponse::decode(
        R"({"credentialIDs":["b","a"],"credentialInfos":[{"credentialID":"x","cert":{"certificates":["P","Q"],
            "subjectDN":"CN=X"},"auth":{"expression":"PIN"},"mirovance":{"mediumType":"cloud"}},{"credentialID":"y"}]})");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->credentialIDs, (QStringList{"b", "a"}));
    ASSERT_TRUE(list->credentialInfos);
    ASSERT_EQ(list->credentialInfos->size(), 2u);
    const auto& first = list->credentialInfos->at(0);
    EXPECT_EQ(first.credentialID, "x");
    ASSERT_TRUE(first.cert && first.auth && first.mirovance);
    EXPECT_EQ(first.cert->certificates, (QStringList{"P", "Q"}));
    EXPECT_EQ(first.cert->subjectDN, "CN=X");
    EXPECT_EQ(first.auth->expression, "PIN");
    EXPECT_EQ(first.mirovance->mediumType, "cloud");
    const auto& second = list->credentialInfos->at(1);
    EXPECT_EQ(second.credentialID, "y");
    EXPECT_FALSE(second.cert || second.auth || second.mirovance);
}

// One row: a body and the SAD expected, with nullopt meaning the decode fails.
struct SadCase {
    const char* name;
    const char* body;
    std::optional<QString> sad;
};
void PrintTo(const SadCase& c, std::ostream* os) { *os << c.name; }
class AuthorizeAnswer : public testing::TestWithParam<SadCase> {};
TEST_P(AuthorizeAnswer, NeedsAStringSad) {
    const auto answer = AuthorizeResponse::decode(GetParam().body);
    // A failed decode maps to nullopt, so one comparison covers both a decoded SAD and a rejected
    // answer.
    EXPECT_EQ(answer ? std::optional<QString>(answer->SAD) : std::nullopt, GetParam().sad);
}
// SAD must be a string, and expiresIn is optional but must be an integer when present: a text or
// 1.5 rejects the whole answer even though the SAD is fine.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizeAnswer,
    testing::Values(SadCase{"SadOnly", R"({"SAD":"s-1"})", QStringLiteral("s-1")},
                    SadCase{"WithExpiry", R"({"SAD":"s-1","expiresIn":300})", QStringLiteral("s-1")},
                    SadCase{"NoSad", R"({"expiresIn":300})", std::nullopt},
                    SadCase{"NullSad", R"({"SAD":null})", std::nullopt},
                    SadCase{"SadNumber", R"({"SAD":12})", std::nullopt},
                    SadCase{"ExpiryText", R"({"SAD":"s-1","expiresIn":"300"})", std::nullopt},
                    SadCase{"ExpiryFraction", R"({"SAD":"s-1","expiresIn":1.5})", std::nullopt},
                    SadCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// signatures and responseID are optional but must be an array of strings and a string; both
// SignDoc fields must be arrays of strings, and an empty array is kept as an empty list.
TEST(SignAnswers, ReadTheirArrays) {
    EXPECT_TRUE(SignHashResponse::decode(R"({"signatures":["AA=="],"responseID":"r"})"));
    EXPECT_TRUE(SignHashResponse::decode(R"({})"));
    EXPECT_FALSE(SignHashResponse::decode(R"({"signatures":"AA=="})"));
    EXPECT_FALSE(SignHashResponse::decode(R"({"signatures":[1]})"));
    EXPECT_FALSE(SignHashResponse::decode(R"({"signatures":[],"responseID":5})"));
    EXPECT_FALSE(SignHashResponse::decode("[]"));

    const auto doc = SignDocResponse::decode(R"({"SignatureObject":[],"DocumentWithSignature":["AA=="]})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->SignatureObject, QStringList{});
    EXPECT_EQ(doc->DocumentWithSignature, QStringList{"AA=="});
    EXPECT_FALSE(SignDocResponse::decode(R"({"SignatureObject":"AA=="})"));
    EXPECT_FALSE(SignDocResponse::decode(R"({"DocumentWithSignature":[{}]})"));
}

// challenge may be missing, which decodes with an empty challenge; a number is rejected here,
// although the client's challenge call still succeeds on such an answer.
TEST(ChallengeAnswer, ChallengeMustBeText) {
    const auto answer = ChallengeResponse::decode(R"({"challenge":"ch-1"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->challenge, "ch-1");
    EXPECT_FALSE(ChallengeResponse::decode(R"({"challenge":1})"));
    ASSERT_TRUE(ChallengeResponse::decode("{}"));
    EXPECT_FALSE(ChallengeResponse::decode("{}")->challenge);
}

// Newlines, carriage returns, spaces and tabs are dropped, and empty input gives an empty array,
// not a failure; missing padding, a character outside the standard alphabet, data after padding
// and the URL-safe alphabet are refused.
TEST(LooseBase64, DropsLineBreaksButNothingElse) {
    EXPECT_EQ(decodeLooseBase64("aGVs\nbG8g\r\nd29y bGQ=\t"), QByteArray("hello world"));
    EXPECT_EQ(decodeLooseBase64(""), QByteArray());
    EXPECT_FALSE(decodeLooseBase64("aGVsbG8"));   // padding lost
    EXPECT_FALSE(decodeLooseBase64("aGVs*G8="));
    EXPECT_FALSE(decodeLooseBase64("aGVsbG8=ZZ=="));
    EXPECT_FALSE(decodeLooseBase64("aGVsbG8_"));  // URL alphabet
}

}  // namespace
