/*
 * Recognises the exact byte layout of a digest wrapped for RSA PKCS#1 v1.5 signing and splits it
 * into the signing algorithm and the bare digest. Each supported algorithm pairs a fixed prefix
 * with its digest length. `parse` accepts input only when its total length and its prefix both
 * match one entry.
 */
#include "tokenextension/DigestInfo.h"

#include <algorithm>
#include <array>
#include <span>

namespace digestinfo {
namespace {

// Everything before the digest bytes, for each digest we take.
constexpr std::uint8_t sha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                       0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t sha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t sha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t sha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// One row per accepted algorithm: the bytes that must come first and how many digest bytes follow.
struct Known {
    SigningAlgorithm algorithm;
    std::span<const std::uint8_t> prefix;
    std::size_t digestLength;
};

// Constant data, never destroyed: hosts sign from their exit handlers too.
constexpr Known known[] = {
    {SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA1, sha1Prefix, 20},
    {SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA256, sha256Prefix, 32},
    {SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA384, sha384Prefix, 48},
    {SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA512, sha512Prefix, 64},
};

}  // namespace

// The total lengths differ between entries, 35 for the first and 51 for the second (a 19-byte
// prefix plus 32), so at most one entry can match. Empty or odd-length input matches none and
// yields nullopt.
std::optional<Parsed> parse(std::span<const std::uint8_t> der) {
    for (const Known& entry : known) {
        // Checking the length first guarantees `der` holds at least the prefix's bytes before
        // `std::equal` reads that many from it.
        if (der.size() != entry.prefix.size() + entry.digestLength) continue;
        if (!std::equal(entry.prefix.begin(), entry.prefix.end(), der.begin())) continue;
        // The digest is copied out as everything after the prefix, which by the length check is
        // exactly `digestLength` bytes.
        return Parsed{entry.algorithm, std::vector<std::uint8_t>(der.begin() + std::ptrdiff_t(entry.prefix.size()), der.end())};
    }
    return std::nullopt;
}

}  // namespace digestinfo
