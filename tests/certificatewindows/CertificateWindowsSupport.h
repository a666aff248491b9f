/*
 * Builds the credentials that the certificate-window tests feed to the chooser. A fixed test time,
 * one generated key and one root authority are each created once and then shared, so every issued
 * certificate is signed by the same authority with the same key. credential turns a CardFields
 * description into a CLOUD credential and issues a DER certificate only when an expiry is given.
 * credentialWithoutCertificate and idsOf are shorthands built on it.
 */
#pragma once

#include "agent/foundation/CredentialInfo.h"
#include "tests/fakes/TestCertificates.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace certificatewindowstest {

// The moment every test of this folder calls "now" (noon, so no time zone
// moves a date).
inline QDateTime testNow() { return QDateTime(QDate(2026, 11, 18), QTime(12, 0), Qt::UTC); }

// Key generation is the slow part: one small key serves every certificate.
inline testcerts::KeyRef sharedKey() {
    // A function-local static is generated on the first call and then reused by every later test
    // in the process.
    static const testcerts::KeyRef key = testcerts::generateKey(testcerts::KeyType::rsa, 1024);
    return key;
}

inline const testcerts::TestAuthority& authority() {
    // This is also built once, on first use, and returned by reference, so each issue call signs
    // with the same root.
    static const testcerts::TestAuthority ca = testcerts::TestAuthority::createRoot(QStringLiteral("Test CA"), sharedKey());
    return ca;
}

// The fields are in aggregate-initialization order, so tests write {id, name, expiry, serial} and
// any member left out keeps the default below.
struct CardFields {
    QString id;
    std::optional<QString> commonName = QStringLiteral("Ana Popescu");  // none: no CN in the certificate
    std::optional<QDateTime> notAfter = testNow().addDays(365);         // none: no certificate at all
    QByteArray serial = QByteArray::fromHex("0A1B2C3D");
    std::optional<QString> subjectDN;
};

inline rest::CredentialInfo credential(const CardFields& card) {
    rest::CredentialInfo info;
    info.credentialID = card.id;
    info.mediumType = QStringLiteral("CLOUD");
    info.subjectDN = card.subjectDN;
    if (card.notAfter) {
        testcerts::CertificateProfile profile;
        profile.key = sharedKey();
        // A certificate without a common name still needs a subject attribute, so it gets an O
        // attribute in place of CN.
        profile.subject = card.commonName ? decltype(profile.subject){{QStringLiteral("CN"), *card.commonName}}
                                          : decltype(profile.subject){{QStringLiteral("O"), QStringLiteral("Firma SRL")}};
        profile.serial = card.serial;
        // Validity starts two years before the expiry, so with the default expiry the certificate
        // is already valid at the test time.
        profile.notBefore = card.notAfter->addYears(-2);
        profile.notAfter = *card.notAfter;
        info.certificateDER = authority().issue(profile).der();
    }
    return info;
}

inline rest::CredentialInfo credentialWithoutCertificate(const QString& id, std::optional<QString> subjectDN = {}) {
    CardFields card{id};
    // Clearing notAfter makes credential skip issuing, which leaves certificateDER unset.
    card.notAfter.reset();
    card.subjectDN = std::move(subjectDN);
    return credential(card);
}

inline QStringList idsOf(const QList<rest::CredentialInfo>& credentials) {
    QStringList ids;
    for (const auto& c : credentials) ids << c.credentialID;
    return ids;
}

}  // namespace certificatewindowstest
