#include "tokenextension/DigestInfo.h"

#include <algorithm>
#include <array>

namespace digestinfo {
namespace {

struct Known {
    SigningAlgorithm algorithm;
    std::vector<std::uint8_t> prefix;  // everything before the digest bytes
    std::size_t digestLength;
};

// On the heap and never freed: hosts sign from their exit handlers too.
const std::array<Known, 4>& known() {
    static const auto* const table = new std::array<Known, 4>{{
        {SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA1,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
         20},
        {SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA256,
         {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20},
         32},
        {SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA384,
         {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
          0x30},
         48},
        {SigningAlgorithm::rsaSignatureDigestPKCS1v15SHA512,
         {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
          0x40},
         64},
    }};
    return *table;
}

}  // namespace

std::optional<Parsed> parse(std::span<const std::uint8_t> der) {
    for (const Known& entry : known()) {
        if (der.size() != entry.prefix.size() + entry.digestLength) continue;
        if (!std::equal(entry.prefix.begin(), entry.prefix.end(), der.begin())) continue;
        return Parsed{entry.algorithm, std::vector<std::uint8_t>(der.begin() + std::ptrdiff_t(entry.prefix.size()), der.end())};
    }
    return std::nullopt;
}

}  // namespace digestinfo
