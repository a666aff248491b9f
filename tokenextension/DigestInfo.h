#pragma once

#include "tokenextension/SigningAlgorithm.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The DER DigestInfo (RFC 8017 section 9.2) of the four digests we sign.
namespace digestinfo {

struct Parsed {
    SigningAlgorithm algorithm;
    std::vector<std::uint8_t> digest;
};

// Only the exact encoding: the algorithm with NULL parameters and a digest of
// that algorithm's length, nothing before or after.
std::optional<Parsed> parse(std::span<const std::uint8_t> der);

}  // namespace digestinfo
