/*
 * Turns sign requests and replies into framed bytes and back, and cuts a received byte stream into
 * payloads. Each encode checks text lengths, writes version, kind and fields into a Writer, and
 * frame() puts the payload's u32 length in front. The decoders work on payloads whose header is
 * already gone, as FrameReader::next hands them out. They check version and kind first, then every
 * field, and finally that nothing is left over. FrameReader keeps one buffer and an offset to the
 * bytes already handed out: append adds received bytes, and next returns whole payloads in arrival
 * order until it needs more bytes or the stream has failed.
 */
#include "shared/KorvalithSigningXPC.h"

#include "shared/ByteCodec.h"

namespace {

// Requests and replies carry different kind bytes, so neither can be decoded as the other.
enum Kind : std::uint8_t { requestKind = 1, replyKind = 2 };

std::vector<std::uint8_t> frame(bytecodec::Writer payload) {
    bytecodec::Writer out;
    // The header holds the payload's length only: a 10-byte payload becomes 00 00 00 0A followed
    // by those 10 bytes.
    out.u32(std::uint32_t(payload.size()));
    out.raw(payload.take());
    return out.take();
}

// Checking this before writing keeps the encoder from producing a text that the decoder's
// maximumTextLength check would refuse.
bool fits(std::string_view text) { return text.size() <= KorvalithSigningXPC::maximumTextLength; }

void optionalText(bytecodec::Writer& out, const std::optional<std::string>& text) {
    // A presence byte keeps "none" apart from an empty text: none is 00, and "" is 01 00 00 00 00.
    if (!text) {
        out.u8(0);
        return;
    }
    out.u8(1);
    out.field(*text);
}

// nullopt on a malformed field; an engaged optional holding nullopt for "none".
std::optional<std::optional<std::string>> readOptionalText(bytecodec::Reader& in) {
    auto present = in.u8();
    // Any presence byte other than 0 or 1 is refused, so each value has exactly one encoding.
    if (!present || *present > 1) return std::nullopt;
    if (*present == 0) return std::optional<std::string>();
    auto text = in.text(KorvalithSigningXPC::maximumTextLength);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::move(*text));
}

bool readHeader(bytecodec::Reader& in, std::uint8_t kind) {
    auto version = in.u8();
    auto received = in.u8();
    // Both bytes are read before the comparison, and a missing byte on either side gives false.
    return version && *version == KorvalithSigningXPC::version && received && *received == kind;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> KorvalithSigningXPC::encode(const SignRequest& request) {
    if (!fits(request.container) || !fits(request.hashBase64) || !fits(request.hashOID)) return std::nullopt;
    bytecodec::Writer payload;
    payload.u8(version);
    payload.u8(requestKind);
    payload.field(request.container);
    payload.field(request.hashBase64);
    payload.field(request.hashOID);
    return frame(std::move(payload));
}

std::optional<std::vector<std::uint8_t>> KorvalithSigningXPC::encode(const SignReply& reply) {
    // A signature over the limit cannot be shortened without damaging it, so the reply is refused.
    if (reply.signatureBase64 && !fits(*reply.signatureBase64)) return std::nullopt;
    std::optional<std::string> message = reply.errorMessage;
    // utf8Prefix cuts at a character boundary, so the shortened message stays valid UTF-8 and
    // passes the decoder's text check.
    if (message) *message = std::string(bytecodec::utf8Prefix(*message, maximumTextLength));
    bytecodec::Writer payload;
    payload.u8(version);
    payload.u8(replyKind);
    optionalText(payload, reply.signatureBase64);
    optionalText(payload, message);
    payload.u8(reply.cancelled ? 1 : 0);
    return frame(std::move(payload));
}

std::optional<KorvalithSigningXPC::SignRequest> KorvalithSigningXPC::decodeRequest(
    std::span<const std::uint8_t> payload) {
    bytecodec::Reader in(payload);
    if (!readHeader(in, requestKind)) return std::nullopt;
    auto container = in.text(maximumTextLength);
    auto hash = in.text(maximumTextLength);
    auto oid = in.text(maximumTextLength);
    // The three texts are read in order before any check. atEnd turns away a payload with bytes
    // after the last text.
    if (!container || !hash || !oid || !in.atEnd()) return std::nullopt;
    return SignRequest{std::move(*container), std::move(*hash), std::move(*oid)};
}

std::optional<KorvalithSigningXPC::SignReply> KorvalithSigningXPC::decodeReply(std::span<const std::uint8_t> payload) {
    bytecodec::Reader in(payload);
    if (!readHeader(in, replyKind)) return std::nullopt;
    auto signature = readOptionalText(in);
    if (!signature) return std::nullopt;
    auto message = readOptionalText(in);
    if (!message) return std::nullopt;
    auto cancelled = in.u8();
    // A cancelled byte other than 0 or 1, or bytes after it, make the whole reply malformed.
    if (!cancelled || *cancelled > 1 || !in.atEnd()) return std::nullopt;
    return SignReply{std::move(*signature), std::move(*message), *cancelled == 1};
}

std::string KorvalithSigningXPC::socketPath(const sharedpaths::Environment& environment, std::string* refusal) {
    // create is false: the folder is only checked, never made. A refusal gives an empty folder and
    // so an empty path.
    const std::string folder = sharedpaths::temporary(environment, false, refusal);
    if (folder.empty()) return {};
    return folder + "/" + std::string(serviceName);
}

void KorvalithSigningXPC::FrameReader::append(std::span<const std::uint8_t> bytes) {
    // Once failed, a reader ignores everything that arrives later.
    if (failed_) return;
    // Drop what has been handed out before the buffer grows again.
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > maximumPayloadLength) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> KorvalithSigningXPC::FrameReader::next() {
    if (failed_ || pending() < headerLength) return std::nullopt;
    // The span is exactly headerLength bytes, so u32() below always has a value.
    bytecodec::Reader header(std::span<const std::uint8_t>(buffer_).subspan(offset_, headerLength));
    const std::uint32_t length = *header.u32();
    // The buffer is freed because a failed reader never looks at its bytes again.
    if (length == 0 || length > maximumPayloadLength) {
        failed_ = true;
        buffer_.clear();
        offset_ = 0;
        return std::nullopt;
    }
    // If the header announces 10 bytes and only 6 follow it, the offset stays put, and a later
    // call reads the same header again.
    if (pending() - headerLength < length) return std::nullopt;
    const auto begin = buffer_.begin() + std::ptrdiff_t(offset_ + headerLength);
    std::vector<std::uint8_t> payload(begin, begin + length);
    // The frame's bytes stay in the buffer until a later append drops them.
    offset_ += headerLength + length;
    return payload;
}
