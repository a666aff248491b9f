/*
 * Signs test update feeds with a fixed Ed25519 key made from a known seed, so every run yields the
 * same key. Because Ed25519 is deterministic, the signatures are the same on every run too.
 * document builds the RSS text from items, and sign appends the signature comment over those exact
 * bytes. publicKey and otherPublicKey give the keys a verifier is set up with.
 */
#include "tests/fakes/TestFeedSigner.h"

#include <QXmlStreamWriter>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>

namespace {

// RFC 8032, section 7.1, test 1: the secret key and its public key.
// Functions, not globals: tests build feeds during their own static initialisation.
QByteArray testSeed() { return QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"); }
// Raw public key bytes only, base64-encoded by otherPublicKey; no private half of this key is held
// here.
QByteArray otherRawPublicKey() {
    return QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
}

const unsigned char* bytes(const QByteArray& data) { return reinterpret_cast<const unsigned char*>(data.constData()); }

}  // namespace

TestFeedSigner::TestFeedSigner() {
    const QByteArray seed = testSeed();
    // The 32-byte seed becomes the private key directly, with no random input.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), size_t(seed.size()));
    if (!key) throw std::runtime_error("no Ed25519 test key");
    key_.reset(key, &EVP_PKEY_free);
}

QString TestFeedSigner::publicKey() const {
    // 32 is the Ed25519 public key length; left trims to the length OpenSSL reports back.
    QByteArray raw(32, Qt::Uninitialized);
    size_t length = size_t(raw.size());
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    return QString::fromLatin1(raw.left(qsizetype(length)).toBase64());
}

QByteArray TestFeedSigner::privateKeyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

QByteArray TestFeedSigner::signature(const QByteArray& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    QByteArray out(64, Qt::Uninitialized);
    size_t length = size_t(out.size());
    // Ed25519 takes no separate digest, so the digest argument of the init stays null and one
    // DigestSign call covers the whole message. 64 is the Ed25519 signature length.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length, bytes(message),
                       size_t(message.size())) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return out;
}

// The signature covers the document bytes alone, and length is their count before the comment.
QByteArray TestFeedSigner::sign(const QByteArray& document) const {
    return document + "<!-- korvalith-signature:\nedSignature: " + signature(document).toBase64() +
           "\nlength: " + QByteArray::number(document.size()) + "\n-->\n";
}

QByteArray TestFeedSigner::document(const QList<TestFeedItem>& items) {
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("rss"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("2.0"));
    xml.writeAttribute(QStringLiteral("xmlns:korvalith"), QStringLiteral("urn:ro.mirovance.korvalith:update-feed"));
    xml.writeStartElement(QStringLiteral("channel"));
    xml.writeTextElement(QStringLiteral("title"), QStringLiteral("Korvalith"));
    for (const TestFeedItem& item : items) {
        xml.writeStartElement(QStringLiteral("item"));
        // Each optional field is written only when set, so an empty but present value still yields
        // an empty element.
        if (item.version) xml.writeTextElement(QStringLiteral("korvalith:version"), *item.version);
        if (item.shortVersion) xml.writeTextElement(QStringLiteral("korvalith:shortVersion"), *item.shortVersion);
        if (item.minimumSystemVersion)
            xml.writeTextElement(QStringLiteral("korvalith:minimumSystemVersion"), *item.minimumSystemVersion);
        if (item.critical) {
            xml.writeEmptyElement(QStringLiteral("korvalith:criticalUpdate"));
            // The attribute lands on the empty element just written.
            if (!item.critical->isEmpty()) xml.writeAttribute(QStringLiteral("korvalith:version"), *item.critical);
        }
        if (item.url) {
            xml.writeEmptyElement(QStringLiteral("enclosure"));
            xml.writeAttribute(QStringLiteral("url"), *item.url);
            xml.writeAttribute(QStringLiteral("type"), QStringLiteral("application/octet-stream"));
        }
        xml.writeEndElement();
    }
    // Closes channel, then rss.
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

QString TestFeedSigner::otherPublicKey() { return QString::fromLatin1(otherRawPublicKey().toBase64()); }
