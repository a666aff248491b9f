#pragma once

#include "platform/clock/Clock.h"
#include "tests/fakes/legacy-soap/TlsFrontend.h"
#include "tests/fakes/signing-service/FakeHttpServer.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <deque>
#include <optional>

namespace fakes {

// The legacy signature web service (SOAP 1.1) as the agent meets it, on a
// real HTTP server on 127.0.0.1, optionally behind TLS. It reads requests with
// an XML parser, checks the SOAPAction, the application token, the hashed PIN
// and one-time code, keeps users, SMS codes and persistent marks, decrypts
// SignHash values under a key derived from the user's current code and signs
// with a test key. Failures are SOAP faults (HTTP 500) with the service's
// Romanian texts behind "Server was unable to process request. --->".
class FakeLegacySoapService : public QObject {
    Q_OBJECT
public:
    static inline const QString path = QStringLiteral("/RemoteSignaturePublic52/RemoteSignaturePublicWS.asmx");
    static inline const QString serviceNamespace = QStringLiteral("http://semnatura.mirovance.ro/RemoteSignaturePublic");
    static inline const QString envelopeNamespace = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");

    struct User {
        QString username;  // the personal numeric code
        QString pin;
        QString phoneNumber = QStringLiteral("+40 7** *** 123");
        QString commonName = QStringLiteral("Ion Popescu");  // of the user's certificate
        bool locked = false;
        bool revoked = false;
    };

    struct Settings {
        QString appToken = QStringLiteral("test-app-token");
        QString fixedOtpCode;  // set: every SMS carries it; else six random digits
        int smsCooldownSeconds = 0;
        QString apiVersion = QStringLiteral("5.2");
    };

    // One request as received, on any path and with any method: the operation
    // named by SOAPAction and the parameters the parser found under the
    // operation element, in order.
    struct Request {
        QByteArray method;
        QByteArray target;  // as sent, with the query
        QString operation;
        QByteArray soapAction;
        QByteArray contentType;
        QList<QPair<QString, QString>> parameters;
        QByteArray body;

        QStringList parameterNames() const;
        QString parameter(const QString& name) const;
    };

    struct Sms {
        QString username;
        QString code;
        int validityMinutes = 0;
    };

    explicit FakeLegacySoapService(platform::Clock& clock = platform::Clock::system(), QObject* parent = nullptr);
    ~FakeLegacySoapService() override;

    bool start();
    // HTTPS in front of the same service; see TlsFrontend for the arguments.
    bool startTls(const QString& subjectAltName = QStringLiteral("IP:127.0.0.1, DNS:localhost"), bool expired = false);
    // http://127.0.0.1:<port>/... or, after startTls, https://127.0.0.1:<port>/...
    QUrl endpoint() const;
    QSslCertificate authorityCertificate() const;

    Settings settings;

    // One user exists from the start.
    User& defaultUser();
    void addUser(const User& user);
    QByteArray certificateDer(const QString& username) const;

    std::optional<Sms> lastSms() const;
    QList<Sms> sentSms() const;
    // The end of the persistent mark on the user's current code, if any.
    std::optional<QDateTime> persistentUntil(const QString& username) const;
    int signaturesMade() const { return signatures_; }

    // Scripting: the next request for the operation (by SOAPAction, on any
    // path and with any method) gets this answer; queued answers go first.
    void reactNext(const QString& operation, const HttpResponse& response);
    void reactAlways(const QString& operation, const HttpResponse& response);
    void clearReactions();
    // The next `count` requests for the operation are handled as usual (their
    // effects happen at once), but their answers stay in transit until
    // releaseHeldAnswers().
    void holdAnswers(const QString& operation, int count = 1);
    int releaseHeldAnswers(int count = -1);  // the oldest `count`, all when negative

    QList<Request> requests() const { return requests_; }
    QList<Request> requestsTo(const QString& operation) const;

    // The SOAP 1.1 fault the service sends for `message`.
    static HttpResponse fault(const QString& message, const QString& code = QStringLiteral("soap:Server"));
    // A successful answer with an optional result element.
    static HttpResponse answer(const QString& operation, const std::optional<QString>& result);

private:
    struct OtpState {
        QString code;
        QDateTime expiresAt;
        std::optional<QDateTime> persistentUntil;
    };
    struct Call;

    HttpResponse handle(const HttpRequest& request);
    HttpResponse answerFor(const HttpRequest& request);
    HttpResponse dispatch(const Call& call);
    std::optional<HttpResponse> authenticate(const Call& call, User*& user, const QString& wrapper);
    bool otpUsable(const OtpState& state) const;
    HttpResponse requestOtp(const Call& call, User& user);
    HttpResponse validateOtp(const Call& call, User& user);
    HttpResponse markPersistent(const Call& call, User& user);
    HttpResponse signHash(const Call& call, User& user);

    platform::Clock& clock_;
    FakeHttpServer* http_;
    TlsFrontend* tls_ = nullptr;
    QList<User> users_;
    QHash<QString, OtpState> otp_;
    QHash<QString, QDateTime> lastSmsAt_;
    QList<Sms> sms_;
    QList<Request> requests_;
    QHash<QString, std::deque<HttpResponse>> queued_;
    QHash<QString, HttpResponse> always_;
    QHash<QString, int> holds_;
    int signatures_ = 0;
};

}  // namespace fakes
