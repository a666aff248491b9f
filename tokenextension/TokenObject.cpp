/*
 * Builds the attribute maps of a container's certificate, private key and public key, and answers
 * attribute searches and reads from them. Every value is stored as raw bytes keyed by attribute
 * type: booleans as one CK_BBOOL byte, CK_ULONG values in native width and byte order, strings
 * without a terminator. matches compares a template against those bytes, and copyAttributes fills
 * each requested attribute on its own while reporting the first problem met. No private key
 * material is stored; sensitive types are refused by their type alone.
 */
#include "tokenextension/TokenObject.h"

#include <algorithm>
#include <cstring>

namespace {

// Present on every private key and never shown.
bool isSensitive(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type) {
    // Only private keys hide attributes: CKA_VALUE on a certificate is its DER encoding and is
    // returned.
    if (objectClass != CKO_PRIVATE_KEY) return false;
    switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_VALUE:
        return true;
    default:
        return false;
    }
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The configuration keeps moduli without leading zero bytes.
CK_ULONG modulusBits(const std::vector<std::uint8_t>& modulus) {
    CK_ULONG bits = modulus.size() * 8;
    // One bit is taken off for each leading zero bit of the top byte. Example: a 256-byte modulus
    // starting with 0x7F gives 2048 - 1 = 2047 bits; one starting with 0x80 gives 2048.
    for (std::uint8_t top = modulus.front(); !(top & 0x80); top = std::uint8_t(top << 1)) --bits;
    return bits;
}

}  // namespace

const std::array<CK_MECHANISM_TYPE, 5>& TokenObject::mechanisms() {
    // Constant, never destroyed: the module must answer from its host's exit handlers too.
    static constexpr std::array<CK_MECHANISM_TYPE, 5> list{CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                                           CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
    return list;
}

TokenObject::TokenObject(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objectClass,
                         const TokenConfiguration::Container& container)
    : handle_(handle),
      class_(objectClass),
      container_(container.objectID),
      canSign_(objectClass == CKO_PRIVATE_KEY && container.canSign),
      modulusLength_(container.modulus.size()) {
    // These are the attributes every object shares; objectsOf then adds the class-specific ones.
    // Label and ID both carry the container's object identifier, so the three objects of a
    // container have the same CKA_ID.
    setULong(CKA_CLASS, objectClass);
    setBool(CKA_TOKEN, true);
    // No login guards anything: the agent authorises every signature itself.
    setBool(CKA_PRIVATE, false);
    setBool(CKA_MODIFIABLE, false);
    setBool(CKA_COPYABLE, false);
    setBool(CKA_DESTROYABLE, false);
    set(CKA_LABEL, bytesOf(container.objectID));
    set(CKA_ID, bytesOf(container.objectID));
    set(CKA_SUBJECT, container.subject);
}

// Setting a type again replaces its earlier value.
void TokenObject::set(CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t> value) { attributes_[type] = std::move(value); }

void TokenObject::setBool(CK_ATTRIBUTE_TYPE type, bool value) { set(type, {std::uint8_t(value ? CK_TRUE : CK_FALSE)}); }

void TokenObject::setULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    // Stored in CK_ULONG's native width and byte order, as PKCS#11 expects; a template passed to
    // matches must use the same layout to be equal.
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    set(type, std::move(bytes));
}

std::vector<TokenObject> TokenObject::objectsOf(const TokenConfiguration::Container& container, std::size_t index) {
    // Example: index 2 gives base 6 and handles 7, 8 and 9. The returned vector keeps that order,
    // which Token::object relies on when it treats a handle as a position.
    const CK_OBJECT_HANDLE base = CK_OBJECT_HANDLE(index) * 3;

    TokenObject certificate(base + 1, CKO_CERTIFICATE, container);
    certificate.setULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    certificate.setULong(CKA_CERTIFICATE_CATEGORY, 1);  // token user
    certificate.setBool(CKA_TRUSTED, false);
    certificate.set(CKA_VALUE, container.certificateDER);
    certificate.set(CKA_ISSUER, container.issuer);
    certificate.set(CKA_SERIAL_NUMBER, container.serialNumber);

    // The attributes both key objects share, added on top of the ones the constructor sets.
    auto key = [&](CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objectClass) {
        TokenObject object(handle, objectClass, container);
        object.setULong(CKA_KEY_TYPE, CKK_RSA);
        object.set(CKA_MODULUS, container.modulus);
        object.set(CKA_PUBLIC_EXPONENT, container.publicExponent);
        object.setBool(CKA_LOCAL, false);
        object.setBool(CKA_DERIVE, false);
        object.setULong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
        return object;
    };

    TokenObject privateKey = key(base + 2, CKO_PRIVATE_KEY);
    // canSign_ is true only for a private key whose container allows signing; signInit checks the
    // same flag.
    privateKey.setBool(CKA_SIGN, privateKey.canSign_);
    privateKey.setBool(CKA_SIGN_RECOVER, false);
    privateKey.setBool(CKA_DECRYPT, false);
    privateKey.setBool(CKA_UNWRAP, false);
    privateKey.setBool(CKA_SENSITIVE, true);
    privateKey.setBool(CKA_ALWAYS_SENSITIVE, true);
    privateKey.setBool(CKA_EXTRACTABLE, false);
    privateKey.setBool(CKA_NEVER_EXTRACTABLE, true);
    privateKey.setBool(CKA_WRAP_WITH_TRUSTED, false);
    privateKey.setBool(CKA_ALWAYS_AUTHENTICATE, false);
    // An array of CK_MECHANISM_TYPE values copied as raw bytes: five entries, for example 40 bytes
    // where CK_ULONG is 8 bytes.
    std::vector<std::uint8_t> allowed(mechanisms().size() * sizeof(CK_MECHANISM_TYPE));
    std::memcpy(allowed.data(), mechanisms().data(), allowed.size());
    privateKey.set(CKA_ALLOWED_MECHANISMS, std::move(allowed));

    TokenObject publicKey = key(base + 3, CKO_PUBLIC_KEY);
    // Only the public key carries CKA_MODULUS_BITS.
    publicKey.setULong(CKA_MODULUS_BITS, modulusBits(container.modulus));
    publicKey.setBool(CKA_VERIFY, false);
    publicKey.setBool(CKA_VERIFY_RECOVER, false);
    publicKey.setBool(CKA_ENCRYPT, false);
    publicKey.setBool(CKA_WRAP, false);
    publicKey.setBool(CKA_TRUSTED, false);

    std::vector<TokenObject> objects;
    objects.push_back(std::move(certificate));
    objects.push_back(std::move(privateKey));
    objects.push_back(std::move(publicKey));
    return objects;
}

bool TokenObject::matches(std::span<const CK_ATTRIBUTE> attributes) const {
    // An empty template matches every object, since all_of over no attributes is true.
    return std::all_of(attributes.begin(), attributes.end(), [&](const CK_ATTRIBUTE& wanted) {
        auto found = attributes_.find(wanted.type);
        // Lengths must agree exactly, so a boolean or CK_ULONG in the template needs the stored
        // size. A zero-length value matches a stored empty value without reading pValue.
        if (found == attributes_.end() || found->second.size() != wanted.ulValueLen) return false;
        return wanted.ulValueLen == 0 ||
               (wanted.pValue && std::memcmp(found->second.data(), wanted.pValue, wanted.ulValueLen) == 0);
    });
}

CK_RV TokenObject::copyAttributes(std::span<CK_ATTRIBUTE> attributes) const {
    CK_RV rv = CKR_OK;
    // Only the first problem is kept; later attributes are still processed, so each one gets its
    // length or CK_UNAVAILABLE_INFORMATION.
    auto note = [&](CK_RV problem) {
        if (rv == CKR_OK) rv = problem;
    };
    for (CK_ATTRIBUTE& attribute : attributes) {
        if (isSensitive(class_, attribute.type)) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            note(CKR_ATTRIBUTE_SENSITIVE);
            continue;
        }
        auto found = attributes_.find(attribute.type);
        if (found == attributes_.end()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            note(CKR_ATTRIBUTE_TYPE_INVALID);
            continue;
        }
        const std::vector<std::uint8_t>& value = found->second;
        // No buffer: a length query, answered with the value's size.
        if (!attribute.pValue) {
            attribute.ulValueLen = value.size();
        } else if (attribute.ulValueLen >= value.size()) {
            if (!value.empty()) std::memcpy(attribute.pValue, value.data(), value.size());
            attribute.ulValueLen = value.size();
        } else {
            // A short buffer gets CK_UNAVAILABLE_INFORMATION, not the size it would need.
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            note(CKR_BUFFER_TOO_SMALL);
        }
    }
    return rv;
}
