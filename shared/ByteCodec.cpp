/*
 * Builds and reads the big-endian, length-prefixed byte layouts behind the header's Writer and
 * Reader, and checks UTF-8 text. Writer appends each value to one growing vector that take() hands
 * over. Reader keeps one offset into a borrowed span, and every read first compares the bytes left
 * with the bytes wanted, so a short read gives nullopt instead of reading past the end. The two
 * UTF-8 helpers serve text fields: isValidUtf8 accepts or rejects a field, and utf8Prefix shortens
 * text without splitting a character.
 */
#include "shared/ByteCodec.h"

namespace bytecodec {

// Most significant byte first: 0x1234 is written as 0x12, then 0x34.
void Writer::u16(std::uint16_t value) {
    out_.push_back(std::uint8_t(value >> 8));
    out_.push_back(std::uint8_t(value));
}

void Writer::u32(std::uint32_t value) {
    // Shifts of 24, 16, 8 and 0 write 0x01020304 as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(std::uint8_t(value >> shift));
}

void Writer::raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

void Writer::field(std::span<const std::uint8_t> bytes) {
    u32(std::uint32_t(bytes.size()));
    raw(bytes);
}

void Writer::field(std::string_view text) {
    u32(std::uint32_t(text.size()));
    raw(text);
}

std::optional<std::uint8_t> Reader::u8() {
    // offset_ never passes input_.size(), so this subtraction cannot wrap around.
    if (input_.size() - offset_ < 1) return std::nullopt;
    return input_[offset_++];
}

std::optional<std::uint16_t> Reader::u16() {
    auto bytes = raw(2);
    if (!bytes) return std::nullopt;
    return std::uint16_t((unsigned((*bytes)[0]) << 8) | (*bytes)[1]);
}

std::optional<std::uint32_t> Reader::u32() {
    auto bytes = raw(4);
    if (!bytes) return std::nullopt;
    std::uint32_t value = 0;
    for (std::uint8_t byte : *bytes) value = (value << 8) | byte;
    return value;
}

std::optional<std::span<const std::uint8_t>> Reader::raw(std::size_t count) {
    // Comparing what is left, not offset_ + count, keeps a huge count from overflowing the sum. On
    // a shortfall the offset stays where it was.
    if (input_.size() - offset_ < count) return std::nullopt;
    auto bytes = input_.subspan(offset_, count);
    offset_ += count;
    return bytes;
}

std::optional<std::span<const std::uint8_t>> Reader::field(std::size_t maximum) {
    auto length = u32();
    // The four length bytes are consumed even when the length is refused. With maximum 1024, an
    // announced 2000 gives nullopt before any payload byte is looked at.
    if (!length || *length > maximum) return std::nullopt;
    return raw(*length);
}

std::optional<std::string> Reader::text(std::size_t maximum) {
    auto bytes = field(maximum);
    if (!bytes) return std::nullopt;
    std::string value(bytes->begin(), bytes->end());
    // The field's bytes have already been consumed, so a failed check still moves the reader past
    // them.
    if (!isValidUtf8(value)) return std::nullopt;
    return value;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto byte = std::uint8_t(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t code;
        // The lead byte sets the length and its payload bits: 110xxxxx gives 2 bytes and 5 bits,
        // 1110xxxx gives 3 and 4, and 11110xxx gives 4 and 3. A continuation byte (10xxxxxx) or
        // 0xF8 and above cannot start a character.
        if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else {
            return false;
        }
        // i < n here, so n - i cannot wrap, and a sequence cut off by the end of the text is
        // refused.
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = std::uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point each length may carry. C0 80 decodes to 0, which is below 0x80,
        // so it is refused as overlong. ED A0 80 decodes to 0xD800, a surrogate, and is refused
        // too.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maximum) {
    // Past this point maximum < size, so text[end] below is always in range.
    if (text.size() <= maximum) return text;
    std::size_t end = maximum;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (std::uint8_t(text[end]) & 0xC0) == 0x80) --end;
    // "a" followed by C3 A9 with maximum 2: text[2] is the continuation byte A9, so end moves back
    // to 1 and the result is "a".
    return text.substr(0, end);
}

}  // namespace bytecodec
