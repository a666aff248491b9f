// The fake service's signing rules, which every later test of the signing
// road leans on: what it accepts must be what a real service would accept.
#include "tests/fakes/signing-service/FakeSigningKeys.h"
#include "tests/service/ServiceTestSupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <openssl/x509v3.h>

using namespace servicetest;
using fakes::FakeSigningService;
using Kind = RestService::RestError::Kind;

namespace {

// The OID strings the requests name for SHA-256 hashing and for RSA signing.
const QString sha256Oid = QStringLiteral("2.16.840.1.101.3.4.2.1");
const QString rsaOid = QStringLiteral("1.2.840.113549.1.1.1");

class FakeSigning : public ServiceTest {
protected:
    // Every test starts with a client already signed in to the fake service.
    FakeSigning() {
        client = makeClient();
        signIn(*client);
    }

    // All calls go through the signed-in client, and run turns the pending post into an outcome
    // the test can inspect.
    OutcomeOf<QByteArray> call(const QString& path, const QJsonObject& body) { return run(client->post(path, body, true)); }

    // Has the service send an SMS code for cred-ana-1. An error here fails the test.
    void sendSms() { ASSERT_FALSE(call(FakeSigningService::challengePath, {{"credentialID", "cred-ana-1"}, {"authObjectID", "SMS"}}).error); }

    // The PIN always goes into authData, and the SMS code only when given, so nullopt exercises
    // the PIN-only path. One signature over hash is requested.
    OutcomeOf<QByteArray> authorize(const QString& pin, const std::optional<QString>& otp) {
        QJsonArray authData{QJsonObject{{"id", "PIN"}, {"value", pin}}};
        if (otp) authData.append(QJsonObject{{"id", "SMS"}, {"value", *otp}});
        return call(FakeSigningService::authorizePath,
                    {{"credentialID", "cred-ana-1"}, {"numSignatures", 1}, {"hashes", QJsonArray{hash}},
                     {"hashAlgorithmOID", sha256Oid}, {"challenge", ""}, {"authData", authData}});
    }

    // Signs the same hash the authorisation named, with the SAD it returned.
    OutcomeOf<QByteArray> signHash(const QString& sad) {
        return call(FakeSigningService::signHashPath, {{"credentialID", "cred-ana-1"}, {"SAD", sad}, {"hashes", QJsonArray{hash}},
                                                       {"hashAlgorithmOID", sha256Oid}, {"signAlgo", rsaOid},
                                                       {"operationMode", "S"}});
    }

    // The fixed digest every authorisation and signature here refers to, sent in base64.
    const QByteArray digest = QCryptographicHash::hash("a document", QCryptographicHash::Sha256);
    const QString hash = QString::fromLatin1(digest.toBase64());
    std::unique_ptr<TestableRestService> client;
};

// Only the service's error code string, for comparing refusals.
QString code(const OutcomeOf<QByteArray>& outcome) { return outcome.restError().code(); }

}  // namespace

TEST_F(FakeSigning, SignsWithTheKeyOfTheCertificateItServes) {
    sendSms();
    // The full path runs here: the SMS is sent, PIN and code are authorised, and the hash is
    // signed with the SAD that comes back.
    const QString sad = QJsonDocument::fromJson(authorize("1234", service.lastSms()->code).get()).object().value("SAD").toString();
    const auto signature = QByteArray::fromBase64(
        QJsonDocument::fromJson(signHash(sad).get()).object().value("signatures").toArray().first().toString().toLatin1());

    const QJsonObject listed = QJsonDocument::fromJson(call(FakeSigningService::listPath, {}).get()).object();
    const QJsonArray chain = listed.value("credentialInfos").toArray().first().toObject().value("cert").toObject().value("certificates").toArray();
    // The chain the list call serves must be exactly the leaf followed by its CA.
    ASSERT_EQ(chain.size(), 2);
    const QByteArray leaf = QByteArray::fromBase64(chain[0].toString().toLatin1());
    EXPECT_TRUE(fakes::verifyDigestSignature(leaf, sha256Oid, digest, signature));
    // The same signature must fail against another digest, so the check above is not passing for
    // any input.
    EXPECT_FALSE(fakes::verifyDigestSignature(leaf, sha256Oid, QCryptographicHash::hash("other", QCryptographicHash::Sha256), signature));

    // The leaf is issued by the CA that follows it.
    const QByteArray root = QByteArray::fromBase64(chain[1].toString().toLatin1());
    const auto* leafBytes = reinterpret_cast<const unsigned char*>(leaf.constData());
    const auto* rootBytes = reinterpret_cast<const unsigned char*>(root.constData());
    // d2i_X509 advances the pointer it is given, which is why separate pointer variables are
    // passed.
    X509* leafCertificate = d2i_X509(nullptr, &leafBytes, leaf.size());
    X509* rootCertificate = d2i_X509(nullptr, &rootBytes, root.size());
    ASSERT_TRUE(leafCertificate && rootCertificate);
    // X509_check_issued returns X509_V_OK only if root's subject and key match what the leaf names
    // as its issuer.
    EXPECT_EQ(X509_check_issued(rootCertificate, leafCertificate), X509_V_OK);
    X509_free(leafCertificate);
    X509_free(rootCertificate);
}

TEST_F(FakeSigning, AuthorisationNeedsThePinAndAFreshSmsCode) {
    EXPECT_EQ(code(authorize("1234", std::nullopt)), "second_factor_required");
    sendSms();
    const QString sms = service.lastSms()->code;
    EXPECT_EQ(sms.size(), 6);
    EXPECT_EQ(code(authorize("9999", sms)), "invalid_pin");
    // The wrong code is chosen to differ from the one sent, since 000000 could itself be the real
    // code.
    EXPECT_EQ(code(authorize("1234", "000000" == sms ? "111111" : "000000")), "invalid_otp");
    EXPECT_FALSE(authorize("1234", sms).error);
    EXPECT_EQ(code(authorize("1234", sms)), "invalid_otp") << "an SMS code is single-use";

    sendSms();
    // 301 s is just past a code's 300 s life. The fresh sign-in makes the refusal come from the
    // code's age, not from the session.
    clock.advance(std::chrono::seconds(301));
    signIn(*client);
    EXPECT_EQ(code(authorize("1234", service.lastSms()->code)), "invalid_otp") << "an SMS code lasts 300 s";
}

TEST_F(FakeSigning, APinAloneIsEnoughWhileTheSessionSecondFactorLasts) {
    // The session factor lasts 60 s from the fake clock, and the info call must report that
    // instant as validUntil.
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(60));
    const QJsonObject info = QJsonDocument::fromJson(
        call(FakeSigningService::infoPath, {{"credentialID", "cred-ana-1"}, {"certificates", "chain"}, {"certInfo", true}, {"authInfo", true}}).get()).object();
    EXPECT_EQ(info.value("sessionSecondFactor").toObject().value("validUntil").toString(), "2026-12-16T12:01:00Z");
    EXPECT_FALSE(authorize("1234", std::nullopt).error);

    // 61 s is just past the 60 s window, so the PIN alone again needs a second factor.
    clock.advance(std::chrono::seconds(61));
    signIn(*client);
    EXPECT_EQ(code(authorize("1234", std::nullopt)), "second_factor_required");
}

TEST_F(FakeSigning, ASadSignsOnceAndOnlyWhatItAuthorised) {
    // A 600 s session factor lets a SAD be obtained with the PIN alone.
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(600));
    const QString sad = QJsonDocument::fromJson(authorize("1234", std::nullopt).get()).object().value("SAD").toString();
    const auto otherHash = QString::fromLatin1(QCryptographicHash::hash("x", QCryptographicHash::Sha256).toBase64());

    // A different hash is refused first. That refusal does not spend the SAD, since signHash right
    // after succeeds.
    EXPECT_EQ(code(call(FakeSigningService::signHashPath, {{"credentialID", "cred-ana-1"}, {"SAD", sad}, {"hashes", QJsonArray{otherHash}},
                                                           {"hashAlgorithmOID", sha256Oid}, {"signAlgo", rsaOid}})),
              "invalid_hash");
    EXPECT_FALSE(signHash(sad).error);
    // A second use of the same SAD is refused as exhausted, while an unknown SAD is refused as
    // expired.
    EXPECT_EQ(code(signHash(sad)), "sad_exhausted");
    EXPECT_EQ(code(signHash("made-up")), "sad_expired");
}

TEST_F(FakeSigning, AnExpiredAccessTokenIsRefusedWithAChallenge) {
    // Every token already issued is made expired, so this call carries a stale one.
    service.expireAccessTokens();
    const auto outcome = call(FakeSigningService::listPath, {});
    const auto error = outcome.restError();
    EXPECT_EQ(error.kind(), Kind::apiError);
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.code(), "invalid_token");
    // The refused request still carried a Bearer header, so the 401 concerns the token itself, not
    // its absence.
    EXPECT_EQ(service.requestsTo(FakeSigningService::listPath).last().header("authorization").left(7), "Bearer ");
}
