/*
 * Turns a digest and its hash OID into what the signature panel shows and sends: hex and grouped
 * fingerprints, the hash's display name and digest length, the signing algorithm OID, and an m:ss
 * countdown. Names and lengths come from one table scanned by findHash, so a new row there updates
 * the name, the length lookup and longestDigestLength together; signAlgo keeps its own
 * comparisons.
 */
#include "agent/windows/SignaturePanelText.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace signaturepanel {
namespace {

struct HashAlgorithm {
    const char16_t* oid;
    const char16_t* name;
    int digestLength;
};

constexpr HashAlgorithm hashAlgorithms[] = {
    {u"2.16.840.1.101.3.4.2.1", u"SHA-256", 32},
    {u"2.16.840.1.101.3.4.2.2", u"SHA-384", 48},
    {u"2.16.840.1.101.3.4.2.3", u"SHA-512", 64},
    {u"2.16.840.1.101.3.4.2.4", u"SHA-224", 28},
    {u"1.3.14.3.2.26", u"SHA-1", 20},
};

const HashAlgorithm* findHash(const QString& oid) {
    for (const HashAlgorithm& hash : hashAlgorithms)
        if (oid == QStringView(hash.oid)) return &hash;
    return nullptr;
}

}  // namespace

QString hexDigits(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

// Example: 64 hex characters make eight groups of eight, laid out as two lines of four groups; a
// short last group is kept as it is.
QString groupedFingerprint(const QString& hex) {
    QStringList groups;
    for (qsizetype at = 0; at < hex.size(); at += 8) groups << hex.mid(at, 8);
    QStringList lines;
    for (qsizetype at = 0; at < groups.size(); at += 4) lines << groups.mid(at, 4).join(u' ');
    return lines.join(u'\n');
}

// Sixteen characters or fewer are shown whole; a longer value keeps its first and last eight
// around an ellipsis.
QString shortFingerprint(const QString& hex) {
    if (hex.size() <= 16) return hex;
    return hex.left(8) + QStringLiteral("…") + hex.right(8);
}

QString hashDisplayName(const QString& hashOid) {
    if (const HashAlgorithm* hash = findHash(hashOid)) return QString::fromUtf16(hash->name);
    return hashOid;
}

QString signAlgo(const QString& hashOid) {
    if (hashOid == u"2.16.840.1.101.3.4.2.2") return QStringLiteral("1.2.840.113549.1.1.12");
    if (hashOid == u"2.16.840.1.101.3.4.2.3") return QStringLiteral("1.2.840.113549.1.1.13");
    // Every other OID, known or unknown, falls to this default.
    return QStringLiteral("1.2.840.113549.1.1.11");
}

std::optional<int> digestLength(const QString& hashOid) {
    if (const HashAlgorithm* hash = findHash(hashOid)) return hash->digestLength;
    return std::nullopt;
}

int longestDigestLength() {
    int longest = 0;
    for (const HashAlgorithm& hash : hashAlgorithms) longest = std::max(longest, hash.digestLength);
    return longest;
}

// Rounds up, so 299.2 seconds shows as 5:00 and the display reaches 0:00 only at the end; NaN and
// negative values show 0:00.
QString formatCountdown(double seconds) {
    const long long whole = std::isnan(seconds) ? 0 : std::max(0LL, static_cast<long long>(std::ceil(seconds)));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace signaturepanel
