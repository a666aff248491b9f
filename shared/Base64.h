#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard base64 (RFC 4648 section 4) for code without Qt.
namespace base64 {

// Padded with "=", no line breaks.
std::string encode(std::span<const std::uint8_t> bytes);
// Refuses white space, foreign characters, missing or misplaced padding.
std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text);

}  // namespace base64
