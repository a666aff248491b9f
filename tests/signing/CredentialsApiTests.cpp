/*
 * Tests the REST client's credential calls (listing, single credential info and the SMS challenge)
 * against a fake signing service. Each test signs in through the fixture and shapes the fake's
 * next answers with reactNext or its settings. It then runs the call to completion with run and
 * checks the returned value or RestError as well as the requests the fake recorded. Listing is
 * covered in two modes: one list request that already carries infos, or a list of IDs followed by
 * one info request per ID. Parameter tables cover list shapes, session hint dates and challenge
 * bodies, and a last test checks that ending an owner object aborts its transfer.
 */
#include "PrintBytes.h"

#include "tests/fakes/signing-service/FakeSigningKeys.h"
#include "tests/service/ServiceTestSupport.h"

#include "tests/support/TaskOutcome.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

using fakes::FakeSigningService;
using Reaction = FakeSigningService::Reaction;
using servicetest::run;
using Credential = FakeSigningService::Credential;
using Kind = RestService::RestError::Kind;

// Keeps only the credential IDs, in result order, so table cases can compare listings without
// building full CredentialInfo values.
QStringList ids(const QList<RestService::CredentialInfo>& credentials) {
    QStringList result;
    for (const auto& credential : credentials) result.append(credential.credentialID);
    return result;
}

class CredentialsApi : public servicetest::ServiceTest {
protected:
    // Signing in already sends requests to the fake, so clearing them afterwards keeps requestsTo
    // counts, such as the single list request expected below, limited to the call under test.
    void SetUp() override {
        client = makeClient();
        signIn(*client);
        service.clearRequests();
    }

    // Three more credentials of the default user beside the certified cloud
    // one "cred-ana-1": a cloud one without certificate (medium type in lower
    // case), an HSM one and one without the service's extension block.
    void addMoreCredentials() {
        // All three extra credentials belong to the signed-in default user, so they show up in
        // that user's listing.
        const QString owner = service.defaultUser().subject;
        Credential cloudNoCert{QStringLiteral("cred-ana-2"), owner};
        cloudNoCert.mediumType = QStringLiteral("cloud");
        cloudNoCert.withCertificate = false;
        cloudNoCert.authExpression = QStringLiteral("PIN");
        Credential hsm{QStringLiteral("cred-hsm"), owner};
        hsm.mediumType = QStringLiteral("HSM");
        hsm.withCertificate = false;
        Credential bare{QStringLiteral("cred-bare"), owner};
        // The expectations below never contain the HSM or bare credential, while a listing of all
        // four IDs still queries them; dropping happens after they are fetched.
        bare.mediumType = std::nullopt;
        bare.withCertificate = false;
        service.addCredential(cloudNoCert);
        service.addCredential(hsm);
        service.addCredential(bare);
    }

    // Expected client view of the certified credential: its DER as the fake issued it, the fake
    // identity's subject DN, the fake's auth expression and medium type, and no session hint;
    // tests that expect a hint set the last field themselves.
    RestService::CredentialInfo expectedAna1() const {
        const auto identity = fakes::SigningIdentity::forName(QStringLiteral("Ana Popescu"));
        return {QStringLiteral("cred-ana-1"), service.certificateDer(QStringLiteral("cred-ana-1")),
                identity->subjectDN(),        QStringLiteral("PIN AND SMS"),
                QStringLiteral("CLOUD"),      std::nullopt};
    }
    // Without a certificate, both certificateDER and subjectDN stay empty, and the medium type
    // keeps the lower case the service sent, so the client does not normalise it.
    static RestService::CredentialInfo expectedAna2() {
        return {QStringLiteral("cred-ana-2"), std::nullopt, std::nullopt, QStringLiteral("PIN"),
                QStringLiteral("cloud"), std::nullopt};
    }

    // Reads credentialID from each recorded info request body, in arrival order, so tests can
    // check which credentials were queried and in what sequence.
    QStringList infoRequestIDs() const {
        QStringList result;
        for (const auto& request : service.requestsTo(FakeSigningService::infoPath))
            result.append(request.json().value(QStringLiteral("credentialID")).toString());
        return result;
    }

    // Built fresh in SetUp for each test, so no client state carries over between tests.
    std::unique_ptr<servicetest::TestableRestService> client;
};

// With the fake's default settings the list answer already carries full infos, so one request
// suffices; the hint set below must not reach the result because the list answer has none.
TEST_F(CredentialsApi, ListWithCertificatesIsOneRequest) {
    addMoreCredentials();
    // The list carries no session hint, even while the service has one.
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(600));

    const auto outcome = run(client->listCredentials());
    ASSERT_FALSE(outcome.error);
    // Only the two cloud credentials remain, in this order; the HSM and bare ones are left out of
    // the result.
    EXPECT_EQ(outcome.get(), (QList<RestService::CredentialInfo>{expectedAna1(), expectedAna2()}));
    EXPECT_EQ(service.requestsTo(FakeSigningService::listPath).size(), 1);
    // The list request is sent with an empty JSON object as its body, without any filter options.
    EXPECT_EQ(service.requestsTo(FakeSigningService::listPath).first().json(), QJsonObject{});
    EXPECT_TRUE(service.requestsTo(FakeSigningService::infoPath).isEmpty());
}

// When the fake lists only IDs, the client asks credentials/info once for each ID in list order,
// and each result takes its session hint from its own info answer.
TEST_F(CredentialsApi, ListOfIdsAsksForEachInOrder) {
    addMoreCredentials();
    service.settings.listWithInfos = false;
    const QDateTime validUntil = clock.now().addSecs(600);
    service.setSessionSecondFactorValidUntil(validUntil);

    const auto outcome = run(client->listCredentials());
    ASSERT_FALSE(outcome.error);
    auto ana1 = expectedAna1();
    auto ana2 = expectedAna2();
    ana1.sessionSecondFactorValidUntil = validUntil;
    ana2.sessionSecondFactorValidUntil = validUntil;
    EXPECT_EQ(outcome.get(), (QList<RestService::CredentialInfo>{ana1, ana2}));
    // All four IDs are queried, including the two that the medium type filter later drops.
    EXPECT_EQ(infoRequestIDs(), (QStringList{"cred-ana-1", "cred-ana-2", "cred-hsm", "cred-bare"}));
    // Each info request asks for the certificate chain together with certificate and auth info, so
    // one answer fills a whole CredentialInfo.
    const QJsonObject expectedBody{{"credentialID", "cred-ana-1"}, {"certificates", "chain"},
                                   {"certInfo", true},             {"authInfo", true}};
    EXPECT_EQ(service.requestsTo(FakeSigningService::infoPath).first().json(), expectedBody);
}

// One table row: a raw list answer, the info requests it must trigger in order, and the IDs the
// listing must return.
struct ShapeCase {
    const char* name;
    const char* listAnswer;
    QStringList infoRequests;
    QStringList result;
};
// Lets gtest print only the case name instead of the raw bytes of the fields.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ListShapes : public CredentialsApi, public testing::WithParamInterface<ShapeCase> {};

// The raw answer replaces the fake's own reply for one list request only; any info requests that
// follow are still answered from the fake's own credentials.
TEST_P(ListShapes, FollowsTheAnswersShape) {
    addMoreCredentials();
    service.reactNext(FakeSigningService::listPath, Reaction::raw(200, GetParam().listAnswer, "application/json"));
    const auto outcome = run(client->listCredentials());
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(infoRequestIDs(), GetParam().infoRequests);
    EXPECT_EQ(ids(outcome.get()), GetParam().result);
}

// Rules shown by the rows: IDs decide the order when infos carry no certificates, and every ID is
// then fetched again; infos alone are each fetched when none has certificates, an empty
// certificates array counting as none; missing or null keys, or an empty ID list, give an empty
// listing and no requests; once any info carries certificates, the infos are used as sent with no
// info requests, keeping entries whose medium type matches CLOUD in any letter case (x1, x2) and
// dropping x3, which has none.
INSTANTIATE_TEST_SUITE_P(
    Table, ListShapes,
    testing::Values(
        ShapeCase{"InfosWithoutCertificatesThenIdsDecideTheOrder",
                  R"({"credentialIDs":["cred-ana-2","cred-ana-1"],
                      "credentialInfos":[{"credentialID":"cred-ana-1"},{"credentialID":"cred-ana-2"}]})",
                  {"cred-ana-2", "cred-ana-1"}, {"cred-ana-2", "cred-ana-1"}},
        ShapeCase{"OnlyInfosWithoutCertificates",
                  R"({"credentialInfos":[{"credentialID":"cred-hsm"},{"credentialID":"cred-ana-1",
                      "cert":{"certificates":[]}}]})",
                  {"cred-hsm", "cred-ana-1"}, {"cred-ana-1"}},
        ShapeCase{"NeitherKey", R"({})", {}, {}},
        ShapeCase{"NullKeys", R"({"credentialIDs":null,"credentialInfos":null})", {}, {}},
        ShapeCase{"EmptyIdsWin", R"({"credentialIDs":[],"credentialInfos":[{"credentialID":"cred-ana-1"}]})", {}, {}},
        ShapeCase{"OneEntryWithCertificatesKeepsAllEntries",
                  R"({"credentialIDs":["cred-ana-1"],
                      "credentialInfos":[{"credentialID":"x1","mirovance":{"mediumType":"CLOUD"}},
                                         {"credentialID":"x2","cert":{"certificates":["@@"]},
                                          "mirovance":{"mediumType":"Cloud"}},
                                         {"credentialID":"x3","cert":{"certificates":["AAAA"]}}]})",
                  {}, {"x1", "x2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate entry that decodes to no certificate keeps the credential in the list, and its
// subjectDN is still read, but certificateDER stays empty; for b, neither the empty string nor the
// second string yields a certificate.
TEST_F(CredentialsApi, CertificatesThatAreNoCertificatesGiveNone) {
    service.reactNext(FakeSigningService::listPath,
                      Reaction::raw(200,
                                    R"({"credentialInfos":[
                                        {"credentialID":"a","cert":{"certificates":["@@"],"subjectDN":"CN=A"},
                                         "mirovance":{"mediumType":"CLOUD"}},
                                        {"credentialID":"b","cert":{"certificates":["","AAAA"]},
                                         "mirovance":{"mediumType":"CLOUD"}}]})",
                                    "application/json"));
    const auto outcome = run(client->listCredentials());
    ASSERT_FALSE(outcome.error);
    ASSERT_EQ(ids(outcome.get()), (QStringList{"a", "b"}));
    EXPECT_EQ(outcome.get()[0].certificateDER, std::nullopt);
    EXPECT_EQ(outcome.get()[0].subjectDN, "CN=A");
    EXPECT_EQ(outcome.get()[1].certificateDER, std::nullopt);
}

// Each body fails to decode: not JSON, a top-level array, an empty body, IDs given as a string,
// and an info without an ID. The error names the list endpoint, and no info request follows a list
// that could not be read.
TEST_F(CredentialsApi, UnreadableListIsAParseError) {
    for (const QByteArray& answer : {QByteArray("<html>"), QByteArray("[]"), QByteArray(""),
                                     QByteArray(R"({"credentialIDs":"cred-ana-1"})"),
                                     QByteArray(R"({"credentialInfos":[{"cert":{}}]})")}) {
        service.reactNext(FakeSigningService::listPath, Reaction::raw(200, answer, "application/json"));
        const auto error = run(client->listCredentials()).restError();
        EXPECT_EQ(error.kind(), Kind::parseError) << answer.constData();
        EXPECT_EQ(error.payload(), "credentials/list");
    }
    EXPECT_TRUE(service.requestsTo(FakeSigningService::infoPath).isEmpty());
}

// Queued answers are used one per info request: the first is readable, the second has cert as a
// string and fails, so the listing ends with a parse error naming credentials/info, and the last
// two IDs are never requested.
TEST_F(CredentialsApi, FailingInfoEndsTheListingWithNothing) {
    addMoreCredentials();
    service.settings.listWithInfos = false;
    service.reactNext(FakeSigningService::infoPath,
                      Reaction::json(200, {{"mirovance", QJsonObject{{"mediumType", "CLOUD"}}}}));
    service.reactNext(FakeSigningService::infoPath, Reaction::raw(200, R"({"cert":"x"})", "application/json"));

    const auto error = run(client->listCredentials()).restError();
    EXPECT_EQ(error.kind(), Kind::parseError);
    EXPECT_EQ(error.payload(), "credentials/info");
    EXPECT_EQ(infoRequestIDs(), (QStringList{"cred-ana-1", "cred-ana-2"}));
}

// An error answer on the first info request reaches the caller as an apiError carrying the
// service's code and HTTP status, not as a parse error.
TEST_F(CredentialsApi, ServiceErrorDuringListingIsPassedOn) {
    service.settings.listWithInfos = false;
    service.reactNext(FakeSigningService::infoPath, Reaction::error(404, "credential_not_found", "gone"));
    const auto error = run(client->listCredentials()).restError();
    EXPECT_EQ(error.kind(), Kind::apiError);
    EXPECT_EQ(error.code(), "credential_not_found");
    EXPECT_EQ(error.status(), 404);
}

// One row: an info body and the session hint the client must read from it, with nullopt meaning no
// hint.
struct InfoCase {
    const char* name;
    const char* answer;
    std::optional<QDateTime> validUntil;
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoValidity : public CredentialsApi, public testing::WithParamInterface<InfoCase> {};

// Besides the hint, the client fills in the credential ID it asked for, because these answers
// carry none.
TEST_P(InfoValidity, ReadsTheSessionHint) {
    service.reactNext(FakeSigningService::infoPath, Reaction::raw(200, GetParam().answer, "application/json"));
    const auto outcome = run(client->credentialInfo(QStringLiteral("cred-ana-1")));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.get().credentialID, "cred-ana-1");  // the answer names none
    EXPECT_EQ(outcome.get().sessionSecondFactorValidUntil, GetParam().validUntil);
}

// Reference instant in UTC; each expected hint is an offset from it, so rows written with
// different zones compare to the same moment.
const QDateTime noon(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);

// A hint needs a date with a zone: "13:00:31.500+01:00" is 12:00:31.5 in UTC, that is noon plus 31
// 500 ms. A date without a zone, a non-date string or an empty hint object give no hint, yet the
// answer still reads.
INSTANTIATE_TEST_SUITE_P(
    Table, InfoValidity,
    testing::Values(InfoCase{"NoHint", R"({})", std::nullopt},
                    InfoCase{"HintWithoutDate", R"({"sessionSecondFactor":{}})", std::nullopt},
                    InfoCase{"Utc", R"({"sessionSecondFactor":{"validUntil":"2026-12-16T12:00:31Z"}})",
                             noon.addSecs(31)},
                    InfoCase{"FractionAndOffset",
                             R"({"sessionSecondFactor":{"validUntil":"2026-12-16T13:00:31.500+01:00"}})",
                             noon.addMSecs(31'500)},
                    InfoCase{"NoZone", R"({"sessionSecondFactor":{"validUntil":"2026-12-16T12:00:31"}})",
                             std::nullopt},
                    InfoCase{"NotADate", R"({"sessionSecondFactor":{"validUntil":"soon"}})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With the fake's own answer the info equals expectedAna1 plus the hint the fake was set to, so
// one info call returns the same values as a listing.
TEST_F(CredentialsApi, InfoFromTheServiceCarriesItsHint) {
    const QDateTime validUntil = clock.now().addSecs(120);
    service.setSessionSecondFactorValidUntil(validUntil);
    const auto outcome = run(client->credentialInfo(QStringLiteral("cred-ana-1")));
    ASSERT_FALSE(outcome.error);
    auto expected = expectedAna1();
    expected.sessionSecondFactorValidUntil = validUntil;
    EXPECT_EQ(outcome.get(), expected);
}

// Unlike an unreadable date string, a number for validUntil or an array for cert makes the whole
// answer fail to decode. The description is a fixed prefix followed by the endpoint name.
TEST_F(CredentialsApi, UnreadableInfoIsAParseError) {
    for (const QByteArray& answer : {QByteArray("nope"), QByteArray("[]"), QByteArray(R"({"cert":[]})"),
                                     QByteArray(R"({"sessionSecondFactor":{"validUntil":1797422431}})")}) {
        service.reactNext(FakeSigningService::infoPath, Reaction::raw(200, answer, "application/json"));
        const auto error = run(client->credentialInfo(QStringLiteral("cred-ana-1"))).restError();
        EXPECT_EQ(error.kind(), Kind::parseError) << answer.constData();
        EXPECT_EQ(error.payload(), "credentials/info");
        EXPECT_EQ(error.errorDescription(), "Error parsing the response: credentials/info");
    }
}

// The challenge request sends the credential and the auth object; the returned value is the
// challenge the fake sent along with its SMS.
TEST_F(CredentialsApi, ChallengeAsksForAnSms) {
    const auto outcome = run(client->getChallenge(QStringLiteral("cred-ana-1"), QStringLiteral("SMS")));
    ASSERT_FALSE(outcome.error);
    ASSERT_TRUE(service.lastSms());
    EXPECT_EQ(outcome.get(), service.lastSms()->challenge);
    const QJsonObject expectedBody{{"credentialID", "cred-ana-1"}, {"authObjectID", "SMS"}};
    EXPECT_EQ(service.requestsTo(FakeSigningService::challengePath).first().json(), expectedBody);
}

// One row: status and body of the challenge answer and the challenge expected; nullopt means the
// call succeeds without a challenge.
struct ChallengeCase {
    const char* name;
    int status;
    const char* answer;
    std::optional<QString> challenge;
};
void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }

class ChallengeAnswers : public CredentialsApi, public testing::WithParamInterface<ChallengeCase> {};

TEST_P(ChallengeAnswers, NeverFailOnTheAnswersForm) {
    service.reactNext(FakeSigningService::challengePath,
                      Reaction::raw(GetParam().status, GetParam().answer, "application/json"));
    const auto outcome = run(client->getChallenge(QStringLiteral("cred-ana-1"), QStringLiteral("SMS")));
    // Whatever form the success body has, the call itself must not fail; only the returned
    // challenge varies.
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.get(), GetParam().challenge);
}

// Only a string challenge is returned. A 204, an empty or non-JSON 200, a numeric challenge or a
// missing key all succeed with nullopt, although ChallengeResponse::decode rejects a numeric
// challenge.
INSTANTIATE_TEST_SUITE_P(Table, ChallengeAnswers,
                         testing::Values(ChallengeCase{"NoContent", 204, "", std::nullopt},
                                         ChallengeCase{"EmptyOk", 200, "", std::nullopt},
                                         ChallengeCase{"NotJson", 200, "sent", std::nullopt},
                                         ChallengeCase{"ChallengeNotText", 200, R"({"challenge":7})", std::nullopt},
                                         ChallengeCase{"NoChallenge", 200, R"({})", std::nullopt},
                                         ChallengeCase{"Challenge", 200, R"({"challenge":"ch-9"})",
                                                       QStringLiteral("ch-9")}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call tied to an owner ends as soon as the owner does, with its transfer
// aborted: nothing is left waiting for an answer nobody takes.
TEST_F(CredentialsApi, AnOwnersEndAbortsItsTransferAtOnce) {
    // For one endpoint: hold the fake's answers, start the call owned by a new QObject, delete the
    // owner while the request waits, and expect a cancelled network error at once.
    const auto check = [&](const QString& path, auto start) {
        SCOPED_TRACE(path.toStdString());
        service.holdAnswers(path);
        auto owner = std::make_unique<QObject>();
        auto outcome = testsupport::watch(start(owner.get()));
        // Waiting until the fake has the request makes sure the owner's end hits a transfer in
        // flight, not one that has not yet started.
        ASSERT_TRUE(testsupport::spinUntil([&] { return service.requestsTo(path).size() == 1; }));
        // Queued events are run once more, so any completion already pending would show here; the
        // call must still be open before the owner goes.
        QCoreApplication::processEvents();
        ASSERT_FALSE(outcome->done);
        // Destroying the owner must settle the call synchronously, before control returns to the
        // next line, without any further event processing.
        owner.reset();
        EXPECT_TRUE(outcome->done) << "the call waited on after its owner ended";
        // The template keyword is needed because outcome's type depends on the generic start
        // parameter.
        const auto error = outcome->template errorAs<RestService::RestError>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->networkCode(), QNetworkReply::OperationCanceledError);
        // Releasing the held answers and clearing the recorded requests resets the fake, so the
        // next path starts with an empty request log.
        service.releaseHeldAnswers();
        service.clearRequests();
    };
    // Login is checked too, so every call that takes an owner aborts in the same way.
    check(FakeSigningService::tokenPath, [&](QObject* owner) {
        return client->login(service.defaultUser().email, service.defaultUser().password, owner);
    });
    check(FakeSigningService::listPath, [&](QObject* owner) { return client->listCredentials(owner); });
    check(FakeSigningService::infoPath,
          [&](QObject* owner) { return client->credentialInfo(QStringLiteral("cred-ana-1"), owner); });
    check(FakeSigningService::challengePath,
          [&](QObject* owner) { return client->getChallenge(QStringLiteral("cred-ana-1"), QStringLiteral("SMS"), owner); });
}

// A refusal status such as 429 turns into an apiError with the service's code, while malformed
// success bodies, as in the table above, do not fail.
TEST_F(CredentialsApi, ChallengeRefusalIsAnError) {
    service.reactNext(FakeSigningService::challengePath, Reaction::error(429, "too_many_requests", "Wait"));
    const auto error = run(client->getChallenge(QStringLiteral("cred-ana-1"), QStringLiteral("SMS"))).restError();
    EXPECT_EQ(error.kind(), Kind::apiError);
    EXPECT_EQ(error.code(), "too_many_requests");
}

}  // namespace
