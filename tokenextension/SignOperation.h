#pragma once

#include "tokenextension/Pkcs11.h"
#include "tokenextension/SigningAlgorithm.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct nettle_hash;

// One signature in progress on a session, from C_SignInit to its end: the
// mechanism, the key, the data hashed so far and, once the agent has
// answered, the signature (kept so that a retry after CKR_BUFFER_TOO_SMALL
// does not ask the user a second time).
class SignOperation {
public:
    // nullopt for a mechanism we do not offer.
    static std::optional<SignOperation> begin(CK_MECHANISM_TYPE mechanism, std::string container,
                                              std::size_t signatureLength);

    // What goes to the agent: the digest and its algorithm.
    struct Digest {
        SigningAlgorithm algorithm;
        std::vector<std::uint8_t> bytes;
    };

    // Single part: CKM_RSA_PKCS takes the digest out of a DigestInfo (an input
    // that is none gives the raw algorithm, which no session supports); the
    // other mechanisms hash the data.
    Digest digestOf(std::span<const std::uint8_t> data);
    // Multi part (hashing mechanisms only). False for CKM_RSA_PKCS.
    bool update(std::span<const std::uint8_t> data);
    Digest finish();

    const std::string& container() const { return container_; }
    std::size_t signatureLength() const { return signature ? signature->size() : signatureLength_; }
    bool updated() const { return updated_; }

    std::optional<std::vector<std::uint8_t>> signature;
    // An agent request of this operation is under way on some thread.
    bool waiting = false;

private:
    SignOperation(const nettle_hash* hash, SigningAlgorithm algorithm, std::string container, std::size_t signatureLength);

    const nettle_hash* hash_;  // nullptr for CKM_RSA_PKCS
    SigningAlgorithm algorithm_;
    std::string container_;
    std::size_t signatureLength_;
    std::unique_ptr<std::uint8_t[]> context_;
    bool updated_ = false;
};
