/*
 * Converts bytes to standard Base64 text with "=" padding and back, both sides sharing one
 * 64-character table with valueOf as its inverse. decodeStrict returns nullopt rather than partial
 * output when the length is not a multiple of four or a character outside the padding positions is
 * not in the alphabet.
 */
#include "shared/Base64.h"

namespace base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full three-byte group becomes 24 bits split into four 6-bit indexes: bytes 0x4d 0x61
    // 0x6e make 0x4d616e, indexes 19, 22, 5, 46, that is "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    const std::size_t left = bytes.size() - i;
    // One leftover byte yields two characters and "==", two leftover bytes yield three characters
    // and one "=".
    if (left > 0) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (left == 2) group |= std::uint32_t(bytes[i + 1]) << 8;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left == 2 ? alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text) {
    // Empty text passes this check and decodes to an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Padding is taken only from the end of the whole text, so it is skipped only in the last
    // group; a "=" anywhere else fails valueOf.
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with('=')) padding = 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int value;
            if (last && k >= 4 - padding) {
                value = 0;  // a "=" in the padding positions of the last group
            } else {
                value = valueOf(c);
                if (value < 0) return std::nullopt;
            }
            group = (group << 6) | std::uint32_t(value);
        }
        out.push_back(std::uint8_t(group >> 16));
        // Padding of two drops the last two bytes of the final group and padding of one drops the
        // last byte, so "TQ==" yields the single byte 0x4d.
        if (!last || padding < 2) out.push_back(std::uint8_t(group >> 8));
        if (!last || padding < 1) out.push_back(std::uint8_t(group));
    }
    return out;
}

}  // namespace base64
