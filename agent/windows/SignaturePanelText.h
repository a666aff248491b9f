#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The signature panel's pure text rules: how a digest is shown, which names and
// algorithms its hash OID stands for, and the SMS countdown. No state, no widgets.
namespace signaturepanel {

// Every byte as two lower-case hexadecimal digits, no separators.
QString hexDigits(const QByteArray& bytes);

// The hex digits in groups of 8 (the last may be shorter), four groups a line
// joined by one blank, lines joined by line feeds.
QString groupedFingerprint(const QString& hex);

// The hex digits whole when at most 16, else the first 8, "…" and the last 8.
QString shortFingerprint(const QString& hex);

// "SHA-256" and its kin for the known digest OIDs; any other text unchanged.
QString hashDisplayName(const QString& hashOid);

// The RSA PKCS#1 signature algorithm OID the service is asked to use.
QString signAlgo(const QString& hashOid);

// The digest length of a known hash OID; nullopt for any other.
std::optional<int> digestLength(const QString& hashOid);
// The length of the longest digest of a known hash.
int longestDigestLength();

// "m:ss" of the seconds rounded up, never below 0:00.
QString formatCountdown(double seconds);

}  // namespace signaturepanel
