// The certificate details window with two stored certificates and with none.
#include "agent/foundation/CertificateManager.h"
#include "agent/windows/CertificateInfoWindowController.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/screenshots/Screenshots.h"

#include <QDir>

namespace {

// A function-local static, so the 2048-bit RSA key is generated once, on first use, and shared by
// every shot in this file.
const testcerts::KeyRef& shotKey() {
    static const testcerts::KeyRef key = testcerts::generateKey(testcerts::KeyType::rsa, 2048);
    return key;
}

// The root authority is made once from that same key, and it signs every certificate that the
// store functions issue.
const testcerts::TestAuthority& shotAuthority() {
    static const testcerts::TestAuthority ca =
        testcerts::TestAuthority::createRoot(QStringLiteral("Mirovance Qualified CA"), shotKey());
    return ca;
}

// An e-mail of 200 characters and a CRL address of 300, neither with a blank.
void storeLongValues() {
    // The certificate directory is emptied first, so the window lists only this one certificate.
    QDir(CertificateManager::certificateDir()).removeRecursively();
    testcerts::CertificateProfile ana;
    ana.key = shotKey();
    ana.subject = {{QStringLiteral("CN"), QStringLiteral("Ana-Maria Alexandra Popescu-Ionescu")},
                   {QStringLiteral("C"), QStringLiteral("RO")}};
    ana.subjectAltName = QStringLiteral("email:") +
                         QStringLiteral("ana.maria.alexandra.popescu.ionescu.").repeated(5).left(184) +
                         QStringLiteral("@mirovance.ro");
    // The 26-character piece is repeated 11 times, giving 286 characters, and left(266) cuts it to
    // 266. It sits between the fixed URI prefix and the ".crl" ending.
    ana.crlDistributionPoints = QStringLiteral("URI:http://crl.mirovance.example/") +
                                QStringLiteral("qualified-signing-ca-2026-").repeated(11).left(266) +
                                QStringLiteral(".crl");
    ana.serial = QByteArray::fromHex("4f2a9c1e00b7d3a15e6f8801c2d4e6f8");
    // The validity runs from 30 days before to 700 days after the moment the shot is made, so the
    // certificate is current whenever the shots run.
    ana.notBefore = QDateTime::currentDateTimeUtc().addDays(-30);
    ana.notAfter = QDateTime::currentDateTimeUtc().addDays(700);
    // The DER bytes are stored under the given display name.
    CertificateManager::saveCertificate(shotAuthority().issue(ana).der(), QStringLiteral("Ana-Maria Popescu-Ionescu"));
}

// Clears the store in both cases. When two is false it returns at once, which leaves the empty
// directory that the "none" state shows.
void storeCertificates(bool two) {
    QDir(CertificateManager::certificateDir()).removeRecursively();
    if (!two) return;
    const testcerts::KeyRef& key = shotKey();
    const testcerts::TestAuthority& ca = shotAuthority();
    testcerts::CertificateProfile ana;
    ana.key = key;
    ana.subject = {{QStringLiteral("CN"), QStringLiteral("Ana Popescu")},
                   {QStringLiteral("serialNumber"), QStringLiteral("PNORO-2850101123456")},
                   {QStringLiteral("O"), QStringLiteral("Mirovance SRL")},
                   {QStringLiteral("C"), QStringLiteral("RO")}};
    ana.subjectAltName = QStringLiteral("email:ana.popescu@mirovance.example");
    ana.authorityInfoAccess =
        QStringLiteral("OCSP;URI:http://ocsp.mirovance.example, caIssuers;URI:http://ca.mirovance.example/qca.crt");
    ana.crlDistributionPoints = QStringLiteral("URI:http://crl.mirovance.example/qca.crl");
    ana.keyUsage = QStringLiteral("critical,digitalSignature,nonRepudiation");
    ana.extendedKeyUsage = QStringLiteral("emailProtection");
    ana.serial = QByteArray::fromHex("4f2a9c1e00b7d3a15e6f8801c2d4e6f8");
    ana.notBefore = QDateTime::currentDateTimeUtc().addDays(-30);
    ana.notAfter = QDateTime::currentDateTimeUtc().addDays(700);
    CertificateManager::saveCertificate(ca.issue(ana).der(), QStringLiteral("Ana Popescu"));
    // The second certificate runs from 800 days ago to 65 days ago, so the window lists one
    // current certificate and one expired one.
    testcerts::CertificateProfile old;
    old.key = key;
    old.subject = {{QStringLiteral("CN"), QStringLiteral("Ana Popescu (2024)")}, {QStringLiteral("C"), QStringLiteral("RO")}};
    old.serial = QByteArray::fromHex("1a2b3c");
    old.notBefore = QDateTime::currentDateTimeUtc().addDays(-800);
    old.notAfter = QDateTime::currentDateTimeUtc().addDays(-65);
    CertificateManager::saveCertificate(ca.issue(old).der(), QStringLiteral("Ana Popescu (2024)"));
}

// The store function runs before the controller is created and shown. The controller's shared_ptr
// keeps it alive, and win() is the widget that gets captured.
screenshots::Shot shot(void (*store)()) {
    store();
    auto window = std::make_shared<CertificateInfoWindowController>();
    window->show();
    return {window->win(), window, {}};
}

// shot takes a plain function pointer with no arguments. Captureless lambdas convert to one, which
// is why storeCertificates(bool) is wrapped here.
const screenshots::Registrar twoCertificates(QStringLiteral("certificate-details"), QStringLiteral("two-certificates"),
                                             [] { return shot([] { storeCertificates(true); }); });
const screenshots::Registrar longValues(QStringLiteral("certificate-details"), QStringLiteral("long-values"),
                                        [] { return shot(storeLongValues); });
const screenshots::Registrar none(QStringLiteral("certificate-details"), QStringLiteral("none"),
                                  [] { return shot([] { storeCertificates(false); }); });

}  // namespace
