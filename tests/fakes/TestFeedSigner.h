#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

// One release as a test feed lists it; absent fields are left out of the XML.
struct TestFeedItem {
    std::optional<QString> version;                 // <korvalith:version>
    std::optional<QString> shortVersion;            // <korvalith:shortVersion>
    std::optional<QString> minimumSystemVersion;    // <korvalith:minimumSystemVersion>
    std::optional<QString> critical;                // <korvalith:criticalUpdate>; "" without its version attribute
    std::optional<QString> url;                     // <enclosure url=…>
};

// The update feed's test key: a fixed Ed25519 key, so failures reproduce.
// It signs feeds exactly as scripts/sign-feed does: the document as it stands,
// then the signature comment.
class TestFeedSigner {
public:
    TestFeedSigner();

    // Base64 of the 32 raw public-key bytes, as Info.json holds it.
    QString publicKey() const;
    QByteArray privateKeyPem() const;
    QByteArray signature(const QByteArray& bytes) const;
    // `document` followed by "<!-- korvalith-signature:\nedSignature: …\nlength: …\n-->\n".
    QByteArray sign(const QByteArray& document) const;

    // An RSS document with these items.
    static QByteArray document(const QList<TestFeedItem>& items);
    // Another valid key, for "signed by someone else".
    static QString otherPublicKey();

private:
    std::shared_ptr<struct evp_pkey_st> key_;
};
