/*
 * Drives the REST client against the fake signing service. The full path lists credentials, reads
 * credential info, chooses the authorisation mode, requests an SMS challenge, authorizes to obtain
 * the SAD and then calls signHash or signDoc, checking the signature against the credential's
 * certificate. The SigningApi fixture sets the fake credential's PIN, signs a client in and clears
 * the recorded requests, so each test sees only its own traffic. Other tests queue a canned answer
 * for one path with reactNext, then check either the JSON body the client sent or how it decodes
 * or rejects the answer.
 */
#include "PrintBytes.h"

#include "agent/foundation/crypto/Crypto.h"
#include "agent/service/SessionSecondFactor.h"
#include "tests/fakes/signing-service/FakeSigningKeys.h"
#include "tests/service/ServiceTestSupport.h"

#include <QJsonArray>

namespace {

using fakes::FakeSigningService;
using Reaction = FakeSigningService::Reaction;
using servicetest::run;
using Kind = RestService::RestError::Kind;
using Mode = SessionSecondFactor::Mode;

// Standard object identifiers for SHA-256 and SHA-256 with RSA; both are sent verbatim and
// compared in the expected bodies.
const QString sha256Oid = QStringLiteral("2.16.840.1.101.3.4.2.1");
const QString sha256WithRsa = QStringLiteral("1.2.840.113549.1.1.11");
// Set on the fake's first credential in SetUp; pinEntry below repeats the same digits, so the two
// must change together.
const QString pin = QStringLiteral("739146");

class SigningApi : public servicetest::ServiceTest {
protected:
    // The PIN is set before sign-in so the fake checks against it, and the request log is cleared
    // afterwards so sign-in traffic never appears in requestsTo.
    void SetUp() override {
        service.credentials().first().pin = pin;
        client = makeClient();
        signIn(*client);
        service.clearRequests();
    }

    // The one credential of the default user, as the agent learns it.
    RestService::CredentialInfo listedCredential() {
        const auto listed = run(client->listCredentials());
        if (listed.error || listed.get().size() != 1) {
            ADD_FAILURE() << "listing failed";
            return {};
        }
        const auto info = run(client->credentialInfo(listed.get().first().credentialID));
        if (info.error) ADD_FAILURE() << "info failed";
        return info.error ? RestService::CredentialInfo{} : info.get();
    }

    // Always uses the fixture PIN and one signature; it returns an empty string on error, which is
    // why callers check isEmpty.
    QString authorizeOk(const RestService::CredentialInfo& credential, const QStringList& hashes,
                        std::optional<QString> otp, std::optional<QString> challenge) {
        const auto sad = run(client->authorize(credential.credentialID, hashes, sha256Oid, pin, std::move(otp),
                                               std::move(challenge), 1));
        if (sad.error) {
            ADD_FAILURE() << "authorize failed: " << sad.restError().errorDescription()->toStdString();
            return {};
        }
        return sad.get();
    }

    // Yields an empty object when nothing was sent to the path, so a missing request shows up as a
    // body mismatch rather than a crash.
    QJsonObject lastBody(const QString& path) const {
        const auto requests = service.requestsTo(path);
        return requests.isEmpty() ? QJsonObject{} : requests.last().json();
    }

    std::unique_ptr<servicetest::TestableRestService> client;
};

// The log is captured for the whole run so the end of the test can check what was written.
TEST_F(SigningApi, FullRoadWithPinAndSmsCodeGivesAVerifiableSignature) {
    servicetest::LogCapture log;
    const QByteArray digest = crypto::sha256("document to sign");
    const QStringList hashes{QString::fromLatin1(digest.toBase64())};

    const auto credential = listedCredential();
    ASSERT_TRUE(credential.certificateDER);
    // pinCode here means the default credential uses SMS and has no valid session second factor
    // yet, so a code is required.
    ASSERT_EQ(SessionSecondFactor::mode(credential.usesSMS(), credential.sessionSecondFactorValidUntil, clock.now()),
              Mode::pinCode);

    const auto challenge = run(client->getChallenge(credential.credentialID, QStringLiteral("SMS")));
    ASSERT_FALSE(challenge.error);
    // The fake records the SMS it would have sent, and the test reads the code from it as a user
    // would from their phone.
    ASSERT_TRUE(service.lastSms());
    const QString code = service.lastSms()->code;

    const QString sad = authorizeOk(credential, hashes, code, challenge.get());
    ASSERT_FALSE(sad.isEmpty());
    const auto signatures = run(client->signHash(credential.credentialID, sad, hashes, sha256Oid, sha256WithRsa));
    ASSERT_FALSE(signatures.error);
    ASSERT_EQ(signatures.get().size(), 1);
    EXPECT_TRUE(fakes::verifyDigestSignature(*credential.certificateDER, sha256Oid, digest, signatures.get().first()));
    // Checking that another digest fails shows that the verification really depends on the signed
    // data.
    EXPECT_FALSE(fakes::verifyDigestSignature(*credential.certificateDER, sha256Oid, crypto::sha256("other"),
                                              signatures.get().first()));

    // The endpoint path appears in the log, but the PIN, the SMS code and the SAD must never
    // appear.
    const QString written = log.text();
    EXPECT_TRUE(written.contains(QStringLiteral("/v2/signatures/signHash")));
    for (const QString& secret : {pin, code, sad}) EXPECT_FALSE(written.contains(secret)) << secret.toStdString();
}

TEST_F(SigningApi, PinAloneWhileTheSessionSecondFactorLasts) {
    // A session 120 s ahead clears the 30 s margin that mode requires, so a PIN alone is enough.
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(120));
    const QByteArray digest = crypto::sha256("pin only");
    const QStringList hashes{QString::fromLatin1(digest.toBase64())};

    const auto credential = listedCredential();
    ASSERT_EQ(SessionSecondFactor::mode(credential.usesSMS(), credential.sessionSecondFactorValidUntil, clock.now()),
              Mode::pinSession);
    const QString sad = authorizeOk(credential, hashes, std::nullopt, std::nullopt);
    ASSERT_FALSE(sad.isEmpty());
    // Only the PIN entry travels in authData, with no SMS entry.
    const QJsonArray pinOnly{QJsonObject{{"id", "PIN"}, {"value", pin}}};
    EXPECT_EQ(lastBody(FakeSigningService::authorizePath).value("authData").toArray(), pinOnly);

    const auto signatures = run(client->signHash(credential.credentialID, sad, hashes, sha256Oid, sha256WithRsa));
    ASSERT_FALSE(signatures.error);
    EXPECT_TRUE(fakes::verifyDigestSignature(*credential.certificateDER, sha256Oid, digest, signatures.get().first()));
    // The activation data signs once.
    const auto again = run(client->signHash(credential.credentialID, sad, hashes, sha256Oid, sha256WithRsa));
    // Reusing the same SAD is refused with the code sad_exhausted.
    EXPECT_EQ(again.restError().code(), "sad_exhausted");
}

TEST_F(SigningApi, PinAloneWithoutSessionSecondFactorIsAPinOnlyRefusal) {
    const QStringList hashes{QString::fromLatin1(crypto::sha256("x").toBase64())};
    // An empty code and no challenge, with no session second factor set, so the fake must ask for
    // more than the PIN.
    const auto outcome = run(client->authorize(QStringLiteral("cred-ana-1"), hashes, sha256Oid, pin, QString(),
                                               std::nullopt, 1));
    const auto error = outcome.restError();
    EXPECT_TRUE(SessionSecondFactor::isPinOnlyRefusal(error));
    EXPECT_FALSE(SessionSecondFactor::disablesPinOnly(error));
    EXPECT_FALSE(SessionSecondFactor::isInvalidAuthenticationData(error));
}

TEST_F(SigningApi, WrongPinIsTheServicesError) {
    const QStringList hashes{QString::fromLatin1(crypto::sha256("x").toBase64())};
    // A wrong PIN is sent together with a code, and the fake's own description must reach
    // errorDescription unchanged.
    const auto error = run(client->authorize(QStringLiteral("cred-ana-1"), hashes, sha256Oid, QStringLiteral("0000"),
                                             QStringLiteral("123456"), std::nullopt, 1))
                           .restError();
    EXPECT_EQ(error.kind(), Kind::apiError);
    EXPECT_EQ(error.errorDescription(), "Incorrect PIN.");
}

// challengeSent is the challenge value expected in the body, which is the empty string when no
// challenge was given.
struct AuthDataCase {
    const char* name;
    std::optional<QString> otp;
    std::optional<QString> challenge;
    QJsonArray authData;
    QString challengeSent;
};
void PrintTo(const AuthDataCase& c, std::ostream* os) { *os << c.name; }

class AuthorizeBody : public SigningApi, public testing::WithParamInterface<AuthDataCase> {};

TEST_P(AuthorizeBody, CarriesThePinThenTheCode) {
    // The canned reply skips the fake's checks, so any authData shape comes back with a SAD and
    // only the request body is under test.
    service.reactNext(FakeSigningService::authorizePath, Reaction::json(200, {{"SAD", "sad-1"}}));
    const QStringList hashes{QStringLiteral("aGFzaC0x"), QStringLiteral("aGFzaC0y")};
    const auto sad = run(client->authorize(QStringLiteral("cred-ana-1"), hashes, sha256Oid, pin, GetParam().otp,
                                           GetParam().challenge, 2));
    ASSERT_FALSE(sad.error);
    EXPECT_EQ(sad.get(), "sad-1");
    // The challenge field is always present in the body, even when no challenge was passed.
    const QJsonObject expected{{"credentialID", "cred-ana-1"},
                               {"numSignatures", 2},
                               {"hashes", QJsonArray{"aGFzaC0x", "aGFzaC0y"}},
                               {"hashAlgorithmOID", sha256Oid},
                               {"challenge", GetParam().challengeSent},
                               {"authData", GetParam().authData}};
    EXPECT_EQ(lastBody(FakeSigningService::authorizePath), expected);
}

// Must carry the same digits as the pin constant, because the fixture signs in with that PIN.
const QJsonObject pinEntry{{"id", "PIN"}, {"value", "739146"}};
const QJsonObject smsEntry{{"id", "SMS"}, {"value", "482913"}};

// An empty code is left out of authData just like an absent one. A non-empty code adds an SMS
// entry after the PIN, whether or not a challenge came with it.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizeBody,
    testing::Values(AuthDataCase{"NoCodeNoChallenge", std::nullopt, std::nullopt, QJsonArray{pinEntry}, ""},
                    AuthDataCase{"EmptyCode", QString(), QStringLiteral("ch-1"), QJsonArray{pinEntry}, "ch-1"},
                    AuthDataCase{"CodeAndChallenge", QStringLiteral("482913"), QStringLiteral("ch-1"),
                                 QJsonArray{pinEntry, smsEntry}, "ch-1"},
                    AuthDataCase{"CodeWithoutChallenge", QStringLiteral("482913"), std::nullopt,
                                 QJsonArray{pinEntry, smsEntry}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty PIN is not dropped: it is sent as an entry with an empty value.
TEST_F(SigningApi, EmptyPinIsSentAsItIs) {
    service.reactNext(FakeSigningService::authorizePath, Reaction::json(200, {{"SAD", "sad-1"}}));
    ASSERT_FALSE(run(client->authorize(QStringLiteral("cred-ana-1"), {}, sha256Oid, QString(), std::nullopt,
                                       std::nullopt, 1))
                     .error);
    const QJsonArray emptyPin{QJsonObject{{"id", "PIN"}, {"value", ""}}};
    EXPECT_EQ(lastBody(FakeSigningService::authorizePath).value("authData").toArray(), emptyPin);
}

TEST_F(SigningApi, AuthorizeWithoutReadableSadIsAParseError) {
    // A missing SAD, a numeric SAD, an expiresIn given as text, non-JSON text and an empty body
    // must each fail.
    for (const QByteArray& answer : {QByteArray(R"({"expiresIn":300})"), QByteArray(R"({"SAD":42})"),
                                     QByteArray(R"({"SAD":"s","expiresIn":"300"})"), QByteArray("SAD"),
                                     QByteArray()}) {
        service.reactNext(FakeSigningService::authorizePath, Reaction::raw(200, answer, "application/json"));
        const auto error =
            run(client->authorize(QStringLiteral("cred-ana-1"), {}, sha256Oid, pin, std::nullopt, std::nullopt, 1))
                .restError();
        EXPECT_EQ(error.kind(), Kind::parseError) << answer.constData();
        // The payload names the endpoint whose answer could not be read.
        EXPECT_EQ(error.payload(), "credentials/authorize");
    }
}

struct SignAnswerCase {
    const char* name;
    const char* answer;
    // Holds the payload text expected with the parse error.
    std::optional<QString> parseFailure;  // nullopt: success
    QList<QByteArray> signatures;
};
void PrintTo(const SignAnswerCase& c, std::ostream* os) { *os << c.name; }

// The answer decodes to the case's signatures, or fails with its parse-error text.
template <typename Outcome>
void expectDecoded(const Outcome& outcome, const SignAnswerCase& c) {
    // On failure only the error kind and payload are checked; on success the decoded byte arrays
    // must match in order.
    if (c.parseFailure) {
        const auto error = outcome.restError();
        EXPECT_EQ(error.kind(), Kind::parseError);
        EXPECT_EQ(error.payload(), *c.parseFailure);
    } else {
        ASSERT_FALSE(outcome.error);
        EXPECT_EQ(outcome.get(), c.signatures);
    }
}

class SignHashAnswers : public SigningApi, public testing::WithParamInterface<SignAnswerCase> {};

TEST_P(SignHashAnswers, DecodeOrFail) {
    // The raw body goes back exactly as written, so malformed JSON can be tested.
    service.reactNext(FakeSigningService::signHashPath, Reaction::raw(200, GetParam().answer, "application/json"));
    const auto outcome = run(client->signHash(QStringLiteral("cred-ana-1"), QStringLiteral("sad-1"),
                                              {QStringLiteral("aGFzaA==")}, sha256Oid, sha256WithRsa));
    expectDecoded(outcome, GetParam());
}

// Base64 may be split by line breaks, and the order of signatures is kept. A missing or empty
// array, or an empty or blank first entry, gives the "(empty)" payload. One entry that is not
// valid base64 fails the whole answer, so no partial list is returned.
INSTANTIATE_TEST_SUITE_P(
    Table, SignHashAnswers,
    testing::Values(
        SignAnswerCase{"One", R"({"signatures":["AAECAwQ="]})", std::nullopt, {QByteArray("\0\1\2\3\4", 5)}},
        SignAnswerCase{"BrokenOverLines", R"({"signatures":["AAEC\nAwQ=\r\n"],"responseID":"r-1"})", std::nullopt,
                       {QByteArray("\0\1\2\3\4", 5)}},
        SignAnswerCase{"TwoInOrder", R"({"signatures":["YQ==","Yg=="]})", std::nullopt, {"a", "b"}},
        SignAnswerCase{"NotJson", "signed", QStringLiteral("signatures/signHash"), {}},
        SignAnswerCase{"SignaturesNotArray", R"({"signatures":"YQ=="})", QStringLiteral("signatures/signHash"), {}},
        SignAnswerCase{"SignatureNotText", R"({"signatures":[1]})", QStringLiteral("signatures/signHash"), {}},
        SignAnswerCase{"NoSignatures", R"({"responseID":"r-1"})", QStringLiteral("signatures/signHash (empty)"), {}},
        SignAnswerCase{"EmptyArray", R"({"signatures":[]})", QStringLiteral("signatures/signHash (empty)"), {}},
        SignAnswerCase{"EmptyFirstSignature", R"({"signatures":["","YQ=="]})",
                       QStringLiteral("signatures/signHash (empty)"), {}},
        SignAnswerCase{"BlankFirstSignature", R"({"signatures":[" \n "]})",
                       QStringLiteral("signatures/signHash (empty)"), {}},
        SignAnswerCase{"NotBase64", R"({"signatures":["*not*"]})", QStringLiteral("signature base64"), {}},
        SignAnswerCase{"SecondNotBase64NoPartialResult", R"({"signatures":["YQ==","Yg"]})",
                       QStringLiteral("signature base64"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SigningApi, SignHashBodyAndEmptyAnswerText) {
    service.reactNext(FakeSigningService::signHashPath, Reaction::json(200, {{"signatures", QJsonArray{}}}));
    const auto error = run(client->signHash(QStringLiteral("cred-ana-1"), QStringLiteral("sad-1"),
                                            {QStringLiteral("aGFzaA==")}, sha256Oid, sha256WithRsa))
                           .restError();
    // The parse payload is prefixed with "Error parsing the response: " in the text shown to the
    // user.
    EXPECT_EQ(error.errorDescription(), "Error parsing the response: signatures/signHash (empty)");
    // signHash sends operationMode "S", and the hashes go as a flat array next to the algorithm
    // OIDs.
    const QJsonObject expected{{"credentialID", "cred-ana-1"},   {"SAD", "sad-1"},
                               {"hashes", QJsonArray{"aGFzaA=="}}, {"hashAlgorithmOID", sha256Oid},
                               {"signAlgo", sha256WithRsa},        {"operationMode", "S"}};
    EXPECT_EQ(lastBody(FakeSigningService::signHashPath), expected);
}

TEST_F(SigningApi, SignDocAgainstTheServiceVerifies) {
    // The session second factor is made valid so that a PIN alone authorizes.
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(120));
    const QByteArray digest = crypto::sha256("detached");
    const QStringList hashes{QString::fromLatin1(digest.toBase64())};
    const auto credential = listedCredential();
    const QString sad = authorizeOk(credential, hashes, std::nullopt, std::nullopt);
    const auto signatures = run(client->signDoc(credential.credentialID, sad, hashes, sha256Oid, sha256WithRsa));
    ASSERT_FALSE(signatures.error);
    ASSERT_EQ(signatures.get().size(), 1);
    EXPECT_TRUE(fakes::verifyDigestSignature(*credential.certificateDER, sha256Oid, digest, signatures.get().first()));

    // signDoc nests the hashes and their algorithm inside documentDigests, and adds the format,
    // conformance level and detached envelope fields.
    const QJsonObject digests{{"hashes", QJsonArray{hashes.first()}}, {"hashAlgorithmOID", sha256Oid}};
    const QJsonObject expected{{"credentialID", "cred-ana-1"},
                               {"SAD", sad},
                               {"documentDigests", QJsonArray{digests}},
                               {"signAlgo", sha256WithRsa},
                               {"signature_format", "C"},
                               {"conformance_level", "AdES-B-B"},
                               {"signed_envelope_property", "DETACHED"},
                               {"operationMode", "S"}};
    EXPECT_EQ(lastBody(FakeSigningService::signDocPath), expected);
}

class SignDocAnswers : public SigningApi, public testing::WithParamInterface<SignAnswerCase> {};

TEST_P(SignDocAnswers, DecodeOrFail) {
    service.reactNext(FakeSigningService::signDocPath, Reaction::raw(200, GetParam().answer, "application/json"));
    const auto outcome = run(client->signDoc(QStringLiteral("cred-ana-1"), QStringLiteral("sad-1"),
                                             {QStringLiteral("aGFzaA==")}, sha256Oid, sha256WithRsa));
    expectDecoded(outcome, GetParam());
}

// SignatureObject is preferred whenever it is present: an empty SignatureObject still gives the
// "(empty)" error even when DocumentWithSignature holds data, and DocumentWithSignature is read
// only when SignatureObject is absent.
INSTANTIATE_TEST_SUITE_P(
    Table, SignDocAnswers,
    testing::Values(
        SignAnswerCase{"SignatureObject", R"({"SignatureObject":["YQ=="],"DocumentWithSignature":["Yg=="]})",
                       std::nullopt, {"a"}},
        SignAnswerCase{"DocumentWithSignatureAlone", R"({"DocumentWithSignature":["Yg\n=="]})", std::nullopt, {"b"}},
        SignAnswerCase{"EmptySignatureObjectWins", R"({"SignatureObject":[],"DocumentWithSignature":["Yg=="]})",
                       QStringLiteral("signatures/signDoc (empty)"), {}},
        SignAnswerCase{"Neither", R"({"responseID":"r"})", QStringLiteral("signatures/signDoc (empty)"), {}},
        SignAnswerCase{"NotJson", "<xml/>", QStringLiteral("signatures/signDoc"), {}},
        SignAnswerCase{"WrongType", R"({"SignatureObject":"YQ=="})", QStringLiteral("signatures/signDoc"), {}},
        SignAnswerCase{"NotBase64", R"({"SignatureObject":["YQ==","%%"]})", QStringLiteral("signDoc base64"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
