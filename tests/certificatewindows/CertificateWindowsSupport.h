#pragma once

#include "agent/service/CredentialInfo.h"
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
    static const testcerts::KeyRef key = testcerts::generateKey(testcerts::KeyType::rsa, 1024);
    return key;
}

inline const testcerts::TestAuthority& authority() {
    static const testcerts::TestAuthority ca = testcerts::TestAuthority::createRoot(QStringLiteral("Test CA"), sharedKey());
    return ca;
}

struct CardSpec {
    QString id;
    std::optional<QString> commonName = QStringLiteral("Ana Popescu");  // none: no CN in the certificate
    std::optional<QDateTime> notAfter = testNow().addDays(365);         // none: no certificate at all
    QByteArray serial = QByteArray::fromHex("0A1B2C3D");
    std::optional<QString> subjectDN;
};

inline rest::CredentialInfo credential(const CardSpec& spec) {
    rest::CredentialInfo info;
    info.credentialID = spec.id;
    info.mediumType = QStringLiteral("CLOUD");
    info.subjectDN = spec.subjectDN;
    if (spec.notAfter) {
        testcerts::CertificateProfile profile;
        profile.key = sharedKey();
        profile.subject = spec.commonName ? decltype(profile.subject){{QStringLiteral("CN"), *spec.commonName}}
                                          : decltype(profile.subject){{QStringLiteral("O"), QStringLiteral("Firma SRL")}};
        profile.serial = spec.serial;
        profile.notBefore = spec.notAfter->addYears(-2);
        profile.notAfter = *spec.notAfter;
        info.certificateDER = authority().issue(profile).der();
    }
    return info;
}

inline rest::CredentialInfo credentialWithoutCertificate(const QString& id, std::optional<QString> subjectDN = {}) {
    CardSpec spec{id};
    spec.notAfter.reset();
    spec.subjectDN = std::move(subjectDN);
    return credential(spec);
}

inline QStringList idsOf(const QList<rest::CredentialInfo>& credentials) {
    QStringList ids;
    for (const auto& c : credentials) ids << c.credentialID;
    return ids;
}

}  // namespace certificatewindowstest
