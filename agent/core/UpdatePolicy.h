#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <exception>
#include <optional>

// The rules that decide, from the signed update feed, whether the installed
// build is too old to sign. Pure: no state, only log lines.
//
// The feed is ours (scripts/sign-feed writes it). An RSS document whose items
// carry these elements, compared as the literal qualified names below (no
// namespace processing), followed by one signature comment:
//
//   <rss version="2.0" xmlns:korvalith="urn:ro.mirovance.korvalith:update-feed">
//    <channel>
//     <item>
//      <korvalith:version>105</korvalith:version>                 build (Info.json CFBundleVersion)
//      <korvalith:shortVersion>1.0.5</korvalith:shortVersion>     what the user is shown
//      <korvalith:minimumSystemVersion>12</korvalith:minimumSystemVersion>   os-release VERSION_ID
//      <korvalith:criticalUpdate korvalith:version="104"/>        builds below 104 may not sign
//      <enclosure url="https://…/korvalith-1.0.5.tar.xz"
//                 korvalith:version="105" korvalith:shortVersion="1.0.5"/>
//     </item>
//    </channel>
//   </rss>
//   <!-- korvalith-signature:
//   edSignature: <base64 Ed25519 signature of every byte before "<!--">
//   length: <their number, in decimal>
//   -->
//
// The public key is the base64 of the 32 raw bytes of an Ed25519 key
// (Info.json KorvalithUpdatePublicEDKey).
//
// The versions end up in windows: an item whose version, short version or
// critical version is not a short version string is left out.
class UpdatePolicy {
public:
    static inline const QString versionName = QStringLiteral("korvalith:version");
    static inline const QString shortVersionName = QStringLiteral("korvalith:shortVersion");
    static inline const QString minimumSystemVersionName = QStringLiteral("korvalith:minimumSystemVersion");
    static inline const QString criticalUpdateName = QStringLiteral("korvalith:criticalUpdate");
    static inline const QString signatureKeyword = QStringLiteral("korvalith-signature");
    // The longest version text a feed item may carry.
    static constexpr qsizetype maximumVersionLength = 64;
    // "<!-- korvalith-signature:\n"
    static QByteArray signatureMarker();

    struct Item {
        QString version;  // never empty in a parsed item
        std::optional<QString> shortVersion;
        std::optional<QString> minimumSystemVersion;
        // Present when the item is critical: the element's version attribute, or empty.
        std::optional<QString> critical;
        // The enclosure's "url": what the updater offers to open.
        std::optional<QString> downloadURL;

        bool operator==(const Item&) const = default;
    };

    class PolicyError : public std::exception {
    public:
        // `unsignedFeed` is the case the log calls "unsigned".
        enum class Kind { unsignedFeed, badPublicKey, badSignature, malformedFeed };

        explicit PolicyError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        // The case name: "unsigned", "badPublicKey", "badSignature", "malformedFeed".
        QString name() const;
        const char* what() const noexcept override;

    private:
        Kind kind_;
    };

    struct Requirement {
        QString build;    // the lowest build allowed to sign
        QString version;  // shown to the user for it

        bool operator==(const Requirement&) const = default;
    };

    // The running system's version (major, minor, patch).
    struct SystemVersion {
        qint64 major = 0;
        qint64 minor = 0;
        qint64 patch = 0;

        // "12" -> 12.0.0, "22.04" -> 22.4.0; nullopt for empty or non-numeric text.
        static std::optional<SystemVersion> fromText(const QString& text);
        QString text() const;  // "12.0.0"
        bool operator==(const SystemVersion&) const = default;
    };

    // The signed bytes of a feed whose signature block verifies under `publicKey`.
    static QByteArray verifySignedFeed(const QByteArray& feed, const QString& publicKey);
    // The items in feed order; throws malformedFeed.
    static QList<Item> parseItems(const QByteArray& signedBytes);
    // The required update the feed imposes on this system. An unknown system
    // version counts every item as compatible.
    static std::optional<Requirement> requiredUpdate(const QList<Item>& items,
                                                     const std::optional<SystemVersion>& system);
    // Whether the item's minimum system version admits `system`; an unknown
    // system, or an item without a minimum, admits it.
    static bool runsOn(const Item& item, const std::optional<SystemVersion>& system);
    // At most maximumVersionLength characters on one line, without control characters.
    static bool isShortVersion(QStringView text);
    // -1, 0 or 1 as `a` ranks below, equal to or above `b`, part by part.
    static int compareVersions(const QString& a, const QString& b);

    UpdatePolicy() = delete;
};
