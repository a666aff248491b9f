#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Big-endian, length-prefixed fields shared by the signing protocol and the
// token configuration file. The reader never reads past its input and reports
// every shortfall as nullopt.
namespace bytecodec {

using Bytes = std::vector<std::uint8_t>;

class Writer {
public:
    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    void raw(std::string_view text);
    // u32 length, then the bytes.
    void field(std::span<const std::uint8_t> bytes);
    void field(std::string_view text);

    Bytes take() { return std::move(out_); }
    std::size_t size() const { return out_.size(); }

private:
    Bytes out_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16();
    std::optional<std::uint32_t> u32();
    std::optional<std::span<const std::uint8_t>> raw(std::size_t count);
    // A u32 length of at most `maximum`, then that many bytes.
    std::optional<std::span<const std::uint8_t>> field(std::size_t maximum);
    // A field that must be valid UTF-8.
    std::optional<std::string> text(std::size_t maximum);

    bool atEnd() const { return offset_ == input_.size(); }

private:
    std::span<const std::uint8_t> input_;
    std::size_t offset_ = 0;
};

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);
// The longest prefix of at most `maximum` bytes that ends on a character boundary.
std::string_view utf8Prefix(std::string_view text, std::size_t maximum);

}  // namespace bytecodec
