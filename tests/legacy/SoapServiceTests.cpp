// The client against the fake legacy service, over real HTTP(S).
#include "agent/foundation/crypto/Crypto.h"
#include "agent/legacy/SoapService.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/legacy-soap/FakeLegacySoapService.h"
#include "tests/fakes/signing-service/FakeSigningKeys.h"
#include "tests/legacy/LegacyTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RedirectChecks.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

using namespace legacytest;
using fakes::FakeLegacySoapService;
using fakes::HttpResponse;
using Kind = SoapService::SoapError::Kind;
using namespace std::chrono_literals;
using testsupport::discard;

namespace {

// Passed as hashOid on every signHash call below, checked back unchanged in the recorded SignHash
// request, and handed to the signature check as the algorithm of the digest.
const QString sha256Oid = QStringLiteral("2.16.840.1.101.3.4.2.1");
// Known answers (see CryptoHelpersTests.cpp for how they were computed):
// the hash of PIN "1234" and of code "123456" for user 1850101123456, and
// PIN and SHA-256("abc") encrypted under the key of code "123456".
const QString pinHash = QStringLiteral(
    "aw+1QB3fq8ltkIQpwug3LRyqwO0fRUZDR6toVr6s2CUpcGqANkUg6Rs/4iac9LhXqEU4yHA7LvT7/5z9SLVOsQ==");
// What the client must send as otpCode for the code "123456"; the spaced-code test shows that "
// 123 456 " must hash to this same value.
const QString codeHash = QStringLiteral(
    "JGSDF8dJ1Jq2nOrTbCGqCq8sPlcIH5d79oJ7Cz8YXO6Ej68XuFd36QMhdxZ2M7dQubvYs9+HkceXHfJd3ps7aw==");
// The password SignHash carries, unlike every other operation, which carries pinHash; the password
// forms test checks this split request by request.
const QString encryptedPin = QStringLiteral("bh1X6neIDv1skZyzmpUF4A==");
// Decoded once from Base64 into raw bytes, since signHashWithPassword takes the already encrypted
// digest as bytes and sends it as it is.
const QByteArray encryptedAbcDigest =
    QByteArray::fromBase64("qFZK16b1Ju0YBKd6d2mWSkQxL1vhlYaQqsotif8n8EihWGI1Jq5m6SJYA804xigN");

// Each test gets its own fake service on its own fake clock, and the client is pointed at it
// before the test body runs.
class LegacyService : public ::testing::Test {
protected:
    // The code is fixed before start so that every code the service sends is "123456", the one the
    // known hashes above were computed for; a failed start is recorded without stopping
    // construction, so the test still runs and fails on its first call.
    LegacyService() {
        service.settings.fixedOtpCode = QStringLiteral("123456");
        if (!service.start()) ADD_FAILURE() << "the fake service did not start";
        // Uses the default 20 s timeout; the time-out test calls useEnvironment again with 200 ms.
        useEnvironment();
    }
    // setEnvironment is static, so without clearing it here the next test would start pointed at a
    // service that has already been destroyed.
    ~LegacyService() override { SoapService::setEnvironment(std::nullopt); }

    // The environment pairs the endpoint with the fake clock, whose recorded sleeps the retry
    // tests compare, the timeout, and the app token the service accepts, so a changed
    // settings.appToken after this call is what makes the token rejected.
    void useEnvironment(std::chrono::milliseconds timeout = 20s) {
        SoapService::setEnvironment(SoapService::Environment{service.endpoint(), &clock, timeout, service.settings.appToken});
    }

    // Read from defaultUser on every call, so a test that edits the user before calling sees its
    // own edits.
    QString user() { return service.defaultUser().username; }
    QString pin() { return service.defaultUser().pin; }

    // Has the service send a code and returns it.
    QString smsCode(int validityMinutes = 60) {
        // run drives the coroutine to its end; a failed send is only recorded, and the empty
        // return below then makes the caller's own checks fail.
        const auto sent = run(SoapService::requestOtpCode(user(), pin(), validityMinutes));
        EXPECT_FALSE(sent.error);
        // Returns an empty string when no SMS was recorded, so a missing SMS never dereferences an
        // empty optional.
        return service.lastSms() ? service.lastSms()->code : QString();
    }

    // The expected user messages in every test are in English, so the language is held for the
    // fixture's whole life.
    ScopedLanguage english{AppLanguage::english};
    // Declared before service on purpose: members are built in declaration order, and the service
    // takes the clock in its initializer.
    FakeClock clock;
    FakeLegacySoapService service{clock};
};

// Walks the five calls of a certificate import in order and then checks the wire form of each
// recorded request.
TEST_F(LegacyService, CertificateImportRoad) {
    // Created before the first call so it covers all five; the last check expects a successful run
    // to log nothing at all.
    const LogCapture log;
    EXPECT_FALSE(run(SoapService::validateCredentials(user(), pin())).error);
    EXPECT_EQ(run(SoapService::getPhoneNumber(user(), pin())).value, service.defaultUser().phoneNumber);
    const QString code = smsCode(60);
    EXPECT_EQ(service.lastSms()->validityMinutes, 60);
    EXPECT_FALSE(run(SoapService::validateOtpCode(user(), pin(), code)).error);
    EXPECT_EQ(run(SoapService::getClientCertificate(user(), pin())).value, service.certificateDer(user()));

    const auto requests = service.requests();
    // Exactly five means smsCode's RequestOtpCode is counted and that no call was retried.
    ASSERT_EQ(requests.size(), 5);
    const QStringList operations{"ValidateCredentials", "GetPhoneNumber", "RequestOtpCode", "ValidateOtpCode",
                                 "GetClientCertificate"};
    for (int i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(operations[i].toStdString());
        EXPECT_EQ(requests[i].operation, operations[i]);
        EXPECT_EQ(requests[i].soapAction, SoapService::soapAction(operations[i]));
        EXPECT_EQ(requests[i].contentType, "text/xml; charset=utf-8");
        // Rebuilding the envelope from the recorded parameters and comparing bytes shows the
        // request is exactly what envelope produces, with nothing added or reordered.
        EXPECT_EQ(requests[i].body, SoapService::envelope(operations[i], requests[i].parameters).toUtf8());
        // The PIN travels only as its hash with the user name.
        EXPECT_EQ(requests[i].parameter("password"), pinHash);
        // The token is always the last parameter, after every operation-specific one.
        EXPECT_EQ(requests[i].parameters.last(), qMakePair(QStringLiteral("authenticationToken"),
                                                           service.settings.appToken));
    }
    // requests[2] is RequestOtpCode, the third call; its names must come in exactly this order.
    EXPECT_EQ(requests[2].parameterNames(),
              QStringList({"username", "password", "validityInMinutes", "isBackupOperator", "authenticationToken"}));
    EXPECT_EQ(requests[2].parameter("validityInMinutes"), "60");
    // isBackupOperator is always sent, as the literal "false".
    EXPECT_EQ(requests[2].parameter("isBackupOperator"), "false");
    // requests[3] is ValidateOtpCode: the code travels only as its hash, never as the digits.
    EXPECT_EQ(requests[3].parameter("otpCode"), codeHash);
    EXPECT_TRUE(log.lines().isEmpty()) << log.text().toStdString();
}

// Signs a real digest end to end and checks the signature against the certificate the service
// handed out.
TEST_F(LegacyService, SignatureRoadVerifiesWithOpenSsl) {
    const QString code = smsCode();
    ASSERT_FALSE(run(SoapService::validateOtpCode(user(), pin(), code)).error);
    // The dereference relies on the code having been validated just above; a failure there stops
    // the test before this line.
    const QByteArray certificate = *run(SoapService::getClientCertificate(user(), pin())).value;
    const QByteArray digest = crypto::sha256("document");

    const auto signature = run(SoapService::signHash(user(), pin(), code, digest, sha256Oid));

    ASSERT_FALSE(signature.error) << userMessage(soapError(signature)).toStdString();
    // The signature must verify under the certificate from GetClientCertificate, so the service
    // signed with that certificate's key.
    EXPECT_TRUE(fakes::verifyDigestSignature(certificate, sha256Oid, digest, *signature.value));
    const auto request = service.requestsTo("SignHash").first();
    EXPECT_EQ(request.parameterNames(), QStringList({"username", "password", "otpCode", "hashToSign", "hashOid",
                                                     "fileName", "authenticationToken"}));
    // 48 bytes rather than the digest's 32, since hashToSign travels encrypted, not as the raw
    // digest.
    EXPECT_EQ(QByteArray::fromBase64(request.parameter("hashToSign").toLatin1()).size(), 48);
    EXPECT_EQ(request.parameter("password"), encryptedPin);
    EXPECT_EQ(request.parameter("otpCode"), codeHash);
    EXPECT_EQ(request.parameter("hashOid"), sha256Oid);
    // A fixed file name the client always sends with SignHash.
    EXPECT_EQ(request.parameter("fileName"), "vqz sign");
}

// The WithPassword forms take precomputed values and send them unchanged; no hashing or encrypting
// happens on the client's side.
TEST_F(LegacyService, PasswordFormsSendTheirValuesUnchanged) {
    EXPECT_FALSE(run(SoapService::validateCredentialsWithPassword(user(), pinHash)).error);
    EXPECT_EQ(run(SoapService::getPhoneNumberWithPassword(user(), pinHash)).value, service.defaultUser().phoneNumber);
    EXPECT_FALSE(run(SoapService::requestOtpCodeWithPassword(user(), pinHash, 5)).error);
    EXPECT_FALSE(run(SoapService::validateOtpCodeWithPassword(user(), pinHash, codeHash)).error);
    EXPECT_EQ(run(SoapService::getClientCertificateWithPassword(user(), pinHash)).value, service.certificateDer(user()));
    // The code was hashed outside the client and is still accepted for marking it persistent for
    // 60 minutes.
    EXPECT_FALSE(run(SoapService::markOtpCodeAsPersistentWithPassword(user(), pinHash, codeHash, 60)).error);

    // Values computed outside the client: the service decrypts them and signs SHA-256("abc").
    const auto signature =
        run(SoapService::signHashWithPassword(user(), encryptedPin, codeHash, encryptedAbcDigest, sha256Oid));
    // Only verifies if the service decrypted the precomputed PIN and digest, which shows both
    // reached it byte for byte.
    ASSERT_FALSE(signature.error) << userMessage(soapError(signature)).toStdString();
    EXPECT_TRUE(
        fakes::verifyDigestSignature(service.certificateDer(user()), sha256Oid, crypto::sha256("abc"), *signature.value));

    // Every request sent the value it was given: encryptedPin for SignHash, pinHash for every
    // other operation.
    for (const auto& request : service.requests()) {
        SCOPED_TRACE(request.operation.toStdString());
        EXPECT_EQ(request.parameter("password"), request.operation == "SignHash" ? encryptedPin : pinHash);
    }
    // The parameter order of MarkOtpCodeAsPersistent, which no other test records.
    EXPECT_EQ(service.requestsTo("MarkOtpCodeAsPersistent").first().parameterNames(),
              QStringList({"username", "password", "otpCode", "validityInMinutes", "authenticationToken"}));
}

// smsCode only has the service issue "123456"; its result is not needed here.
TEST_F(LegacyService, ASpacedCodeIsHashedWithoutItsSpaces) {
    smsCode();
    // The spaces inside and around the digits are dropped before hashing, so the call succeeds.
    EXPECT_FALSE(run(SoapService::validateOtpCode(user(), pin(), QStringLiteral(" 123 456 "))).error);
    EXPECT_EQ(service.requestsTo("ValidateOtpCode").first().parameter("otpCode"), codeHash);
}

TEST_F(LegacyService, ValuesReachTheServiceIntactThroughEscaping) {
    // XML special characters plus an already escaped entity: the service must see "&lt;" itself,
    // which shows the value was escaped exactly once and not decoded on the way.
    const QString odd = QStringLiteral("a<b>&c\"d'e &lt;");
    const auto outcome = run(SoapService::validateCredentials(odd, pin()));
    // No user has this name, so the service answers with a SOAP fault, but only after reading the
    // name.
    EXPECT_EQ(soapError(outcome).kind(), Kind::soapFault);  // no such user
    EXPECT_EQ(service.requests().first().parameter("username"), odd);
}

TEST_F(LegacyService, GetApiVersionCarriesNoToken) {
    // GetApiVersion is answered with the version configured on the fake service.
    EXPECT_EQ(run(SoapService::getApiVersion()).value, service.settings.apiVersion);
    // No parameters at all, so not even authenticationToken is sent.
    EXPECT_TRUE(service.requests().first().parameters.isEmpty());
}

// One scripted service fault: arrange edits the service before the call, call makes one or more
// requests, and message is the text the user must see.
struct FaultCase {
    const char* name;
    std::function<void(FakeLegacySoapService&)> arrange;
    // The call returns a bare Task<>, so calls that yield a value are wrapped in discard.
    std::function<QCoro::Task<>(QString user, QString pin)> call;
    QString message;
};

// gtest prints this name instead of the raw bytes of the struct when a case fails.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LegacyFaults : public LegacyService, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LegacyFaults, ReachTheUserInTheirOwnWords) {
    GetParam().arrange(service);
    // Only the error of the call as a whole is checked, whichever of its requests failed.
    const auto outcome = run(GetParam().call(user(), pin()));
    const auto error = soapError(outcome);
    EXPECT_EQ(error.kind(), Kind::soapFault);
    EXPECT_EQ(userMessage(error), GetParam().message) << error.text().toStdString();
}

// For cases that need the service as it starts.
const auto nothing = [](FakeLegacySoapService&) {};

INSTANTIATE_TEST_SUITE_P(
    Service, LegacyFaults,
    ::testing::Values(
        FaultCase{"WrongPin", nothing,
                  [](QString user, QString) {
                      // Any PIN but the default user's one; the service rejects the pair as a
                      // whole.
                      return SoapService::validateCredentials(user, QString::fromLatin1("9999"));
                  },
                  QStringLiteral("Incorrect username or password.")},
        FaultCase{"Locked", [](FakeLegacySoapService& s) { s.defaultUser().locked = true; },
                  [](QString user, QString pin) { return discard(SoapService::getPhoneNumber(user, pin)); },
                  QStringLiteral("The account is locked. Contact your certificate provider.")},
        FaultCase{"RejectedAppToken", [](FakeLegacySoapService& s) { s.settings.appToken = QStringLiteral("other"); },
                  [](QString user, QString pin) { return SoapService::validateCredentials(user, pin); },
                  QStringLiteral("The app could not authenticate with the server. The application token is invalid "
                                 "or has been revoked — update Korvalith or contact support.")},
        FaultCase{"Revoked", [](FakeLegacySoapService& s) { s.defaultUser().revoked = true; },
                  [](QString user, QString pin) {
                      // Revocation is reported when the certificate is requested, so this call
                      // must fail even though the credentials are right.
                      return discard(SoapService::getClientCertificate(user, pin));
                  },
                  QStringLiteral("The certificate has been revoked or suspended.")},
        FaultCase{"SmsTooSoon", [](FakeLegacySoapService& s) { s.settings.smsCooldownSeconds = 60; },
                  [](QString user, QString pin) -> QCoro::Task<> {
                      // The first request is within the limits and is answered.
                      co_await SoapService::requestOtpCode(user, pin, 60);
                      // The fake clock does not move between the two, so this one falls inside the
                      // 60 s cooldown set by arrange.
                      co_await SoapService::requestOtpCode(user, pin, 60);
                  },
                  QStringLiteral("An SMS code has already been sent. Wait before requesting another.")},
        FaultCase{"WrongCode", nothing,
                  [](QString user, QString pin) -> QCoro::Task<> {
                      co_await SoapService::requestOtpCode(user, pin, 60);
                      const QString wrong = QString::fromLatin1("654321");
                      // Any six digits but the fixed "123456" are wrong.
                      co_await SoapService::validateOtpCode(user, pin, wrong);
                  },
                  QStringLiteral("Incorrect OTP code.")},
        // Encrypted under another code, the values do not decrypt on the service's side.
        FaultCase{"SignWithWrongCode", nothing,
                  [](QString user, QString pin) -> QCoro::Task<> {
                      co_await SoapService::requestOtpCode(user, pin, 60);
                      const QString wrong = QString::fromLatin1("654321");
                      const QByteArray digest = crypto::sha256(QByteArray(1, 'x'));
                      // The client encrypts with the key of the wrong code, so on the service's
                      // side neither PIN nor digest decrypts, and the fault reads as a wrong code.
                      co_await SoapService::signHash(user, pin, wrong, digest, sha256Oid);
                  },
                  QStringLiteral("Incorrect OTP code.")},
        FaultCase{"SignMd5", nothing,
                  [](QString user, QString pin) -> QCoro::Task<> {
                      co_await SoapService::requestOtpCode(user, pin, 60);
                      const QString code = QString::fromLatin1("123456");
                      const QString md5 = QString::fromLatin1("1.2.840.113549.2.5");
                      // The code is right and the 16-byte digest has the size of its algorithm;
                      // only the algorithm's OID makes the service refuse.
                      co_await SoapService::signHash(user, pin, code, QByteArray(16, 'm'), md5);
                  },
                  QStringLiteral("The MD5 algorithm is not supported. Use SHA-256 or stronger.")},
        FaultCase{"SignWithWrongPin", nothing,
                  [](QString user, QString pin) -> QCoro::Task<> {
                      co_await SoapService::requestOtpCode(user, pin, 60);
                      const QString code = QString::fromLatin1("123456");
                      const QString wrongPin = QString::fromLatin1("0000");
                      const QByteArray digest = crypto::sha256(QByteArray(1, 'x'));
                      // The right code with a wrong PIN: the PIN is encrypted under the code's
                      // key, so only the PIN fails on the service's side.
                      co_await SoapService::signHash(user, wrongPin, code, digest, sha256Oid);
                  },
                  QStringLiteral("The signature could not be completed. (PIN incorect)")}),
    [](const auto& info) { return std::string(info.param.name); });

// A code valid 5 minutes, marked persistent for 60, still signs after 30 minutes and expires after
// 61.
TEST_F(LegacyService, APersistentCodeOutlivesItsValidity) {
    const QString code = smsCode(5);
    ASSERT_FALSE(run(SoapService::markOtpCodeAsPersistent(user(), pin(), code, 60)).error);
    // 60 minutes times 60 gives 3600 seconds from the fake clock's present, with no other validity
    // added.
    EXPECT_EQ(service.persistentUntil(user()), clock.now().addSecs(3600));
    // 30 minutes is well past the code's own 5, so only the mark keeps it valid.
    clock.advance(30min);

    const auto signature = run(SoapService::signHash(user(), pin(), code, crypto::sha256("a"), sha256Oid));
    EXPECT_FALSE(signature.error);

    // 30 + 31 = 61 minutes, one past the persistent hour.
    clock.advance(31min);
    const auto late = run(SoapService::signHash(user(), pin(), code, crypto::sha256("a"), sha256Oid));
    EXPECT_EQ(userMessage(soapError(late)), QStringLiteral("The OTP code has expired. Request a new code via SMS."));
}

TEST_F(LegacyService, WithoutTheMarkTheCodeExpires) {
    const QString code = smsCode(5);
    // 6 minutes, one past the validity of 5.
    clock.advance(6min);
    const auto late = run(SoapService::signHash(user(), pin(), code, crypto::sha256("a"), sha256Oid));
    EXPECT_EQ(userMessage(soapError(late)), QStringLiteral("The OTP code has expired. Request a new code via SMS."));
    // The expired code is refused before anything is signed.
    EXPECT_EQ(service.signaturesMade(), 0);
}

// --- Retries ------------------------------------------------------------------

struct OperationCase {
    const char* operation;
    // Whether the client retries the operation on a transient failure; it drives the expected
    // request counts and waits below.
    bool retried;
    std::function<QCoro::Task<>(QString user, QString pin)> call;
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.operation; }

class LegacyRetries : public LegacyService, public ::testing::WithParamInterface<OperationCase> {};

// A 503 on every attempt: a retried operation makes 3 attempts with waits of 250 ms then 500 ms
// between them, any other exactly one attempt and no wait.
TEST_P(LegacyRetries, AGatewayErrorIsRetriedOnlyForRetryableOperations) {
    const OperationCase& c = GetParam();
    // reactAlways rather than reactNext, so every attempt gets the 503 and the retries run out.
    service.reactAlways(c.operation, HttpResponse::text(503, "busy"));
    const LogCapture log;

    const auto error = soapError(run(c.call(user(), pin())));

    EXPECT_EQ(error.kind(), Kind::httpError);
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(service.requestsTo(c.operation).size(), c.retried ? 3 : 1);
    // Each retry logs one INFO line naming the operation and the attempt that failed; with no
    // retry, nothing is logged.
    const QString stem = QStringLiteral("INFO SoapService: ") + c.operation + QStringLiteral(" attempt ");
    const QStringList expectedLines =
        c.retried ? QStringList{stem + "1 transient failure, retrying in 250 ms", stem + "2 transient failure, retrying in 500 ms"}
                  : QStringList{};
    EXPECT_EQ(log.lines(), expectedLines);
    const std::vector<std::chrono::milliseconds> delays = c.retried ? std::vector{250ms, 500ms}
                                                                    : std::vector<std::chrono::milliseconds>{};
    // The waits are recorded by the fake clock instead of slept, so the test takes no real time.
    EXPECT_EQ(clock.sleeps, delays);
}

TEST_P(LegacyRetries, ATimeOutIsOurOwnAndRetriedLikeAGatewayError) {
    const OperationCase& c = GetParam();
    // A short timeout so each stalled attempt ends quickly in real time; the retry waits
    // themselves go through the fake clock.
    useEnvironment(200ms);
    // The service reads the request and never answers, so only the client's own timeout can end
    // each attempt.
    service.reactAlways(c.operation, HttpResponse::stall());

    const auto error = soapError(run(c.call(user(), pin())));

    EXPECT_EQ(error.kind(), Kind::networkError);
    EXPECT_EQ(error.networkCode(), QNetworkReply::TimeoutError);
    EXPECT_EQ(userMessage(error), QStringLiteral("The request timed out."));
    // The client's own attempts, one wait before each but the first.
    EXPECT_EQ(clock.sleeps.size(), c.retried ? 2u : 0u);
    // Each attempt's request reaches the service, which may read the last
    // only after the client has given up on it.
    const qsizetype attempts = c.retried ? 3 : 1;
    // Waits until the service has read every attempt, since it may read the last one only after
    // the client has given up.
    EXPECT_TRUE(testsupport::spinUntil([&] { return service.requestsTo(c.operation).size() >= attempts; }));
    // Then checks that no more than that arrived.
    EXPECT_EQ(service.requestsTo(c.operation).size(), attempts);
}

// Ways a connection ends after the service read the whole request, without
// an answer it could act on.
struct UnansweredEnding {
    const char* name;
    // What the service sends, if anything, after reading the whole request.
    HttpResponse ending;
};

// A reset, an orderly close and a status line that is not HTTP; all three end the same way in the
// test below.
std::vector<UnansweredEnding> unansweredEndings() {
    return {
        {"Reset", HttpResponse::drop()},
        {"Closed", HttpResponse::close()},
        {"GarbledStatusLine", HttpResponse::raw("HTPP/1.1 2OO Okay\r\n\r\n")},
    };
}

// The service read the whole request, then the connection ended without an
// answer: it may have acted on it, so only a retry of the client's own sends
// it again.
TEST_P(LegacyRetries, ARequestWhoseConnectionEndsUnansweredIsSentOncePerAttempt) {
    const OperationCase& c = GetParam();
    const auto endings = unansweredEndings();
    for (const auto& row : endings) {
        SCOPED_TRACE(row.name);
        // A service of its own: Qt's connections to another one have spent their re-sends.
        FakeLegacySoapService fresh(clock);
        ASSERT_TRUE(fresh.start());
        // Points the client at this row's service; the fixture's own service is left without any
        // reaction.
        SoapService::setEnvironment(SoapService::Environment{fresh.endpoint(), &clock, 20s, fresh.settings.appToken});
        // Applies to every attempt, so a retried operation runs out its attempts.
        fresh.reactAlways(c.operation, row.ending);
        // Cleared so each row counts only its own waits.
        clock.sleeps.clear();

        const auto error = soapError(run(c.call(fresh.defaultUser().username, fresh.defaultUser().pin)));

        EXPECT_EQ(error.kind(), Kind::networkError);
        // Each ending, the garbled status line included, is reported as the remote host closing
        // the connection.
        EXPECT_EQ(error.networkCode(), QNetworkReply::RemoteHostClosedError);
        EXPECT_EQ(userMessage(error), QStringLiteral("Connection closed"));
        // A non-retried operation reaches the service once even though it was fully read and may
        // have been acted on.
        EXPECT_EQ(fresh.requestsTo(c.operation).size(), c.retried ? 3 : 1);
        EXPECT_EQ(clock.sleeps.size(), c.retried ? 2u : 0u);
    }
}

// How the service's answers send a request on: `arrange` scripts them for the
// operation, `here` being the endpoint and `there` another path of its origin.
struct RedirectRow {
    const char* name;
    // Scripts the answers for one operation; here is the endpoint's own address and there a second
    // path on the same origin.
    std::function<void(FakeLegacySoapService&, const QString& operation, const QByteArray& here,
                       const QByteArray& there)>
        arrange;
    int requests;         // that reach the service
    int refusedStatus;    // 0: the call succeeds; a 3xx: that answer stands as an HTTP error;
                          // -1: the redirect loops back and ends the call
};

std::vector<RedirectRow> redirectRows() {
    // Queues one real answer behind the redirects; since it is taken as the operation's result,
    // the call succeeds only if a redirect was followed to it.
    const auto afterwards = [](FakeLegacySoapService& service, const QString& operation) {
        // What a followed request would get: taken for the operation's result.
        service.reactNext(operation, FakeLegacySoapService::answer(operation, QStringLiteral("AAAA")));
    };
    // A redirect to the endpoint itself with the given status, then the real answer; for 301, 302
    // and 303 the call must end with that status after one request.
    const auto changesMethod = [afterwards](int status) {
        return [afterwards, status](FakeLegacySoapService& service, const QString& operation, const QByteArray& here,
                                    const QByteArray&) {
            service.reactNext(operation, HttpResponse::redirect(status, here));
            afterwards(service, operation);
        };
    };
    // Each row pairs a script with the number of requests that must reach the service and how the
    // call must end.
    return {
        {"PingPong",
         [](FakeLegacySoapService& service, const QString& operation, const QByteArray& here, const QByteArray& there) {
             // More than Qt would ever follow.
             for (int hop = 0; hop < 60; ++hop)
                 service.reactNext(operation, HttpResponse::redirect(307, hop % 2 == 0 ? there : here));
         },
         2, -1},
        {"TemporaryToItself",
         [](FakeLegacySoapService& service, const QString& operation, const QByteArray& here, const QByteArray&) {
             // 307 back to the very same address: the first hop is already refused, so one
             // request.
             service.reactAlways(operation, HttpResponse::redirect(307, here));
         },
         1, -1},
        {"OnThenToItself",
         [](FakeLegacySoapService& service, const QString& operation, const QByteArray&, const QByteArray& there) {
             // The first request is sent on to there once.
             service.reactNext(operation, HttpResponse::redirect(307, there));
             // From there on every answer points to there again, so the second request at there is
             // the last.
             service.reactAlways(operation, HttpResponse::redirect(307, there));
         },
         2, -1},
        {"PermanentToItself",
         [](FakeLegacySoapService& service, const QString& operation, const QByteArray& here, const QByteArray&) {
             // Like TemporaryToItself but permanent; the status does not change the outcome.
             service.reactAlways(operation, HttpResponse::redirect(308, here));
         },
         1, -1},
        {"MovedPermanently", changesMethod(301), 1, 301},
        {"Found", changesMethod(302), 1, 302},
        {"SeeOther", changesMethod(303), 1, 303},
        {"OnThroughFreshAddresses",
         [afterwards](FakeLegacySoapService& service, const QString& operation, const QByteArray&,
                      const QByteArray& there) {
             // Three distinct addresses in turn, here, there and there plus "/more", each reached
             // once, and then the real answer: three requests and a successful call.
             service.reactNext(operation, HttpResponse::redirect(307, there));
             // Reactions are queued per operation, not per address, so this second one answers the
             // request made at there.
             service.reactNext(operation, HttpResponse::redirect(308, there + "/more"));
             afterwards(service, operation);
         },
         3, 0},
    };
}

// A request reaches each address at most once, with its method and body; a
// redirect it cannot follow ends the call at once, whether it may be retried or not.
TEST_P(LegacyRetries, ARedirectNeverSendsTheRequestTwiceToOneAddress) {
    const OperationCase& c = GetParam();
    // The exact address the client posts to, so a redirect to it counts as a second visit.
    const QByteArray here = service.endpoint().toEncoded();
    QUrl other = service.endpoint();
    // A second address on the same origin, built by adding "/again" to the endpoint's path.
    other.setPath(other.path() + QStringLiteral("/again"));
    for (const RedirectRow& row : redirectRows()) {
        SCOPED_TRACE(row.name);
        // The fixture's service is shared by every row, so the previous row's scripts must go.
        service.clearReactions();
        row.arrange(service, QString::fromLatin1(c.operation), here, other.toEncoded());
        // Every request stays recorded, so only those after this index belong to the row.
        const qsizetype before = service.requests().size();
        clock.sleeps.clear();

        const auto outcome = run(c.call(user(), pin()));

        // This row's requests only, the earlier ones skipped by index.
        const auto requests = service.requests().mid(before);
        EXPECT_EQ(requests.size(), row.requests);
        // Each recorded target may appear once; a second visit to any address fails here.
        testsupport::redirects::expectEachAddressReachedOnce(
            requests, [](const FakeLegacySoapService::Request& request) { return request.target; });
        // A refused redirect ends the call at once, even for operations that retry transient
        // failures.
        EXPECT_TRUE(clock.sleeps.empty()) << "a redirect was retried";
        // Zero marks the only row whose call must succeed after following its redirects.
        if (row.refusedStatus == 0) {
            EXPECT_FALSE(outcome.error);
            continue;
        }
        const auto error = soapError(outcome);
        // Checks the error for the row's 3xx status, or for a loop when refusedStatus is -1, and
        // that the user sees a message for it.
        testsupport::redirects::expectRefused(error, row.refusedStatus, userMessage(error));
    }
}

// The code the fixture fixes, so calls made with it are accepted whenever the service checks them.
const QString theCode = QStringLiteral("123456");

// The first four operations are retried on transient failures; the last four, which act on the
// user's account, are sent once.
INSTANTIATE_TEST_SUITE_P(
    Operations, LegacyRetries,
    ::testing::Values(
        OperationCase{"GetApiVersion", true,
                      [](QString, QString) { return discard(SoapService::getApiVersion()); }},
        OperationCase{"ValidateCredentials", true,
                      [](QString user, QString pin) { return SoapService::validateCredentials(user, pin); }},
        OperationCase{"GetPhoneNumber", true,
                      [](QString user, QString pin) {
                          return discard(SoapService::getPhoneNumber(user, pin));
                      }},
        OperationCase{"GetClientCertificate", true,
                      [](QString user, QString pin) {
                          return discard(SoapService::getClientCertificate(user, pin));
                      }},
        OperationCase{"RequestOtpCode", false,
                      [](QString user, QString pin) { return SoapService::requestOtpCode(user, pin, 60); }},
        OperationCase{"ValidateOtpCode", false,
                      [](QString user, QString pin) { return SoapService::validateOtpCode(user, pin, theCode); }},
        OperationCase{"MarkOtpCodeAsPersistent", false,
                      [](QString user, QString pin) {
                          return SoapService::markOtpCodeAsPersistent(user, pin, theCode, 60);
                      }},
        OperationCase{"SignHash", false,
                      [](QString user, QString pin) {
                          // The signed digest does not matter here; only how often the request is
                          // sent is checked.
                          return discard(SoapService::signHash(user, pin, theCode, crypto::sha256("x"), sha256Oid));
                      }}),
    [](const auto& info) { return std::string(info.param.operation); });

// A 502 and then a 504, each queued for one request, then the service's own answer: both count as
// transient, and the third attempt's answer is the call's result.
TEST_F(LegacyService, ARetryThatSucceedsEndsTheCall) {
    service.reactNext(QStringLiteral("GetPhoneNumber"), HttpResponse::text(502, ""));
    service.reactNext(QStringLiteral("GetPhoneNumber"), HttpResponse::text(504, ""));
    EXPECT_EQ(run(SoapService::getPhoneNumber(user(), pin())).value, service.defaultUser().phoneNumber);
    // Three requests: two failed attempts and the one that succeeded.
    EXPECT_EQ(service.requestsTo("GetPhoneNumber").size(), 3);
}

TEST_F(LegacyService, ARefusedConnectionIsRetried) {
    // A port on which connections are refused; port 0 would mean none could be set up.
    const testsupport::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    QUrl endpoint = service.endpoint();
    endpoint.setPort(refusing.port());
    // The token does not matter, since no connection is ever made.
    SoapService::setEnvironment(SoapService::Environment{endpoint, &clock, 20s, QStringLiteral("t")});

    const auto error = soapError(run(SoapService::validateCredentials(user(), pin())));

    EXPECT_EQ(error.networkCode(), QNetworkReply::ConnectionRefusedError);
    // A refused connection gets the same two waits as a 503.
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
}

// --- Answers ------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    HttpResponse response;
    Kind kind;
    // The English text the user must see for the error.
    QString message;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LegacyAnswers : public LegacyService, public ::testing::WithParamInterface<AnswerCase> {};

// Each malformed or faulting body is classified from its text, and none of them is retried.
TEST_P(LegacyAnswers, AreClassifiedByTextSearch) {
    // reactNext answers only the first request, so a retry would reach the service's own answer
    // and the request count would show it.
    service.reactNext(QStringLiteral("ValidateCredentials"), GetParam().response);
    const auto error = soapError(run(SoapService::validateCredentials(user(), pin())));
    EXPECT_EQ(error.kind(), GetParam().kind);
    EXPECT_EQ(userMessage(error), GetParam().message);
    EXPECT_EQ(service.requests().size(), 1);
}

// A body with the SOAP content type the client sends.
HttpResponse xml(int status, const QByteArray& body) { return HttpResponse::text(status, body, "text/xml; charset=utf-8"); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, LegacyAnswers,
    ::testing::Values(
        AnswerCase{"FaultBeatsTheResponseElement",
                   xml(200, "<ValidateCredentialsResponse/><faultstring>Cod OTP expirat</faultstring>"), Kind::soapFault,
                   QStringLiteral("The OTP code has expired. Request a new code via SMS.")},
        AnswerCase{"EmptyBodyIsUnexpected", xml(200, ""), Kind::parseError,
                   QStringLiteral("Error parsing the response: Unexpected server response for ValidateCredentials.")},
        AnswerCase{"OtherOperationsAnswer", FakeLegacySoapService::answer("GetPhoneNumber", QStringLiteral("1")),
                   Kind::parseError,
                   QStringLiteral("Error parsing the response: Unexpected server response for ValidateCredentials.")},
        AnswerCase{"NotUtf8", xml(200, "<ValidateCredentialsResponse>\xff\xfe</ValidateCredentialsResponse>"),
                   Kind::emptyResponse, QStringLiteral("Empty response from the server")},
        AnswerCase{"UnclosedFault", xml(500, "<soap:Fault><faultstring>Parola incorectă"), Kind::soapFault,
                   QStringLiteral("A server error occurred. (Unknown error from the server.)")},
        AnswerCase{"ServerErrorWithoutFault", HttpResponse::text(500, "<html>oops</html>", "text/html"),
                   Kind::httpError, QStringLiteral("HTTP 500")},
        AnswerCase{"NotUtf8FaultIsAnHttpError", xml(500, "<faultstring>\xff</faultstring>"), Kind::httpError,
                   QStringLiteral("HTTP 500")},
        AnswerCase{"NotFound", HttpResponse::text(404, "no"), Kind::httpError, QStringLiteral("HTTP 404")}),
    [](const auto& info) { return std::string(info.param.name); });

// A GetPhoneNumber answer of exactly `size` bytes, its length declared or not.
HttpResponse phoneAnswerOfSize(qsizetype size, bool declared) {
    // The real answer for "+40 700", whose length gives the starting point of the padding.
    QByteArray body = FakeLegacySoapService::answer("GetPhoneNumber", QStringLiteral("+40 700")).body;
    // Spaces fill the body up to exactly size bytes; size must be at least the answer's own
    // length.
    body.append(QByteArray(size - body.size(), ' '));
    if (declared) return xml(200, body);
    // No length header and the connection closes after the body, so the client only learns the
    // size by reading up to the close.
    return HttpResponse::raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n\r\n" +
                             body);
}

TEST_F(LegacyService, AnswersPastTheLimitAreUnexpected) {
    // One byte on either side of answerLimit, with the size either declared up front or known only
    // at the close.
    const struct {
        const char* name;
        HttpResponse response;
        bool accepted;
    } table[] = {
        {"DeclaredAtTheLimit", phoneAnswerOfSize(SoapService::answerLimit, true), true},
        {"DeclaredPastTheLimit", phoneAnswerOfSize(SoapService::answerLimit + 1, true), false},
        {"UndeclaredAtTheLimit", phoneAnswerOfSize(SoapService::answerLimit, false), true},
        {"UndeclaredPastTheLimit", phoneAnswerOfSize(SoapService::answerLimit + 1, false), false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Earlier rows' requests stay recorded, so this row's count is taken from here.
        const qsizetype before = service.requestsTo("GetPhoneNumber").size();
        service.reactNext(QStringLiteral("GetPhoneNumber"), row.response);

        const auto outcome = run(SoapService::getPhoneNumber(user(), pin()));

        if (row.accepted) {
            // The padding sits after the envelope, so at the limit the value is still read
            // exactly.
            EXPECT_EQ(outcome.value, QStringLiteral("+40 700"));
        } else {
            EXPECT_EQ(soapError(outcome).kind(), Kind::parseError);
            EXPECT_EQ(userMessage(soapError(outcome)),
                      QStringLiteral("Error parsing the response: Unexpected server response for GetPhoneNumber."));
        }
        // An answer past the limit ends the call at once, with no second request.
        EXPECT_EQ(service.requestsTo("GetPhoneNumber").size() - before, 1) << "an oversized answer is not retried";
    }
}

TEST_F(LegacyService, ResultElementsAreReadByTheirTags) {
    // No result element at all reads as an empty value, not as an error.
    service.reactNext(QStringLiteral("GetPhoneNumber"), FakeLegacySoapService::answer("GetPhoneNumber", std::nullopt));
    EXPECT_EQ(run(SoapService::getPhoneNumber(user(), pin())).value, QString());

    service.reactNext(QStringLiteral("GetClientCertificate"), FakeLegacySoapService::answer("GetClientCertificate", QString()));
    // An empty certificate is an empty response, unlike a missing phone number.
    EXPECT_EQ(soapError(run(SoapService::getClientCertificate(user(), pin()))).kind(), Kind::emptyResponse);

    service.reactNext(QStringLiteral("GetClientCertificate"),
                      FakeLegacySoapService::answer("GetClientCertificate", QStringLiteral("not*base64")));
    // The error names the result element whose text is not Base64.
    EXPECT_EQ(userMessage(soapError(run(SoapService::getClientCertificate(user(), pin())))),
              QStringLiteral("Error parsing the response: Invalid Base64 for GetClientCertificateResult"));

    const QByteArray der = service.certificateDer(user());
    // Whitespace is inserted at two points inside the Base64, as a line break with indentation and
    // a lone space, and must be skipped when decoding.
    const QString wrapped = QString::fromLatin1(der.toBase64()).insert(64, QStringLiteral("\r\n  ")).insert(10, u' ');
    service.reactNext(QStringLiteral("GetClientCertificate"), FakeLegacySoapService::answer("GetClientCertificate", wrapped));
    EXPECT_EQ(run(SoapService::getClientCertificate(user(), pin())).value, der);
}

// Runs a full signing road and one retried call, then looks for the value of every secret
// parameter in the log.
TEST_F(LegacyService, NoSecretReachesTheLog) {
    const LogCapture log;
    const QString code = smsCode();
    ASSERT_FALSE(run(SoapService::signHash(user(), pin(), code, crypto::sha256("d"), sha256Oid)).error);
    // A 503 on every attempt produces the two retry lines, the only log lines expected.
    service.reactAlways(QStringLiteral("ValidateCredentials"), HttpResponse::text(503, ""));
    run(SoapService::validateCredentials(user(), pin()));

    const QString text = log.text();
    EXPECT_EQ(log.lines().size(), 2) << text.toStdString();  // the two retry lines
    // Values of these parameters, as they were sent, must not appear anywhere in the log text.
    const QStringList secrets{"password", "otpCode", "hashToSign", "authenticationToken"};
    for (const auto& request : service.requests()) {
        for (const auto& [name, value] : request.parameters) {
            if (secrets.contains(name)) {
                EXPECT_FALSE(text.contains(value)) << name.toStdString();
            }
        }
    }
    // Nor may any SOAP envelope be logged.
    EXPECT_FALSE(text.contains(QStringLiteral("Envelope")));
}

// --- TLS ----------------------------------------------------------------------

using fakes::ScopedTrust;

// Each test builds its own plain or TLS service; only the clock is shared.
class LegacyTls : public ::testing::Test {
protected:
    // The environment is static, so it is cleared before the services a test built are gone.
    ~LegacyTls() override { SoapService::setEnvironment(std::nullopt); }

    // Points the client at the given service with a 20 s timeout and that service's token.
    void use(FakeLegacySoapService& service) {
        SoapService::setEnvironment(SoapService::Environment{service.endpoint(), &clock, 20s, service.settings.appToken});
    }

    FakeClock clock;
};

TEST_F(LegacyTls, ATrustedServiceAnswers) {
    FakeLegacySoapService service(clock);
    ASSERT_TRUE(service.startTls());
    // Trust lasts as long as this object, so it must outlive every call the test makes.
    const ScopedTrust trust(service.authorityCertificate());
    use(service);
    EXPECT_EQ(service.endpoint().scheme(), QStringLiteral("https"));
    EXPECT_EQ(run(SoapService::getApiVersion()).value, service.settings.apiVersion);
    EXPECT_FALSE(run(SoapService::validateCredentials(service.defaultUser().username, service.defaultUser().pin)).error);
}

// SignHash, which is never retried, reaches the service once over TLS for each way the connection
// can end unanswered.
TEST_F(LegacyTls, AnUnansweredOnceOnlyRequestIsSentOnce) {
    const auto endings = unansweredEndings();
    for (const auto& row : endings) {
        SCOPED_TRACE(row.name);
        FakeLegacySoapService service(clock);
        ASSERT_TRUE(service.startTls());
        const ScopedTrust trust(service.authorityCertificate());
        use(service);
        service.reactAlways(QStringLiteral("SignHash"), row.ending);
        const qsizetype before = service.requestsTo("SignHash").size();

        const auto error = soapError(run(SoapService::signHash(service.defaultUser().username, service.defaultUser().pin,
                                                                theCode, crypto::sha256("x"), sha256Oid)));

        EXPECT_EQ(error.kind(), Kind::networkError);
        EXPECT_EQ(service.requestsTo("SignHash").size() - before, 1);
    }
}

// However the body comes, over HTTP or HTTPS, an answer that never ends is
// read no further than the limit, the connection is dropped, the call ends
// with one error, and the next call goes through.
TEST_F(LegacyTls, AnEndlessAnswerIsNotReadPastTheLimit) {
    // The same checks over plain HTTP and over TLS, each with a service of its own.
    for (const bool https : {false, true}) {
        FakeLegacySoapService service(clock);
        ASSERT_TRUE(https ? service.startTls() : service.start());
        // Trust is installed only for HTTPS, and held until the end of the iteration.
        std::optional<ScopedTrust> trust;
        if (https) trust.emplace(service.authorityCertificate());
        use(service);
        // Each way the service can frame an answer that never ends.
        for (const HttpResponse::Framing framing : HttpResponse::framings) {
            SCOPED_TRACE(std::string(https ? "https " : "http ") + HttpResponse::name(framing));
            // Shared with the service, which keeps updating it after the call returns.
            const auto tally = std::make_shared<fakes::EndlessTally>();
            service.reactNext(QStringLiteral("GetPhoneNumber"),
                              HttpResponse::oversized(framing, "text/xml; charset=utf-8", "<GetPhoneNumberResponse>", tally));
            const qsizetype before = service.requestsTo("GetPhoneNumber").size();

            const auto error = soapError(run(SoapService::getPhoneNumber(service.defaultUser().username,
                                                                         service.defaultUser().pin)));

            EXPECT_EQ(error.kind(), Kind::parseError);
            EXPECT_EQ(userMessage(error),
                      QStringLiteral("Error parsing the response: Unexpected server response for GetPhoneNumber."));
            EXPECT_EQ(service.requestsTo("GetPhoneNumber").size() - before, 1);
            EXPECT_EQ(tally->answers, 1);
            // The service side finishes only after the client has hung up, so the test waits for
            // it.
            ASSERT_TRUE(testsupport::spinUntil([&] { return tally->done; }));
            EXPECT_TRUE(tally->clientHungUp);
            // The limit and what the sockets hold on the way, far below what was on offer.
            EXPECT_LT(tally->sent, SoapService::answerLimit + (qint64(32) << 20)) << "the client read on";
            // The next call on the same service is answered.
            EXPECT_EQ(run(SoapService::getApiVersion()).value, service.settings.apiVersion);
        }
    }
}

// An unknown authority, an expired certificate and one issued for another host: each makes the
// handshake fail, with no request sent and no retry.
TEST_F(LegacyTls, CertificateErrorsAreNeverIgnored) {
    const struct {
        const char* name;
        QString subjectAltName;
        bool expired;
        bool trusted;
    } table[] = {
        {"UnknownAuthority", QStringLiteral("IP:127.0.0.1"), false, false},
        {"Expired", QStringLiteral("IP:127.0.0.1"), true, true},
        {"OtherHost", QStringLiteral("DNS:other.example"), false, true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        FakeLegacySoapService service(clock);
        // The certificate is issued for the row's subject alternative name and can be made
        // expired.
        ASSERT_TRUE(service.startTls(row.subjectAltName, row.expired));
        std::optional<ScopedTrust> trust;
        // Only the unknown-authority row leaves the authority untrusted.
        if (row.trusted) trust.emplace(service.authorityCertificate());
        use(service);
        // Cleared so each row counts only its own waits.
        clock.sleeps.clear();

        const auto error = soapError(run(SoapService::validateCredentials(service.defaultUser().username,
                                                                          service.defaultUser().pin)));

        EXPECT_EQ(error.kind(), Kind::networkError);
        EXPECT_EQ(error.networkCode(), QNetworkReply::SslHandshakeFailedError);
        // The handshake fails before any request is sent.
        EXPECT_TRUE(service.requests().isEmpty());
        EXPECT_TRUE(clock.sleeps.empty()) << "a certificate error is not retried";
    }
}

}  // namespace
