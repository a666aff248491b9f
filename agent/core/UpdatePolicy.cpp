/*
 * Checks the signed update feed, reads its items, and derives from them the required update and
 * the version order that the gate and the updater rely on. verifySignedFeed finds the last
 * signature marker and reads edSignature and an optional length from the comment after it. It then
 * checks the Ed25519 signature over every byte before the marker. parseItems streams those bytes
 * through AppcastParser. requiredUpdate picks the highest critical build and a version to show for
 * it. Each failing step throws a PolicyError of its own kind. parseDecimal and compareVersions
 * underlie all the numeric comparisons.
 */
#include "agent/core/UpdatePolicy.h"

#include "agent/foundation/LogUtils.h"
#include "agent/foundation/crypto/Crypto.h"
#include "agent/foundation/util/Strict.h"
#include "agent/foundation/util/TextFormat.h"

#include <QStringList>
#include <QXmlStreamReader>
#include <algorithm>

namespace {

// An optional "+" or "-", then at least one digit and nothing else, within 64 bits.
std::optional<qint64> parseDecimal(QStringView text) {
    QStringView digits = text;
    if (digits.startsWith(u'+') || digits.startsWith(u'-')) digits = digits.sliced(1);
    if (digits.isEmpty()) return std::nullopt;
    for (QChar c : digits)
        if (c < u'0' || c > u'9') return std::nullopt;
    bool ok = false;
    // For a leading "+" only the digits are parsed. A leading "-" is kept, so "-3" gives -3. A
    // value that does not fit in 64 bits leaves ok false and yields nullopt.
    const qint64 value = text.startsWith(u'+') ? digits.toLongLong(&ok) : text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

bool isLineEnd(QChar c) {
    switch (c.unicode()) {
    case u'\n': case u'\r': case u'\v': case u'\f': case 0x0085: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// Empty lines are dropped, so a carriage return and line feed pair ends one line.
QList<QStringView> nonEmptyLines(QStringView text) {
    QList<QStringView> lines;
    qsizetype start = 0;
    // The loop runs one step past the end so that a last line without a terminator is still
    // appended. For example, "a\r\nb" appends "a" at i=1, drops the empty span at i=2, and appends
    // "b" at i=4.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineEnd(text[i])) continue;
        if (i > start) lines.append(text.sliced(start, i - start));
        start = i + 1;
    }
    return lines;
}

using PolicyError = UpdatePolicy::PolicyError;

// Reads the items of a signed feed, element by element.
class AppcastParser {
public:
    QList<UpdatePolicy::Item> items;

    void startElement(const QXmlStreamReader& reader) {
        // Text is cleared at every start tag and every end tag. A version element's value is
        // therefore only the text inside it, not whitespace left over from earlier.
        text_.clear();
        const QStringView name = reader.qualifiedName();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (name == u"item") {
            // A new item resets the enclosure values, so none carry over from the previous item.
            current_ = UpdatePolicy::Item{};
            enclosureVersion_.reset();
            enclosureShortVersion_.reset();
            enclosureURL_.reset();
        } else if (name == UpdatePolicy::criticalUpdateName) {
            // A critical element outside an item is ignored. A missing version attribute stores an
            // empty string, which requiredUpdate reads as the item's own build.
            if (current_) current_->critical = attribute(attributes, UpdatePolicy::versionName).value_or(QString());
        } else if (name == u"enclosure") {
            enclosureVersion_ = attribute(attributes, UpdatePolicy::versionName);
            enclosureShortVersion_ = attribute(attributes, UpdatePolicy::shortVersionName);
            enclosureURL_ = attribute(attributes, QStringLiteral("url"));
        }
    }

    void characters(QStringView data) { text_ += data; }

    void endElement(const QXmlStreamReader& reader) {
        const QString value = text_.trimmed();
        const QStringView name = reader.qualifiedName();
        if (name == UpdatePolicy::versionName) {
            if (current_) current_->version = value;
        } else if (name == UpdatePolicy::shortVersionName) {
            if (current_) current_->shortVersion = value;
        } else if (name == UpdatePolicy::minimumSystemVersionName) {
            if (current_) current_->minimumSystemVersion = value;
        } else if (name == u"item" && current_) {
            UpdatePolicy::Item item = *current_;
            // The element's values take precedence. The enclosure fills only a version left empty
            // or a short version left absent. The download URL always comes from the enclosure, so
            // an item without one has none.
            if (item.version.isEmpty()) item.version = enclosureVersion_.value_or(QString());
            if (!item.shortVersion) item.shortVersion = enclosureShortVersion_;
            item.downloadURL = enclosureURL_;
            // Items with no version at all, or with any checked version text that fails
            // isShortVersion, are dropped without error.
            if (!item.version.isEmpty() && shown(item)) items.append(item);
            current_.reset();
        }
        text_.clear();
    }

private:
    // Whether every version of the item that a window may show is short.
    static bool shown(const UpdatePolicy::Item& item) {
        // Only these three texts are checked. The minimum system version and the URL are not.
        for (const std::optional<QString>& text : {std::optional<QString>(item.version), item.shortVersion, item.critical})
            if (text && !UpdatePolicy::isShortVersion(*text)) return false;
        return true;
    }

    // Attributes are matched by the qualified name written in the document.
    static std::optional<QString> attribute(const QXmlStreamAttributes& attributes, const QString& qualifiedName) {
        for (const QXmlStreamAttribute& attribute : attributes)
            if (attribute.qualifiedName() == qualifiedName) return attribute.value().toString();
        return std::nullopt;
    }

    std::optional<UpdatePolicy::Item> current_;
    std::optional<QString> enclosureVersion_;
    std::optional<QString> enclosureShortVersion_;
    std::optional<QString> enclosureURL_;
    QString text_;
};

}  // namespace

QByteArray UpdatePolicy::signatureMarker() { return "<!-- " + signatureKeyword.toUtf8() + ":\n"; }

QString UpdatePolicy::PolicyError::name() const { return QString::fromLatin1(what()); }

const char* UpdatePolicy::PolicyError::what() const noexcept {
    switch (kind_) {
    case Kind::unsignedFeed: return "unsigned";
    case Kind::badPublicKey: return "badPublicKey";
    case Kind::badSignature: return "badSignature";
    case Kind::malformedFeed: return "malformedFeed";
    }
    // Reached only for a kind value outside the enum.
    return "";
}

std::optional<UpdatePolicy::SystemVersion> UpdatePolicy::SystemVersion::fromText(const QString& text) {
    const QStringList parts = text.split(u'.');
    // More than three parts is refused. Fewer are padded with zero, so "22.04" gives 22, 4, 0. An
    // empty text splits into one empty part, which parseDecimal refuses.
    if (parts.size() > 3) return std::nullopt;
    qint64 numbers[3] = {0, 0, 0};
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const auto number = parseDecimal(parts[i]);
        // Negative parts such as "-1" parse successfully but are refused here.
        if (!number || *number < 0) return std::nullopt;
        numbers[i] = *number;
    }
    return SystemVersion{numbers[0], numbers[1], numbers[2]};
}

QString UpdatePolicy::SystemVersion::text() const {
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
}

QByteArray UpdatePolicy::verifySignedFeed(const QByteArray& feed, const QString& publicKey) {
    const QByteArray marker = signatureMarker();
    // The last marker is used, so any earlier marker-like text is simply part of the signed bytes.
    const qsizetype markerStart = feed.lastIndexOf(marker);
    if (markerStart < 0) throw PolicyError(PolicyError::Kind::unsignedFeed);
    const qsizetype blockStart = markerStart + marker.size();
    // The block ends at the first "-->" after the marker. A missing end, or a block that is not
    // valid UTF-8, counts as unsigned.
    const qsizetype blockEnd = feed.indexOf("-->", blockStart);
    if (blockEnd < 0) throw PolicyError(PolicyError::Kind::unsignedFeed);
    const auto block = strict::decodeUtf8(QByteArrayView(feed).sliced(blockStart, blockEnd - blockStart));
    if (!block) throw PolicyError(PolicyError::Kind::unsignedFeed);

    std::optional<QString> signatureText;
    std::optional<qint64> length;
    // A later line with the same key replaces an earlier one. An empty or non-decimal length
    // becomes nullopt, which skips the length check.
    for (QStringView line : nonEmptyLines(*block)) {
        if (line.startsWith(u"edSignature:")) {
            // The 12 here and the 7 below are the lengths of "edSignature:" and "length:".
            signatureText = trimBlanksAndTabs(line.sliced(12)).toString();
        } else if (line.startsWith(u"length:")) {
            const QStringView value = trimBlanksAndTabs(line.sliced(7));
            length = value.isEmpty() ? std::nullopt : parseDecimal(value);
        }
    }
    if (!signatureText) throw PolicyError(PolicyError::Kind::unsignedFeed);
    // Every byte of a non-ASCII character lies outside the alphabet and is dropped.
    const auto signature = strict::decodeBase64IgnoringForeign(signatureText->toUtf8());
    if (!signature) throw PolicyError(PolicyError::Kind::unsignedFeed);

    // The key is decoded strictly, unlike the signature. A bad encoding, or bytes that fromRaw
    // refuses, are reported as badPublicKey rather than badSignature.
    const auto keyBytes = strict::decodeBase64(publicKey.toUtf8());
    if (!keyBytes) throw PolicyError(PolicyError::Kind::badPublicKey);
    const auto key = crypto::Ed25519PublicKey::fromRaw(*keyBytes);
    if (!key) throw PolicyError(PolicyError::Kind::badPublicKey);

    const QByteArray signedBytes = feed.left(markerStart);
    // A length mismatch fails before the signature is even checked.
    if (length && *length != signedBytes.size()) throw PolicyError(PolicyError::Kind::badSignature);
    if (!key->verify(signedBytes, *signature)) throw PolicyError(PolicyError::Kind::badSignature);
    // Only the bytes before the marker are returned, so the signature comment never reaches the
    // XML parser.
    return signedBytes;
}

QList<UpdatePolicy::Item> UpdatePolicy::parseItems(const QByteArray& signedBytes) {
    QXmlStreamReader reader(signedBytes);
    // With namespace processing off, names compare exactly as written, prefix included, against
    // the constants in UpdatePolicy.
    reader.setNamespaceProcessing(false);
    AppcastParser parser;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: parser.startElement(reader); break;
        case QXmlStreamReader::EndElement: parser.endElement(reader); break;
        case QXmlStreamReader::Characters: parser.characters(reader.text()); break;
        default: break;
        }
    }
    // Any XML error throws, even after some items were read; none of them are returned.
    if (reader.hasError()) throw PolicyError(PolicyError::Kind::malformedFeed);
    return parser.items;
}

bool UpdatePolicy::runsOn(const Item& item, const std::optional<SystemVersion>& system) {
    // The texts are compared with compareVersions, so missing parts count as zero. A minimum of
    // "12" against system 12.0.0 compares equal, and the item runs.
    return !system || !item.minimumSystemVersion || compareVersions(*item.minimumSystemVersion, system->text()) <= 0;
}

std::optional<UpdatePolicy::Requirement> UpdatePolicy::requiredUpdate(const QList<Item>& items,
                                                                     const std::optional<SystemVersion>& system) {
    std::optional<QString> minimum;
    for (const Item& item : items) {
        if (!item.critical) continue;
        // An empty critical attribute makes the item's own build the minimum.
        const QString build = item.critical->isEmpty() ? item.version : *item.critical;
        // The highest critical build across all items wins. For example, critical builds 102 and
        // 104 give a minimum of 104.
        if (!minimum || compareVersions(build, *minimum) > 0) minimum = build;
    }
    if (!minimum) return std::nullopt;

    QList<Item> candidates;
    for (const Item& item : items) {
        // Candidates are the items at or above the minimum that also run on this system.
        if (compareVersions(item.version, *minimum) < 0) continue;
        if (!runsOn(item, system)) continue;
        candidates.append(item);
    }
    // The stable sort keeps feed order among equal builds, so the front is the first-listed item
    // with the lowest qualifying build.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Item& a, const Item& b) { return compareVersions(a.version, b.version) < 0; });
    // If no compatible item reaches the minimum, nothing is imposed. A system that cannot install
    // the update is therefore not blocked.
    if (candidates.isEmpty()) {
        LogUtils::info(QStringLiteral("Politică update: minim build ") + *minimum +
                       QStringLiteral(" cerut, dar niciun update compatibil nu îl atinge — ignorat"));
        return std::nullopt;
    }

    const auto exact = std::find_if(items.begin(), items.end(),
                                    [&](const Item& item) { return compareVersions(item.version, *minimum) == 0; });
    // The shown version comes first from an item whose build equals the minimum, searched among
    // all items, compatible or not. Next comes the lowest candidate's short version, and last the
    // minimum build itself.
    if (exact != items.end() && exact->shortVersion) return Requirement{*minimum, *exact->shortVersion};
    if (candidates.front().shortVersion) return Requirement{*minimum, *candidates.front().shortVersion};
    return Requirement{*minimum, *minimum};
}

bool UpdatePolicy::isShortVersion(QStringView text) {
    // The length is counted in UTF-16 code units.
    if (text.size() > maximumVersionLength) return false;
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        const QChar::Category category = c.category();
        // Tabs, line feeds and other control characters, as well as Unicode line and paragraph
        // separators, disqualify the text.
        return category == QChar::Other_Control || category == QChar::Separator_Line ||
               category == QChar::Separator_Paragraph;
    });
}

int UpdatePolicy::compareVersions(const QString& a, const QString& b) {
    // Empty parts are skipped, so "1..2" equals "1.2". A non-numeric part counts as 0, so "1.a"
    // equals "1.0" and "1".
    const QStringList left = a.split(u'.', Qt::SkipEmptyParts);
    const QStringList right = b.split(u'.', Qt::SkipEmptyParts);
    const auto part = [](const QStringList& parts, qsizetype i) -> qint64 {
        return i < parts.size() ? parseDecimal(parts[i]).value_or(0) : 0;
    };
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 x = part(left, i);
        const qint64 y = part(right, i);
        // The first differing part decides. For example, "1.10" against "1.9" compares 10 with 9
        // and returns 1.
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}
