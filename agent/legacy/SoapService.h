#pragma once

#include "agent/foundation/Localizer.h"
#include "platform/network/HttpTransport.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

namespace platform {
class Clock;
}

// The client of the legacy signature web service (SOAP 1.1 over HTTPS). Every
// operation is static: the client keeps no state but the application token.
// Answers are read by plain text search, as the service has always been read.
// Request bodies carry password equivalents (the PIN hash, the encrypted PIN
// and digest) and are never logged.
//
// The PIN forms take the PIN and the one-time code as typed and protect them
// here; the ...WithPassword forms take values already protected.
class SoapService {
public:
    class SoapError : public LocalizedError {
    public:
        enum class Kind { networkError, httpError, soapFault, parseError, emptyResponse };

        // The request did not complete; `description` is the transport's text.
        static SoapError networkError(QNetworkReply::NetworkError code, const QString& description);
        // A status outside 200-299 without a fault string.
        static SoapError httpError(int status);
        // The cleaned fault text, shown through ServerFaultMap.
        static SoapError soapFault(const QString& faultText);
        // `text` is already in the interface language.
        static SoapError parseError(const QString& text);
        static SoapError emptyResponse();

        Kind kind() const { return kind_; }
        int status() const { return status_; }
        // networkError: the transport's text; soapFault: the fault text; parseError: the text.
        QString text() const { return text_; }
        QNetworkReply::NetworkError networkCode() const { return networkCode_; }

        std::optional<QString> errorDescription() const override;

    private:
        explicit SoapError(Kind kind) : kind_(kind) {}

        Kind kind_;
        int status_ = 0;
        QString text_;
        QNetworkReply::NetworkError networkCode_ = QNetworkReply::NoError;
    };

    using Parameters = QList<QPair<QString, QString>>;

    // What tests replace. The endpoint and the body namespace are constants of
    // the service; a test only redirects where the requests go.
    struct Environment {
        QUrl endpoint;                     // empty: endpointURL()
        platform::Clock* clock = nullptr;  // the retry delays; nullptr: the system clock
        std::chrono::milliseconds timeout = std::chrono::seconds(30);  // for the head, and for the whole answer
        std::optional<QString> appToken;   // nullopt: the one from Info.json

        // The transport's deadlines of a call: `timeout` for the head and for
        // all of it, none without a byte moving.
        platform::network::Deadlines deadlines() const { return platform::network::Deadlines{timeout, timeout, {}}; }
    };

    static const QString host;
    static const QUrl endpointURL;
    // The body namespace; also the stem of every SOAPAction.
    static const QString serviceNamespace;
    static const QString placeholderToken;
    // Answers past this size are not read to their end and count as unexpected;
    // a certificate chain is a few KiB.
    static constexpr qint64 answerLimit = platform::network::answerLimit;
    static constexpr int retryAttempts = 3;
    static constexpr std::chrono::milliseconds retryDelays[] = {std::chrono::milliseconds(250),
                                                                std::chrono::milliseconds(500)};

    // Tests only: from now on requests follow `environment`; nullopt restores the defaults.
    static void setEnvironment(const std::optional<Environment>& environment);

    // --- Transport ---

    static QString envelope(const QString& operation, const Parameters& parameters);
    // A double quote, the namespace, "/", the operation and a double quote.
    static QByteArray soapAction(const QString& operation);
    // One request after another until one succeeds, the error is not
    // transient, or the attempts are spent (3 when retryable, else 1).
    // Returns the body of the answer.
    static QCoro::Task<QString> perform(QString operation, QString envelope, bool retryable);

    // The text between the first <tag> and the first </tag> after it; empty when either is missing.
    static QString textResult(const QString& body, const QString& tag);
    // The same element read as Base64 (white space anywhere ignored). Throws
    // emptyResponse for a missing or empty element, parseError for bad Base64.
    static QByteArray base64Result(const QString& body, const QString& tag);
    // The cleaned text of the first <faultstring>, or the unknown-error text.
    static QString faultMessage(const QString& body);
    static QString cleanFaultText(const QString& faultText);
    static QString xmlUnescape(const QString& text);
    static QString xmlEscape(const QString& text);
    // True when another attempt may help: a time-out or a lost, refused or
    // unresolved connection, or HTTP 502, 503 or 504.
    static bool isTransient(const std::exception& error);

    // The "authenticationToken" of every call but GetApiVersion: the value of
    // KorvalithAPIToken, read once per process.
    static QString appToken();
    // Reads it from Info.json; a missing value or the placeholder gives the
    // empty text and one error line in the log.
    static QString appTokenFromBundle();

    // --- Operations ---

    static QCoro::Task<QString> getApiVersion();

    static QCoro::Task<> validateCredentials(QString username, QString pin);
    static QCoro::Task<> validateCredentialsWithPassword(QString username, QString password);

    static QCoro::Task<QString> getPhoneNumber(QString username, QString pin);
    static QCoro::Task<QString> getPhoneNumberWithPassword(QString username, QString password);

    static QCoro::Task<> requestOtpCode(QString username, QString pin, int validityMinutes);
    static QCoro::Task<> requestOtpCodeWithPassword(QString username, QString password, int validityMinutes);

    static QCoro::Task<> validateOtpCode(QString username, QString pin, QString otp);
    static QCoro::Task<> validateOtpCodeWithPassword(QString username, QString password, QString otpCode);

    // The DER certificate.
    static QCoro::Task<QByteArray> getClientCertificate(QString username, QString pin);
    static QCoro::Task<QByteArray> getClientCertificateWithPassword(QString username, QString password);

    static QCoro::Task<> markOtpCodeAsPersistent(QString username, QString pin, QString otp, int validityMinutes);
    static QCoro::Task<> markOtpCodeAsPersistentWithPassword(QString username, QString password, QString otpCode,
                                                             int validityMinutes);

    // The raw signature. The PIN and the digest travel AES-encrypted under a
    // key derived from the one-time code.
    static QCoro::Task<QByteArray> signHash(QString username, QString pin, QString otp, QByteArray hashBytes,
                                            QString hashOid);
    static QCoro::Task<QByteArray> signHashWithPassword(QString username, QString encryptedPin, QString otpHash,
                                                        QByteArray encryptedHash, QString hashOid);

    SoapService() = delete;
};
