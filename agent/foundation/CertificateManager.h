#pragma once

#include "agent/foundation/CertificateInfo.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>

#include <openssl/types.h>

// The stored certificates: one PEM file "<container>.cer" per certificate in
// the agent's certificate folder. The container name is also the token's
// object identifier and the container of every signing request.
class CertificateManager {
public:
    // Folder creation or a write failed; the text is the system's reason.
    class FileError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    using Certificate = std::shared_ptr<X509>;

    // Fixed for the process on first use.
    static QString appSupportDir();
    static QString certificateDir();

    static void createDirectoriesIfNeeded();  // throws FileError
    // Writes "<containerName without its last extension>.cer" atomically;
    // the bytes are not checked. Throws FileError.
    static void saveCertificate(const QByteArray& derBytes, const QString& containerName);
    // Names of the files whose extension is "cer" in any case, without it,
    // in code-point order.
    static QStringList allContainerNames();
    static void deleteAllCertificates();
    static void deleteCertificate(const QString& container);
    static void sweepIssuedCertificates();

    // The exact file text written for a certificate.
    static QByteArray pemText(const QByteArray& derBytes);
    static std::optional<QByteArray> derFromPEM(const QString& text);
    // Reads a file's bytes as a certificate: UTF-8 text must be PEM; other
    // bytes are taken as DER.
    static Certificate certificateFromFileBytes(const QByteArray& bytes);
    // One DER certificate and nothing after it: bytes that follow mean the
    // file is something else, for every reader alike.
    static Certificate certificateFromDER(const QByteArray& der);

    // Each of these reads only a container that allContainerNames() lists.
    static Certificate certificate(const QString& container);
    static std::optional<CertificateInfo> info(const QString& container);
    static std::optional<QByteArray> certificateDERBytes(const QString& container);
    static std::optional<int> keySize(const QString& container);
    static std::optional<QString> publicKeyAlgorithmOID(const QString& container);
    static std::optional<QByteArray> rsaModulus(const QString& container);

    // The keychain sweep's choice: an end-entity certificate (not self-signed,
    // no CA flag) whose issuer's common name names the former service's CA.
    static bool isOrphanedIssuedCertificate(X509* certificate);

    // The file a container name stands for, or none when the name is not one
    // the listing gives (so "/", "." and ".." never reach the file system).
    static std::optional<QString> fileForContainer(const QString& container);

    CertificateManager() = delete;
};
