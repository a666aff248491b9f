/*
 * Turns a PKCS#11 signing mechanism into the digest and algorithm to ask for a signature with.
 * begin() maps each supported mechanism to a nettle hash and a SigningAlgorithm, and the
 * constructor allocates and starts that hash's context. Callers then either hash one message with
 * digestOf() or feed parts to update() and close with finish(). Raw CKM_RSA_PKCS has no hash: its
 * input is passed through, or unwrapped when it parses as a DigestInfo.
 */
#include "tokenextension/SignOperation.h"

#include "tokenextension/DigestInfo.h"

#include <nettle/nettle-meta.h>

SignOperation::SignOperation(const nettle_hash* hash, SigningAlgorithm algorithm, std::string container,
                             std::size_t signatureLength)
    : hash_(hash), algorithm_(algorithm), container_(std::move(container)), signatureLength_(signatureLength) {
    // Each nettle hash has its own context size, so the buffer is sized from the descriptor.
    // Without a hash there is no context, and every path that hashes checks hash_ first.
    if (hash_) {
        context_ = std::make_unique<std::uint8_t[]>(hash_->context_size);
        hash_->init(context_.get());
    }
}

std::optional<SignOperation> SignOperation::begin(CK_MECHANISM_TYPE mechanism, std::string container,
                                                  std::size_t signatureLength) {
    const nettle_hash* hash;
    SigningAlgorithm algorithm;
    switch (mechanism) {
    case CKM_RSA_PKCS:
        hash = nullptr;
        algorithm = SigningAlgorithm::rsaSignatureRaw;
        break;
    case CKM_SHA1_RSA_PKCS:
        hash = &nettle_sha1;
        algorithm = SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA1;
        break;
    case CKM_SHA256_RSA_PKCS:
        hash = &nettle_sha256;
        algorithm = SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA256;
        break;
    case CKM_SHA384_RSA_PKCS:
        hash = &nettle_sha384;
        algorithm = SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA384;
        break;
    case CKM_SHA512_RSA_PKCS:
        hash = &nettle_sha512;
        algorithm = SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA512;
        break;
    default:
        // Unsupported mechanisms yield an empty optional instead of throwing, which leaves the
        // return code to the caller.
        return std::nullopt;
    }
    return SignOperation(hash, algorithm, std::move(container), signatureLength);
}

SignOperation::Digest SignOperation::digestOf(std::span<const std::uint8_t> data) {
    if (!hash_) {
        // Input that parses as a DigestInfo is signed as that digest under the algorithm it names;
        // anything else is signed raw, exactly as given.
        if (auto parsed = digestinfo::parse(data)) return {parsed->algorithm, std::move(parsed->digest)};
        return {SigningAlgorithm::rsaSignatureRaw, std::vector<std::uint8_t>(data.begin(), data.end())};
    }
    hash_->update(context_.get(), data.size(), data.data());  // single part: not an update()
    return finish();
}

bool SignOperation::update(std::span<const std::uint8_t> data) {
    // false tells the caller that raw RSA cannot be done in parts.
    if (!hash_) return false;
    updated_ = true;
    hash_->update(context_.get(), data.size(), data.data());
    return true;
}

SignOperation::Digest SignOperation::finish() {
    if (!hash_) return {SigningAlgorithm::rsaSignatureRaw, {}};  // CKM_RSA_PKCS is single-part only
    // The output is sized to the hash's own digest length, for example 32 bytes for SHA-256.
    std::vector<std::uint8_t> digest(hash_->digest_size);
    hash_->digest(context_.get(), digest.size(), digest.data());
    return {algorithm_, std::move(digest)};
}
