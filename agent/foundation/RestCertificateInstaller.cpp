#include "agent/foundation/RestCertificateInstaller.h"

#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/RemoteSessionStore.h"

#include <QDir>
#include <QFile>
#include <openssl/x509.h>

namespace {

bool forbiddenInLabel(char32_t c) {
    switch (c) {
    case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
        return true;
    default: {
        const auto category = QChar::category(c);
        return category == QChar::Other_Control || category == QChar::Other_Format;
    }
    }
}

bool horizontalBlank(char32_t c) { return c == U'\t' || QChar::category(c) == QChar::Separator_Space; }

// The last common name of the subject, as the desktop's certificate services
// name a certificate.
std::optional<QString> commonName(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    std::optional<QString> name;
    for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length < 0) continue;
        name = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
        OPENSSL_free(utf8);
    }
    return name;
}

}  // namespace

std::optional<QString> RestCertificateInstaller::InstallError::errorDescription() const {
    return L(QStringLiteral("error.unreadableCertificate"));
}

QString RestCertificateInstaller::safeLabel(const std::optional<QString>& name, const QString& fallback) {
    std::u32string text;
    for (const char32_t c : (name ? *name : fallback).toUcs4()) text.push_back(forbiddenInLabel(c) ? U'_' : c);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && horizontalBlank(text[begin])) ++begin;
    while (end > begin && horizontalBlank(text[end - 1])) --end;
    if (begin == end) return QStringLiteral("certificat");
    return QString::fromUcs4(text.data() + begin, qsizetype(end - begin));
}

QString RestCertificateInstaller::safeLabel(const TokenProvisioner::Certificate& certificate, const QString& fallback) {
    return safeLabel(certificate ? commonName(certificate.get()) : std::nullopt, fallback);
}

QCoro::Task<RestCertificateInstaller::InstallResult> RestCertificateInstaller::install(
    rest::CredentialInfo credential, std::optional<QString> email, std::optional<QString> refreshToken,
    KeyringAction keyring) {
    const QByteArray der = credential.certificateDER.value_or(QByteArray());
    const auto certificate = der.isEmpty() ? nullptr : CertificateManager::certificateFromDER(der);
    if (!certificate) throw InstallError(InstallError::Kind::invalidCertificate);

    const QString label = safeLabel(certificate, email ? *email : QStringLiteral("certificat"));
    const QString sessionEmail = email && !email->isEmpty() ? *email : label;

    // The new file first, the others only once it is there: a failed write
    // keeps the certificate the user had.
    const QStringList previous = TokenProvisioner::certificateFileURLs();
    // The store drops a last extension from the name it is given: with ".cer"
    // added, the file is named after the whole label ("ion@firma.ro.cer").
    const QString fileName = label + QStringLiteral(".cer");
    CertificateManager::saveCertificate(der, fileName);
    const QString saved = QDir(CertificateManager::certificateDir()).filePath(fileName);
    for (const QString& path : previous) {
        if (path != saved) QFile::remove(path);
    }

    const quint64 decidedAt = RemoteSessionStore::decisionsSoFar();
    QCoro::Task<> remembered = keyring.run([sessionEmail, credentialID = credential.credentialID, refreshToken] {
        // The stored refresh token belongs to the stored user: it stays only
        // for that user, never paired with someone else's credential. A store
        // that does not answer keeps the one of the session the agent holds.
        std::optional<QString> keptToken = refreshToken;
        if (!keptToken) {
            const RemoteSessionStore::Lookup stored = RemoteSessionStore::lookup();
            const auto session = stored.unanswered ? RemoteSessionStore::lastKnown() : stored.session;
            if (session && session->email == sessionEmail) keptToken = session->refreshToken;
        }
        RemoteSessionStore::save(sessionEmail, credentialID, keptToken, std::nullopt);
    });
    co_await remembered;
    if (RemoteSessionStore::endedSince(decidedAt)) {
        LogUtils::info(QStringLiteral("Sesiunea s-a încheiat cât timp era memorată — certificatul nu se publică"));
        co_return InstallResult{label, sessionEmail, std::nullopt, true};
    }

    LogUtils::info(QStringLiteral("Certificat activ: '") + label + QStringLiteral("' (") + QString::number(der.size()) +
                   QStringLiteral(" bytes), credentialID=") + credential.credentialID);

    const std::optional<QString> ctkError = co_await TokenProvisioner::publishImported(certificate, label);
    co_return InstallResult{label, sessionEmail, ctkError};
}
