#pragma once

#include "agent/foundation/CredentialInfo.h"

#include <QList>
#include <QString>

// The last listing of the user's cloud credentials, kept in
// "credentials-cache.json" so the certificate chooser can show cards at once.
// It holds identifiers, certificates and descriptive fields, never a secret.
class CredentialListCache {
public:
    // Writes the whole file atomically (mode 0600 from the moment it exists);
    // failures are logged. The folder is not created here.
    static void save(const QList<rest::CredentialInfo>& credentials);
    // The cached list; empty when the file is missing, unreadable or any part
    // of it does not decode. sessionSecondFactorValidUntil is never cached.
    static QList<rest::CredentialInfo> load();
    // Deletes the file; a failure (also a missing file) is ignored.
    static void clear();

    static QString filePath();

    CredentialListCache() = delete;
};
