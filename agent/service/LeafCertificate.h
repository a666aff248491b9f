#pragma once

#include <QByteArray>
#include <QStringList>
#include <optional>

// The end-entity certificate (DER) of a chain given as PEM or base64 DER
// strings in any order. Strings that are not base64, empty or not an X.509
// certificate are left out; nothing when no certificate remains.
std::optional<QByteArray> leafCertificateDER(const QStringList& chain);

// True when the bytes are exactly one DER X.509 certificate.
bool isCertificateDER(const QByteArray& der);
