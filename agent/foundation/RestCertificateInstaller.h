#pragma once

#include "agent/foundation/CredentialInfo.h"
#include "agent/foundation/KeyringAction.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/TokenProvisioner.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// Makes a chosen cloud credential the one certificate of this computer: its
// certificate file, the remembered session for it, and its publication as a
// token. A publication that keeps failing does not fail the installation: it
// is handed back for a warning while a background loop keeps retrying.
class RestCertificateInstaller {
public:
    struct InstallResult {
        QString label;         // the container the certificate was stored under
        QString sessionEmail;  // the e-mail the remote session was saved with
        std::optional<QString> ctkError;
        // The session ended (a sign-out) while its keyring step waited: the
        // certificate is not published, and the sign-in goes no further.
        bool sessionEnded = false;
    };

    class InstallError : public LocalizedError {
    public:
        enum class Kind { invalidCertificate };
        explicit InstallError(Kind kind = Kind::invalidCertificate) : kind_(kind) {}
        Kind kind() const { return kind_; }
        std::optional<QString> errorDescription() const override;

    private:
        Kind kind_;
    };

    // Throws InstallError when the credential carries no readable certificate
    // (nothing changed then), or the file system's error when the certificate
    // cannot be written (the stored files and the session stay as they were).
    // The session is remembered in a step of `keyring`, off the calling thread.
    static QCoro::Task<InstallResult> install(rest::CredentialInfo credential, std::optional<QString> email,
                                              std::optional<QString> refreshToken, KeyringAction keyring = KeyringAction());

    // The certificate's common name (else the fallback) with every character
    // a file name or a label must not hold made "_", blanks trimmed at both
    // ends; "certificat" when nothing is left.
    static QString safeLabel(const TokenProvisioner::Certificate& certificate, const QString& fallback);
    static QString safeLabel(const std::optional<QString>& commonName, const QString& fallback);

    RestCertificateInstaller() = delete;
};
