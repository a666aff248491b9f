/*
 * Turns an OpenSSL X509 certificate into the plain fields of CertificateInfo. The constructor
 * walks the subject, issuer, extensions, validity, serial, public key and DER encoding through
 * helpers in the anonymous namespace. Each helper turns OpenSSL structures into Field lists,
 * string lists or optionals, and returns empty or nullopt instead of failing. Names become
 * label/value Fields, and later steps (access locations, CRL points, emails) pick values by
 * matching text in those labels. The static members format dates in the current language, join
 * fields into lines, render bytes as hex, and map dotted OIDs to short display names.
 */
#include "agent/foundation/CertificateInfo.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/crypto/Crypto.h"
#include "agent/foundation/util/TextFormat.h"

#include <QRegularExpression>
#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

using Field = CertificateInfo::Field;

// Wraps an OpenSSL free function as a unique_ptr deleter, so each decoded extension is freed when
// it leaves scope.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using InfoAccessPtr = std::unique_ptr<AUTHORITY_INFO_ACCESS, Freer<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>>;
using DistPointsPtr = std::unique_ptr<CRL_DIST_POINTS, Freer<CRL_DIST_POINTS, CRL_DIST_POINTS_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Freer<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using ObjectsPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Freer<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;

// Dotted form, or OpenSSL's display name when `named` and it knows one.
QString objectText(const ASN1_OBJECT* object, bool named) {
    if (!object) return {};
    char buffer[128];
    // The last argument 1 forces dotted form and 0 allows a known name; the result is the full
    // length needed, which can exceed the buffer.
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, named ? 0 : 1);
    if (length <= 0) return {};
    // Worked: a length of 127 fits with its terminator; 128 or more was truncated, so the text is
    // read again into a buffer of length + 1.
    if (size_t(length) < sizeof buffer) return QString::fromLatin1(buffer, length);
    QByteArray large(length + 1, '\0');
    OBJ_obj2txt(large.data(), length + 1, object, named ? 0 : 1);
    return QString::fromLatin1(large.constData(), length);
}

std::optional<QString> stringText(const ASN1_STRING* string) {
    if (!string) return std::nullopt;
    unsigned char* utf8 = nullptr;
    // The conversion allocates the UTF-8 copy, which is freed after it is copied into the QString;
    // a negative length means the conversion failed.
    const int length = ASN1_STRING_to_UTF8(&utf8, string);
    if (length < 0) return std::nullopt;
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

void addField(QList<Field>& fields, const QString& label, const std::optional<QString>& value) {
    // Fields with an empty label or an empty value are dropped, so absent parts never show as
    // blank rows.
    if (!label.isEmpty() && value && !value->isEmpty()) fields.append({label, *value});
}

Field attributeField(const X509_NAME_ENTRY* entry, bool& ok) {
    const QString oid = objectText(X509_NAME_ENTRY_get_object(entry), false);
    const auto value = stringText(X509_NAME_ENTRY_get_data(entry));
    // ok is false when the value cannot be converted, and callers drop such entries; the label
    // still falls back to the dotted OID, or to a dash when there is none.
    ok = value.has_value();
    const QString label = oid.isEmpty() ? QStringLiteral("—") : CertificateInfo::dnAttributeShortNames().value(oid, oid);
    return {label, value.value_or(QString())};
}

QList<Field> nameFields(const X509_NAME* name) {
    QList<Field> fields;
    if (!name) return fields;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        bool ok = false;
        Field field = attributeField(X509_NAME_get_entry(name, i), ok);
        if (ok) fields.append(std::move(field));
    }
    return fields;
}

QString ipText(const ASN1_OCTET_STRING* address) {
    const auto* bytes = ASN1_STRING_get0_data(address);
    const int length = ASN1_STRING_length(address);
    QStringList parts;
    if (length == 4) {
        for (int i = 0; i < 4; ++i) parts << QString::number(bytes[i]);
        return parts.join(QLatin1Char('.'));
    }
    if (length == 16) {
        for (int i = 0; i < 16; i += 2) parts << QString::number((bytes[i] << 8) | bytes[i + 1], 16);
        return parts.join(QLatin1Char(':'));
    }
    return CertificateInfo::hexBytes(QByteArrayView(bytes, length)).join(QLatin1Char(' '));
}

// One general name as the fields a reader sees: a labelled text, or the
// attributes of a directory name. Other names carry no text and give none.
QList<Field> generalNameFields(const GENERAL_NAME* name) {
    QList<Field> fields;
    if (!name) return fields;
    switch (name->type) {
    case GEN_EMAIL: addField(fields, QStringLiteral("RFC 822 Name"), stringText(name->d.rfc822Name)); break;
    case GEN_DNS: addField(fields, QStringLiteral("DNS Name"), stringText(name->d.dNSName)); break;
    case GEN_URI: addField(fields, QStringLiteral("URI"), stringText(name->d.uniformResourceIdentifier)); break;
    case GEN_IPADD: addField(fields, QStringLiteral("IP Address"), ipText(name->d.iPAddress)); break;
    case GEN_RID: addField(fields, QStringLiteral("Registered ID"), objectText(name->d.registeredID, false)); break;
    // A directory name replaces the list with its attributes, one field per readable entry.
    case GEN_DIRNAME: fields = nameFields(name->d.directoryName); break;
    default: break;
    }
    return fields;
}

QList<Field> generalNamesFields(const GENERAL_NAMES* names) {
    QList<Field> fields;
    // A null list yields no fields.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
        fields += generalNameFields(sk_GENERAL_NAME_value(names, i));
    return fields;
}

void appendUnique(QStringList& list, const QString& value) {
    if (!list.contains(value)) list.append(value);
}

template <typename Ptr>
Ptr extension(const X509* certificate, int nid) {
    // X509_get_ext_d2i returns null when the extension is absent or cannot be decoded, which gives
    // an empty pointer that callers test.
    return Ptr(static_cast<typename Ptr::pointer>(X509_get_ext_d2i(certificate, nid, nullptr, nullptr)));
}

std::optional<QDateTime> timeValue(const ASN1_TIME* time) {
    std::tm parts{};
    // ASN1_TIME_to_tm returns 1 on success; anything else means no date.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    // tm counts years from 1900 and months from 0; the date is built in UTC.
    const QDateTime value(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                          QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
    if (!value.isValid()) return std::nullopt;
    return value;
}

// The serial's content octets as encoded (a leading 00 stays when the
// first byte has its high bit set).
std::optional<QString> serialText(const ASN1_INTEGER* serial) {
    if (!serial) return std::nullopt;
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(serial, &der);
    // The DER encoding is a tag byte, a length byte and then the content, so fewer than 2 bytes
    // cannot hold a serial.
    if (length < 2) {
        OPENSSL_free(der);
        return std::nullopt;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    int offset = 2;
    const auto lengthByte = quint8(bytes[1]);
    // Worked: serial 0x80 encodes as 02 02 00 80, so the offset stays 2 and the text is "00 80"; a
    // length byte of 0x81 means one more length byte follows, so the offset becomes 3.
    if (lengthByte & 0x80) offset += lengthByte & 0x7f;
    if (offset > bytes.size()) return std::nullopt;
    return CertificateInfo::hexBytes(QByteArrayView(bytes).sliced(offset)).join(QLatin1Char(' '));
}

// The index is the bit position in the key-usage bit string, from bit 0 up to bit 8.
const char* const keyUsageTexts[] = {
    "Digital Signature", "Non-Repudiation", "Key Encipherment", "Data Encipherment", "Key Agreement",
    "Certificate Signing", "CRL Signing", "Encipher Only", "Decipher Only",
};

QStringList keyUsages(const X509* certificate) {
    QStringList usages;
    const auto bits = extension<BitStringPtr>(certificate, NID_key_usage);
    if (!bits) return usages;
    for (int bit = 0; bit < int(std::size(keyUsageTexts)); ++bit)
        if (ASN1_BIT_STRING_get_bit(bits.get(), bit)) appendUnique(usages, QString::fromLatin1(keyUsageTexts[bit]));
    return usages;
}

QStringList extendedKeyUsages(const X509* certificate) {
    QStringList usages;
    const auto purposes = extension<ObjectsPtr>(certificate, NID_ext_key_usage);
    for (int i = 0; purposes && i < sk_ASN1_OBJECT_num(purposes.get()); ++i) {
        const QString text = objectText(sk_ASN1_OBJECT_value(purposes.get(), i), true);
        if (!text.isEmpty()) appendUnique(usages, text);
    }
    return usages;
}

// Plain substring test; callers lower-case the text first.
bool contains(const QString& text, const char* part) { return text.contains(QLatin1String(part)); }

// Each access description read as its fields: the method, then the location.
void sortAccessLocations(const X509* certificate, QStringList& ocsp, QStringList& caIssuers) {
    const auto access = extension<InfoAccessPtr>(certificate, NID_info_access);
    for (int i = 0; access && i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        QList<Field> fields;
        // The method and location are first turned into Fields, then picked back out by label, so
        // a later matching field overwrites an earlier one.
        addField(fields, QStringLiteral("Access Method"), objectText(description->method, true));
        fields += generalNameFields(description->location);
        QString method;
        std::optional<QString> location;
        for (const Field& field : fields) {
            const QString label = field.label.toLower();
            if (contains(label, "method")) method = field.value;
            if (contains(label, "uri") || contains(label, "url") || contains(label, "location")) location = field.value;
        }
        if (!location) continue;
        method = method.toLower();
        bool isOcsp;
        // Worked: a method naming OCSP goes to ocsp; otherwise one naming a CA or issuer goes to
        // caIssuers; otherwise the location itself decides, and a location containing "ocsp" goes
        // to ocsp.
        if (contains(method, "ocsp")) isOcsp = true;
        else if (contains(method, "ca") || contains(method, "issuer")) isOcsp = false;
        else isOcsp = contains(location->toLower(), "ocsp");
        (isOcsp ? ocsp : caIssuers).append(*location);
    }
}

QStringList crlLocations(const X509* certificate) {
    QStringList urls;
    const auto points = extension<DistPointsPtr>(certificate, NID_crl_distribution_points);
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        QList<Field> fields;
        if (const DIST_POINT_NAME* name = point->distpoint) {
            // Type 0 is a full name, a list of general names; any other type is a relative name
            // made of attribute entries.
            if (name->type == 0) {
                fields += generalNamesFields(name->name.fullname);
            } else {
                for (int j = 0; j < sk_X509_NAME_ENTRY_num(name->name.relativename); ++j) {
                    bool ok = false;
                    Field field = attributeField(sk_X509_NAME_ENTRY_value(name->name.relativename, j), ok);
                    if (ok) fields.append(std::move(field));
                }
            }
        }
        // The CRL issuer's names are scanned as well as the point's own name.
        fields += generalNamesFields(point->CRLissuer);
        for (const Field& field : fields) {
            const QString label = field.label.toLower();
            const QString value = field.value.toLower();
            // A value is kept when its label mentions a URI or URL, or when it begins with http or
            // ldap (which also covers https and ldaps); appendUnique drops repeats across points.
            if (contains(label, "uri") || contains(label, "url") || value.startsWith(QLatin1String("http")) ||
                value.startsWith(QLatin1String("ldap")))
                appendUnique(urls, field.value);
        }
    }
    return urls;
}

std::optional<QString> signatureAlgorithmName(const X509* certificate) {
    const X509_ALGOR* algorithm = nullptr;
    // The first argument is null because only the algorithm is wanted, not the signature bits.
    X509_get0_signature(nullptr, &algorithm, certificate);
    if (!algorithm) return std::nullopt;
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    const QString oid = objectText(object, false);
    if (oid.isEmpty()) return std::nullopt;
    // The table is tried first; an unknown but well-formed dotted OID is shown as "OID " plus the
    // OID, and anything else gives nullopt.
    if (auto it = CertificateInfo::signatureAlgorithmNames().constFind(oid);
        it != CertificateInfo::signatureAlgorithmNames().constEnd())
        return *it;
    static const QRegularExpression dotted(QStringLiteral("^[0-9]+(\\.[0-9]+)+$"));
    if (dotted.match(oid).hasMatch()) return QStringLiteral("OID ") + oid;
    return std::nullopt;
}

// The most specific common name, as certificate readers show it.
std::optional<QString> lastCommonName(const X509_NAME* name) {
    std::optional<QString> found;
    // The index search starts at -1 and resumes after each hit; the last readable entry wins, so
    // CN=A followed by CN=B gives B.
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        if (auto text = stringText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)))) found = text;
    }
    return found;
}

}  // namespace

CertificateInfo::CertificateInfo(const QString& container, const X509* certificate) : container(container) {
    if (!certificate) return;
    commonName = lastCommonName(X509_get_subject_name(certificate));
    subject = nameFields(X509_get_subject_name(certificate));
    issuer = nameFields(X509_get_issuer_name(certificate));
    subjectAltNames = generalNamesFields(extension<GeneralNamesPtr>(certificate, NID_subject_alt_name).get());
    notBefore = timeValue(X509_get0_notBefore(certificate));
    notAfter = timeValue(X509_get0_notAfter(certificate));
    signatureAlgorithm = signatureAlgorithmName(certificate);
    serialNumber = serialText(X509_get0_serialNumber(certificate));
    // get0 returns a key the certificate still owns, so it is not freed here.
    if (const EVP_PKEY* key = X509_get0_pubkey(certificate)) {
        // A negative bit count becomes 0, which publicKeyText treats as unknown.
        keySizeBits = std::max(0, EVP_PKEY_get_bits(key));
        // Other key types leave keyAlgorithm unset but keep their size.
        switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: keyAlgorithm = QStringLiteral("RSA"); break;
        case EVP_PKEY_EC: keyAlgorithm = QStringLiteral("EC"); break;
        default: break;
        }
    }
    keyUsage = keyUsages(certificate);
    extendedKeyUsage = extendedKeyUsages(certificate);
    sortAccessLocations(certificate, ocspURLs, caIssuersURLs);
    crlURLs = crlLocations(certificate);

    unsigned char* der = nullptr;
    // i2d_X509 allocates the encoding; the fingerprint is the SHA-256 of the whole DER, and the
    // buffer is freed whether or not encoding succeeded.
    const int length = i2d_X509(certificate, &der);
    if (length > 0)
        sha256Fingerprint =
            hexBytes(crypto::sha256(QByteArrayView(der, qsizetype(length)))).join(QLatin1Char(' '));
    OPENSSL_free(der);
}

// A certificate with no readable end date never counts as expired.
bool CertificateInfo::isExpired(const platform::Clock& clock) const { return notAfter && *notAfter < clock.now(); }

QString CertificateInfo::formatted(const QDateTime& date, bool includeTime) {
    // Explicit patterns: the locale's own long format adds a weekday and a zone.
    const bool romanian = Localizer::shared().currentLanguage() == AppLanguage::romanian;
    // English puts the month name first, followed by the day, a comma and the year, with an
    // optional 12-hour time after "at"; Romanian puts the day first, with an optional 24-hour time
    // after "la".
    QString pattern = romanian ? QStringLiteral("d MMMM yyyy") : QStringLiteral("MMMM d, yyyy");
    if (includeTime) pattern += romanian ? QStringLiteral(" 'la' HH:mm") : QStringLiteral(" 'at' h:mm AP");
    // Stored times are UTC and are converted to local time before formatting.
    return Localizer::shared().dateLocale().toString(date.toLocalTime(), pattern);
}

std::optional<QString> CertificateInfo::validFromText() const {
    if (!notBefore) return std::nullopt;
    return formatted(*notBefore, true);
}

namespace {

std::optional<QString> untilText(const std::optional<QDateTime>& notAfter, bool includeTime,
                                 const platform::Clock& clock) {
    if (!notAfter) return std::nullopt;
    const QString text = CertificateInfo::formatted(*notAfter, includeTime);
    // An end date already past is wrapped in the localized "cert.expired" template.
    if (*notAfter < clock.now()) return formatText(L(QStringLiteral("cert.expired")), {text});
    return text;
}

}  // namespace

std::optional<QString> CertificateInfo::validUntilText(const platform::Clock& clock) const {
    return untilText(notAfter, true, clock);
}

std::optional<QString> CertificateInfo::expiryMenuText(const platform::Clock& clock) const {
    // The menu version leaves the time out.
    return untilText(notAfter, false, clock);
}

QString CertificateInfo::fieldLines(const QList<Field>& fields) {
    QStringList lines;
    // One "label: value" line per field, in list order.
    for (const Field& field : fields) lines << field.label + QStringLiteral(": ") + field.value;
    return lines.join(QLatin1Char('\n'));
}

QStringList CertificateInfo::emails() const {
    static const QRegularExpression address(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    QStringList found;
    // The subject is searched before the alternative names, and appendUnique keeps the first of
    // any repeats.
    for (const QList<Field>* list : {&subject, &subjectAltNames}) {
        for (const Field& field : *list) {
            const QString label = field.label.toLower();
            const bool mailLabel = contains(label, "mail") || contains(label, "rfc 822") || contains(label, "rfc822");
            const bool hasAt = field.value.contains(QLatin1Char('@'));
            const bool take = hasAt ? (mailLabel || address.match(field.value).hasMatch()) : mailLabel;
            if (take) appendUnique(found, field.value);
        }
    }
    return found;
}

std::optional<QString> CertificateInfo::publicKeyText() const {
    // Worked: RSA with 2048 bits gives "RSA · 2048 bit"; an unknown algorithm with 256 bits gives
    // "256 bit"; neither one gives nullopt.
    const QString size = QString::number(keySizeBits) + QStringLiteral(" bit");
    if (keyAlgorithm && keySizeBits >= 1) return *keyAlgorithm + QStringLiteral(" · ") + size;
    if (keyAlgorithm) return *keyAlgorithm;
    if (keySizeBits >= 1) return size;
    return std::nullopt;
}

QStringList CertificateInfo::hexBytes(QByteArrayView bytes) {
    QStringList hex;
    hex.reserve(bytes.size());
    // Each byte becomes two upper-case hex digits, so 0x0a becomes "0A".
    for (const char byte : bytes) hex << QStringLiteral("%1").arg(quint8(byte), 2, 16, QLatin1Char('0')).toUpper();
    return hex;
}

// The keys are dotted OIDs; attributeField shows any OID missing from this table as its dotted
// form.
const QHash<QString, QString>& CertificateInfo::dnAttributeShortNames() {
    static const QHash<QString, QString> table{
        {QStringLiteral("2.5.4.3"), QStringLiteral("CN")},
        {QStringLiteral("2.5.4.4"), QStringLiteral("SN")},
        {QStringLiteral("2.5.4.5"), QStringLiteral("Serial")},
        {QStringLiteral("2.5.4.6"), QStringLiteral("C")},
        {QStringLiteral("2.5.4.7"), QStringLiteral("L")},
        {QStringLiteral("2.5.4.8"), QStringLiteral("ST")},
        {QStringLiteral("2.5.4.10"), QStringLiteral("O")},
        {QStringLiteral("2.5.4.11"), QStringLiteral("OU")},
        {QStringLiteral("2.5.4.12"), QStringLiteral("Title")},
        {QStringLiteral("2.5.4.42"), QStringLiteral("GN")},
        {QStringLiteral("2.5.4.46"), QStringLiteral("DNQ")},
        {QStringLiteral("1.2.840.113549.1.9.1"), QStringLiteral("Email")},
        {QStringLiteral("0.9.2342.19200300.100.1.25"), QStringLiteral("DC")},
    };
    return table;
}

// Keyed by the dotted signature OID; signatureAlgorithmName falls back to "OID …" for algorithms
// not listed here.
const QHash<QString, QString>& CertificateInfo::signatureAlgorithmNames() {
    static const QHash<QString, QString> table{
        {QStringLiteral("1.2.840.113549.1.1.5"), QStringLiteral("SHA-1 with RSA")},
        {QStringLiteral("1.2.840.113549.1.1.10"), QStringLiteral("RSASSA-PSS")},
        {QStringLiteral("1.2.840.113549.1.1.11"), QStringLiteral("SHA-256 with RSA")},
        {QStringLiteral("1.2.840.113549.1.1.12"), QStringLiteral("SHA-384 with RSA")},
        {QStringLiteral("1.2.840.113549.1.1.13"), QStringLiteral("SHA-512 with RSA")},
        {QStringLiteral("1.2.840.10045.4.3.2"), QStringLiteral("ECDSA with SHA-256")},
        {QStringLiteral("1.2.840.10045.4.3.3"), QStringLiteral("ECDSA with SHA-384")},
        {QStringLiteral("1.2.840.10045.4.3.4"), QStringLiteral("ECDSA with SHA-512")},
    };
    return table;
}
