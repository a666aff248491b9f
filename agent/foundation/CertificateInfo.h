#pragma once

#include "platform/clock/Clock.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include <openssl/types.h>

// One certificate as plain, displayable values, read straight from the
// certificate with OpenSSL. Building never fails: what cannot be read stays
// empty, none or 0.
struct CertificateInfo {
    struct Field {
        QString label;
        QString value;
        bool operator==(const Field&) const = default;
    };

    CertificateInfo(const QString& container, const X509* certificate);

    QString container;
    std::optional<QString> commonName;
    QList<Field> subject;
    QList<Field> issuer;
    QList<Field> subjectAltNames;
    std::optional<QString> serialNumber;
    std::optional<QDateTime> notBefore;
    std::optional<QDateTime> notAfter;
    std::optional<QString> keyAlgorithm;
    int keySizeBits = 0;
    std::optional<QString> signatureAlgorithm;
    QStringList keyUsage;
    QStringList extendedKeyUsage;
    QStringList ocspURLs;
    QStringList caIssuersURLs;
    QStringList crlURLs;
    std::optional<QString> sha256Fingerprint;

    bool isExpired(const platform::Clock& clock = platform::Clock::system()) const;
    // Long date, and short time when asked, in the interface language's
    // pattern, in local time.
    static QString formatted(const QDateTime& date, bool includeTime);
    std::optional<QString> validFromText() const;
    std::optional<QString> validUntilText(const platform::Clock& clock = platform::Clock::system()) const;
    std::optional<QString> expiryMenuText(const platform::Clock& clock = platform::Clock::system()) const;
    QString subjectText() const { return fieldLines(subject); }
    QString issuerText() const { return fieldLines(issuer); }
    QString subjectAltNameText() const { return fieldLines(subjectAltNames); }
    static QString fieldLines(const QList<Field>& fields);
    QStringList emails() const;
    std::optional<QString> publicKeyText() const;

    static QStringList hexBytes(QByteArrayView bytes);

    // Attribute identifier -> short label; signature algorithm identifier -> name.
    static const QHash<QString, QString>& dnAttributeShortNames();
    static const QHash<QString, QString>& signatureAlgorithmNames();
};
