/*
 * Stores certificates as PEM files in one folder and reads them back. Every lookup goes through
 * storedFiles(), which lists the folder, keeps regular files ending in ".cer" in any case and
 * sorts them, so fileForContainer() only returns a path that listing produced. From that path,
 * certificate() reads the bytes, certificateFromFileBytes() turns PEM text into DER and
 * certificateFromDER() parses it into an X509 that is freed with its last owner. info(),
 * certificateDERBytes(), keySize(), publicKeyAlgorithmOID() and rsaModulus() each read and parse
 * the file again on every call. Saving goes the other way, through pemText() and an atomic write.
 */
#include "agent/foundation/CertificateManager.h"

#include "agent/foundation/LogUtils.h"
#include "agent/foundation/util/Strict.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/RegularFile.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

const QString beginMarker = QStringLiteral("-----BEGIN CERTIFICATE-----");
const QString endMarker = QStringLiteral("-----END CERTIFICATE-----");
const QString certificateExtension = QStringLiteral(".cer");

struct StoredFile {
    QString name;      // container name
    QString fileName;  // the real file name, whatever the extension's case
};

// Code-point order: UTF-8 bytes compare in the same order as code points.
bool codePointLess(const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); }

// The extension match ignores case, so "a.cer", "a.CER" and "a.Cer" all count and each yields the
// container name "a".
bool hasCertificateExtension(const QString& fileName) {
    return fileName.size() >= certificateExtension.size() && fileName.endsWith(certificateExtension, Qt::CaseInsensitive);
}

std::vector<StoredFile> storedFiles() {
    std::vector<StoredFile> files;
    const auto listing = platform::files::listFolder(CertificateManager::certificateDir());
    for (const QString& fileName : listing.regularFiles) {
        // chopped() drops exactly the four extension characters, keeping the name's own case.
        if (hasCertificateExtension(fileName)) files.push_back({fileName.chopped(certificateExtension.size()), fileName});
    }
    // A FIFO or a device would stall whoever reads it.
    for (const QString& fileName : listing.otherEntries) {
        if (hasCertificateExtension(fileName))
            LogUtils::error(QStringLiteral("Certificat ignorat — nu este un fișier obișnuit: ") + fileName);
    }
    // The order does not depend on what the folder listing returns. Equal names fall back to the
    // file name: "a.CER" sorts before "a.cer" because 'C' is 0x43 and 'c' is 0x63. A name stored
    // in two cases therefore appears once per file.
    std::stable_sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) {
        if (a.name != b.name) return codePointLess(a.name, b.name);
        return codePointLess(a.fileName, b.fileName);
    });
    return files;
}

// Rejects names that could point outside the folder (a slash, ".", "..") or that would be cut
// short at a NUL character.
bool isUnsafeName(const QString& name) {
    return name.contains(QLatin1Char('/')) || name.contains(QChar(0)) || name == QLatin1String(".") ||
           name == QLatin1String("..");
}

// Returns null for a null certificate, so callers can pass the result of a failed lookup straight
// in. The key is borrowed and stays valid only while the certificate is held.
EVP_PKEY* publicKey(const CertificateManager::Certificate& certificate) {
    return certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
}

}  // namespace

// The function-local static is computed once per process and initialised safely even if several
// threads call at once.
QString CertificateManager::appSupportDir() {
    static const QString dir = QDir::cleanPath(platform::paths::applicationSupport() + QStringLiteral("/Korvalith"));
    return dir;
}

QString CertificateManager::certificateDir() {
    static const QString dir = appSupportDir() + QStringLiteral("/certificate");
    return dir;
}

void CertificateManager::createDirectoriesIfNeeded() {
    std::error_code error;
    // With the error_code overload this call reports failure instead of throwing, and a folder
    // that already exists is not an error.
    std::filesystem::create_directories(std::filesystem::path(certificateDir().toStdString()), error);
    if (error) throw FileError(error.message());
}

// The base64 text is split into 64-character lines. For example, 100 DER bytes give 136 base64
// characters, written as lines of 64, 64 and 8. Empty input leaves one blank line between the two
// markers.
QByteArray CertificateManager::pemText(const QByteArray& derBytes) {
    const QByteArray base64 = derBytes.toBase64();
    QByteArray text = beginMarker.toLatin1() + '\n';
    for (qsizetype at = 0; at < base64.size(); at += 64) {
        if (at > 0) text += '\n';
        text += base64.mid(at, 64);
    }
    text += '\n' + endMarker.toLatin1() + '\n';
    return text;
}

void CertificateManager::saveCertificate(const QByteArray& derBytes, const QString& containerName) {
    // Only the part after the last dot is dropped: "x.p12" is saved as "x.cer", and "a.b.c" as
    // "a.b.cer".
    const qsizetype dot = containerName.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? containerName : containerName.left(dot);
    // A name that could leave the folder, or that no reader would accept, is never written.
    if (isUnsafeName(stem)) throw FileError("invalid certificate name");
    createDirectoriesIfNeeded();
    QString error;
    // The atomic write means a reader sees either the old file or the complete new one. Mode 0644
    // leaves the file readable by others.
    if (!platform::files::writeAtomically(certificateDir() + QLatin1Char('/') + stem + certificateExtension,
                                          pemText(derBytes),
                                          0644, &error))
        throw FileError(error.toStdString());
}

QStringList CertificateManager::allContainerNames() {
    QStringList names;
    for (const StoredFile& file : storedFiles()) names << file.name;
    return names;
}

void CertificateManager::deleteAllCertificates() {
    const QDir folder(certificateDir());
    // Only the files the listing accepts are removed: entries that are not regular files, and
    // files with other extensions, stay. A failed remove is ignored.
    for (const StoredFile& file : storedFiles()) QFile::remove(folder.filePath(file.fileName));
}

// An unsafe name returns none before the folder is read, so such a name never becomes a path.
std::optional<QString> CertificateManager::fileForContainer(const QString& container) {
    if (isUnsafeName(container)) return std::nullopt;
    std::optional<QString> found;
    for (const StoredFile& file : storedFiles()) {
        if (file.name != container) continue;
        // The exact "<name>.cer" wins over a variant in another case.
        if (!found || file.fileName == container + certificateExtension) found = file.fileName;
    }
    if (!found) return std::nullopt;
    return QDir(certificateDir()).filePath(*found);
}

void CertificateManager::deleteCertificate(const QString& container) {
    if (auto path = fileForContainer(container)) QFile::remove(*path);
}

void CertificateManager::sweepIssuedCertificates() {
    // Nothing to sweep here: no system certificate store on this platform
    // ever received the former service's certificates. The selection rule is
    // isOrphanedIssuedCertificate().
}

// The markers are removed wherever they appear, and all whitespace is skipped. Any character
// outside ASCII rejects the text before the strict base64 decode, and text holding nothing but
// markers and spaces gives none.
std::optional<QByteArray> CertificateManager::derFromPEM(const QString& text) {
    QString rest = text;
    rest.remove(beginMarker);
    rest.remove(endMarker);
    QByteArray base64;
    base64.reserve(rest.size());
    for (const QChar c : std::as_const(rest)) {
        if (c.isSpace()) continue;
        if (c.unicode() > 0x7f) return std::nullopt;
        base64.append(char(c.unicode()));
    }
    if (base64.isEmpty()) return std::nullopt;
    return strict::decodeBase64(base64);
}

CertificateManager::Certificate CertificateManager::certificateFromFileBytes(const QByteArray& bytes) {
    QByteArray der;
    // Bytes that decode strictly as UTF-8 are treated as PEM, and a PEM decode failure rejects the
    // file without trying DER.
    if (const auto text = strict::decodeUtf8(bytes)) {
        auto decoded = derFromPEM(*text);
        if (!decoded) return nullptr;
        der = std::move(*decoded);
    } else {
        der = bytes;
    }
    return certificateFromDER(der);
}

CertificateManager::Certificate CertificateManager::certificateFromDER(const QByteArray& der) {
    const auto* begin = reinterpret_cast<const unsigned char*>(der.constData());
    const auto* cursor = begin;
    // d2i_X509 moves the cursor past the bytes it consumed. Comparing the cursor with the end then
    // rejects anything that follows the first certificate.
    X509* parsed = d2i_X509(nullptr, &cursor, long(der.size()));
    if (!parsed) return nullptr;
    // Ownership passes to the shared pointer at once, so the parsed certificate is freed on both
    // return paths.
    Certificate certificate(parsed, X509_free);
    return cursor == begin + der.size() ? certificate : nullptr;
}

CertificateManager::Certificate CertificateManager::certificate(const QString& container) {
    const auto path = fileForContainer(container);
    if (!path) return nullptr;
    const auto bytes = platform::files::readRegularFile(*path);
    if (!bytes) return nullptr;
    return certificateFromFileBytes(*bytes);
}

std::optional<CertificateInfo> CertificateManager::info(const QString& container) {
    const Certificate cert = certificate(container);
    if (!cert) return std::nullopt;
    return CertificateInfo(container, cert.get());
}

std::optional<QByteArray> CertificateManager::certificateDERBytes(const QString& container) {
    const Certificate cert = certificate(container);
    if (!cert) return std::nullopt;
    unsigned char* der = nullptr;
    // i2d_X509 allocates the output buffer. It is copied into the QByteArray and then freed with
    // OPENSSL_free. The result is the parsed certificate encoded again, not the raw file bytes.
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) return std::nullopt;
    QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return bytes;
}

std::optional<int> CertificateManager::keySize(const QString& container) {
    const Certificate cert = certificate(container);
    const EVP_PKEY* key = publicKey(cert);
    if (!key) return std::nullopt;
    const int bits = EVP_PKEY_get_bits(key);
    if (bits <= 0) return std::nullopt;
    return bits;
}

std::optional<QString> CertificateManager::publicKeyAlgorithmOID(const QString& container) {
    const Certificate cert = certificate(container);
    const EVP_PKEY* key = publicKey(cert);
    if (!key) return std::nullopt;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return QStringLiteral("1.2.840.113549.1.1.1");
    case EVP_PKEY_EC: return QStringLiteral("1.2.840.10045.2.1");
    default: return std::nullopt;
    }
}

std::optional<QByteArray> CertificateManager::rsaModulus(const QString& container) {
    const Certificate cert = certificate(container);
    const EVP_PKEY* key = publicKey(cert);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
    BIGNUM* modulus = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1 || !modulus) return std::nullopt;
    // BN_bn2bin writes the modulus big-endian with no leading zero bytes, so a 2048-bit modulus
    // yields 256 bytes. The BIGNUM belongs to this function and is freed once it has been copied.
    QByteArray bytes(BN_num_bytes(modulus), Qt::Uninitialized);
    BN_bn2bin(modulus, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(modulus);
    if (bytes.isEmpty()) return std::nullopt;
    return bytes;
}

bool CertificateManager::isOrphanedIssuedCertificate(X509* certificate) {
    if (!certificate) return false;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const X509_NAME* issuer = X509_get_issuer_name(certificate);
    // A certificate whose subject equals its issuer is taken as self-signed and is never chosen.
    if (subject && issuer && X509_NAME_cmp(subject, issuer) == 0) return false;
    if (X509_get_extension_flags(certificate) & EXFLAG_CA) return false;
    // Only the first common-name entry of the issuer is looked at, and an issuer without one is
    // never chosen.
    const int index = issuer ? X509_NAME_get_index_by_NID(issuer, NID_commonName, -1) : -1;
    if (index < 0) return false;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index)));
    if (length < 0) return false;
    // Upper-casing makes both substring checks ignore case. The converted buffer is freed right
    // after the copy.
    const QString commonName = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length).toUpper();
    OPENSSL_free(utf8);
    return commonName.contains(QLatin1String("TESMERIN")) && commonName.contains(QLatin1String("CA"));
}
