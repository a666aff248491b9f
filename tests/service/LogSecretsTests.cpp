/*
 * Runs one whole signing session against a fake signing service and then searches the flushed log
 * file for every secret that crossed the client. The session uses a fake clock, a fake secret
 * store and a fake presence check. It covers a password grant, a browser code exchange adopted
 * over a remembered session, the list, info and SMS challenge calls, two authorisations, a
 * signHash, a signDoc, and one scripted refusal. Before the search, the test checks that the log
 * really holds that traffic, so the absence of a secret shows it was kept out rather than that
 * nothing was logged.
 */
#include "tests/service/ServiceTestSupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

using namespace servicetest;
using fakes::FakeSigningService;

namespace {

// These are the fixed values the fake service is told to accept, and each is searched for verbatim
// in the log at the end.
const QString pin = QStringLiteral("P!n#7391");
const QString smsCode = QStringLiteral("Q7#k2!");
const QString clientSecret = QStringLiteral("cl1ent-S3cret!");
const QString signedHashOid = QStringLiteral("2.16.840.1.101.3.4.2.1");

// Returns the Base64 text of the SHA-256 digest of a literal, which is the form the hashes arrays
// of the authorize, signHash and signDoc bodies carry.
QString digestBase64(const char* document) {
    return QString::fromLatin1(QCryptographicHash::hash(document, QCryptographicHash::Sha256).toBase64());
}

}  // namespace

// A whole session, from sign-in to signatures, then a search of the log file
// for every secret that passed through the client.
TEST(LogSecrets, NoSecretOfAWholeSessionReachesTheLog) {
    FakeClock clock;
    FakeSigningService service(clock);
    ASSERT_TRUE(service.start());
    FakeSecretStore secrets;
    const ScopedSecretStore installedSecrets(secrets);
    FakePresenceCheck presence;
    presence.install();
    service.settings.clientSecret = clientSecret;
    service.settings.rotateRefreshTokens = true;
    // With rotation on and no lifetime, every authorized call refreshes and the service issues a
    // new access and refresh token each time; that is why at least 8 of each are expected further
    // down.
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes: many tokens pass by
    service.settings.fixedSmsCode = smsCode;
    service.credentials().first().pin = pin;

    RestService::Environment environment;
    environment.clock = &clock;
    TestableRestService client({service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, clientSecret},
                               environment);
    // Sends an authenticated post and records a failure tagged with its path. It returns the
    // parsed JSON object, or an empty object when the call failed or the body is no object, so
    // callers reading fields get empty values instead of crashing.
    const auto post = [&](const QString& path, const QJsonObject& body) {
        const auto outcome = run(client.post(path, body, true));
        EXPECT_FALSE(outcome.error) << path.toStdString();
        return outcome.value ? QJsonDocument::fromJson(*outcome.value).object() : QJsonObject();
    };

    // Password grant, then a browser sign-in adopted over a remembered session.
    const QString password = service.defaultUser().password;
    ASSERT_FALSE(run(client.login(service.defaultUser().email, password)).error);
    const auto pkce = RestService::makePKCE();
    ASSERT_TRUE(pkce);
    const QString code = authorizationCode(
        client.buildAuthorizationURL("http://localhost:9111", "state-1", pkce->challenge, std::nullopt));
    const auto pending = run(client.exchangeAuthorizationCodeUncommitted(code, "http://localhost:9111", pkce->verifier));
    ASSERT_FALSE(pending.error);
    // Storing a stale session first means adopt has to replace an existing remembered session, so
    // the store write done by adopt is also part of the traffic under test.
    RemoteSessionStore::save(service.defaultUser().email, "cred-ana-1", QStringLiteral("stale-refresh"), true);
    client.adopt(pending.get());

    // The signing road: requirements, SMS code, authorisation, signature; then signDoc.
    post(FakeSigningService::listPath, {});
    post(FakeSigningService::infoPath, {{"credentialID", "cred-ana-1"}, {"certificates", "chain"}, {"certInfo", true},
                                        {"authInfo", true}});
    post(FakeSigningService::challengePath, {{"credentialID", "cred-ana-1"}, {"authObjectID", "SMS"}});
    const QJsonArray hashes{digestBase64("document one")};
    // Reads the challenge and the code of the last SMS from the fake service at each call, so it
    // must run after a fresh challenge post. It returns the SAD, or an empty string when the
    // answer has none.
    const auto authorize = [&] {
        return post(FakeSigningService::authorizePath,
                    {{"credentialID", "cred-ana-1"}, {"numSignatures", 1}, {"hashes", hashes},
                     {"hashAlgorithmOID", signedHashOid}, {"challenge", service.lastSms()->challenge},
                     {"authData", QJsonArray{QJsonObject{{"id", "PIN"}, {"value", pin}},
                                             QJsonObject{{"id", "SMS"}, {"value", service.lastSms()->code}}}}})
            .value("SAD")
            .toString();
    };
    // An empty SAD here would also stop the secret search later, since every searched value must
    // be non-empty.
    const QString sad = authorize();
    ASSERT_FALSE(sad.isEmpty());
    const QJsonObject signed_ = post(FakeSigningService::signHashPath,
                                     {{"credentialID", "cred-ana-1"}, {"SAD", sad}, {"hashes", hashes},
                                      {"hashAlgorithmOID", signedHashOid}, {"signAlgo", "1.2.840.113549.1.1.1"},
                                      {"operationMode", "S"}});
    EXPECT_EQ(signed_.value("signatures").toArray().size(), 1);
    // A new SMS challenge is needed before the second authorisation, because authorize takes the
    // challenge and code of the last SMS sent.
    post(FakeSigningService::challengePath, {{"credentialID", "cred-ana-1"}, {"authObjectID", "SMS"}});
    const QString secondSad = authorize();
    post(FakeSigningService::signDocPath,
         {{"credentialID", "cred-ana-1"}, {"SAD", secondSad},
          {"documentDigests", QJsonArray{QJsonObject{{"hashes", hashes}, {"hashAlgorithmOID", signedHashOid}}}},
          {"signAlgo", "1.2.840.113549.1.1.1"}, {"signature_format", "C"}, {"conformance_level", "AdES-B-B"},
          {"signed_envelope_property", "DETACHED"}, {"operationMode", "S"}});
    // A refusal, with its body in the log.
    service.reactNext(FakeSigningService::signHashPath,
                      FakeSigningService::Reaction::error(400, "sad_exhausted", "SAD already used"));
    // The first SAD, already used by signHash, is presented again and the service answers with the
    // scripted 400; the log must show that refusal but not the SAD inside the request body.
    EXPECT_TRUE(run(client.post(FakeSigningService::signHashPath, {{"SAD", sad}}, true)).error);

    // Flushes before reading so that buffered lines are in the file when it is read.
    LogUtils::flush();
    const QString log = QString::fromUtf8(testsupport::readAll(QString::fromStdString(LogUtils::logFilePath())));
    // The log holds the traffic, so a clean result means something.
    for (const char* line : {"REST → POST /v2/credentials/authorize body: ", "REST /v2/signatures/signHash → HTTP 200",
                             "REST /v2/signatures/signDoc → HTTP 200", "REST /v2/signatures/signHash → HTTP 400"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line;

    // Combines the values the client was given or produced with everything the service issued, so
    // tokens that only ever appeared in responses are searched for as well.
    QStringList secretsUsed{pin, smsCode, clientSecret, password, code, pkce->verifier, sad, secondSad};
    secretsUsed += service.issuedAccessTokens();
    secretsUsed += service.issuedRefreshTokens();
    secretsUsed += service.issuedIdTokens();
    secretsUsed += service.issuedAuthorizationCodes();
    secretsUsed += service.issuedSads();
    // These counts show that rotation actually ran; with fewer tokens, a clean log would prove
    // less.
    EXPECT_GE(service.issuedAccessTokens().size(), 8);
    EXPECT_GE(service.issuedRefreshTokens().size(), 8);
    for (const QString& secret : secretsUsed) {
        // An empty string is contained in any text, so an empty value is treated as a broken setup
        // instead of being allowed to fail the search by accident.
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_FALSE(log.contains(secret)) << "in the log: " << secret.toStdString();
        // Tokens are JWTs: a piece alone would give them away too (the header is shared).
        const QStringList pieces = secret.split(u'.');
        // Index 0 is skipped because it is the shared header, and pieces of 8 characters or fewer
        // are skipped too. For example, an unsigned "h.p." splits into "h", "p" and "", so only
        // "p" is checked, and only when it is longer than 8.
        for (qsizetype i = 1; i < pieces.size(); ++i)
            EXPECT_FALSE(pieces[i].size() > 8 && log.contains(pieces[i])) << "in the log: " << pieces[i].toStdString();
    }
}
