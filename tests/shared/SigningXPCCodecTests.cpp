/*
 * Checks the signing XPC codec, its stream reader and the shared Base64 helpers. encode turns a
 * request or reply into a frame: a four-byte big-endian length, then the payload. decodeRequest
 * and decodeReply take only that payload and return an empty result for anything malformed. The
 * local helpers build frames and hand-made payloads. In those payloads a version byte comes first,
 * then a kind byte, then length-prefixed texts. FrameReader is fed bytes through append and hands
 * back whole payloads through next, and stays failed once a length header is refused.
 */
#include "shared/Base64.h"
#include "shared/KorvalithSigningXPC.h"

#include <gtest/gtest.h>

using Request = KorvalithSigningXPC::SignRequest;
using Reply = KorvalithSigningXPC::SignReply;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Drops the four-byte length header, so the frame must hold at least four bytes.
Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// Dereferences encode's optional without a check, so callers pass only values within the text
// limit.
Bytes frameOf(const Request& request) { return *KorvalithSigningXPC::encode(request); }
Bytes frameOf(const Reply& reply) { return *KorvalithSigningXPC::encode(reply); }

// Takes the left side by value and appends to that copy, so chains such as Bytes{1, 1} + text(...)
// + text(...) leave their operands untouched.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Most significant byte first: u32(10) gives {0, 0, 0, 10} and u32(0xFFFFFFFF) gives four 0xFF
// bytes.
Bytes u32(std::uint32_t value) {
    return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

// A length-prefixed string as the payloads carry it: text("c") gives {0, 0, 0, 1, 'c'}.
Bytes text(std::string_view value) { return u32(std::uint32_t(value.size())) + Bytes(value.begin(), value.end()); }

}  // namespace

TEST(SigningXPCCodec, RequestsSurviveTheRoundTripUnchanged) {
    const Request requests[] = {
        {"Ion Popescu", "q83vEjRWeJA=", "2.16.840.1.101.3.4.2.1"},
        {"Ștefan Țăran", "", "1.3.14.3.2.26"},
        {"", "AA==", ""},
    };
    for (const Request& request : requests) {
        const Bytes frame = frameOf(request);
        // The header must equal the payload size, read big-endian from the first four bytes of the
        // frame.
        ASSERT_EQ(frame.size() - 4, std::size_t(frame[0]) << 24 | std::size_t(frame[1]) << 16 |
                                        std::size_t(frame[2]) << 8 | frame[3]);
        // The cases cover empty fields and multi-byte UTF-8. The container name is streamed so
        // that a failing case can be told apart.
        EXPECT_EQ(KorvalithSigningXPC::decodeRequest(payloadOf(frame)), request) << request.container;
    }
}

// An absent text and an empty text must decode as different values. The last case carries a
// signature, an error and the cancelled flag together, and all three must come back as given.
TEST(SigningXPCCodec, RepliesKeepNoTextApartFromEmptyText) {
    const Reply replies[] = {
        {std::nullopt, std::nullopt, false},
        {std::string(), std::nullopt, false},
        {std::nullopt, std::string(), false},
        {std::nullopt, "Operația a fost anulată.", true},
        {"c2lnbmF0dXJl", "ignored", true},
    };
    for (const Reply& reply : replies) {
        const auto decoded = KorvalithSigningXPC::decodeReply(payloadOf(frameOf(reply)));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, reply);
    }
}

TEST(SigningXPCCodec, AReplyIsNotARequestAndViceVersa) {
    // A default Reply encodes into a valid reply payload, so only the kind byte can make
    // decodeRequest refuse it.
    EXPECT_FALSE(KorvalithSigningXPC::decodeRequest(payloadOf(frameOf(Reply{}))));
    EXPECT_FALSE(KorvalithSigningXPC::decodeReply(payloadOf(frameOf(Request{"a", "b", "c"}))));
}

// Payloads that must be refused; the decoder also runs them under the fuzzer.
struct MalformedCase {
    const char* name;
    Bytes payload;
    // Picks the decoder: decodeReply when true, decodeRequest otherwise.
    bool isReply;
};

// Lets gtest print the case by its name instead of dumping the byte vector.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedPayload : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPayload, IsRefused) {
    const MalformedCase& c = GetParam();
    if (c.isReply)
        EXPECT_FALSE(KorvalithSigningXPC::decodeReply(c.payload));
    else
        EXPECT_FALSE(KorvalithSigningXPC::decodeRequest(c.payload));
}

// Valid payloads that serve as the base for the trailing-byte cases and for the truncation test.
const Bytes goodRequest = payloadOf(frameOf(Request{"c", "AA==", "1.3.14.3.2.26"}));
const Bytes goodReply = payloadOf(frameOf(Reply{"AA==", std::nullopt, false}));

// Each case breaks one thing. LengthOverTheTextLimit supplies every byte its length claims, so
// only the text limit can refuse it. LengthPastTheEnd claims 10 bytes but carries 2, and
// HugeLength claims 0xFFFFFFFF bytes with nothing after it. The reply cases set byte three to
// signature presence, byte four to error presence, and the last byte to the cancelled flag, each
// of which may only be 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    Corpus, MalformedPayload,
    ::testing::Values(
        MalformedCase{"Empty", {}, false},
        MalformedCase{"VersionOnly", {1}, false},
        MalformedCase{"FutureVersion", Bytes{2, 1} + text("c") + text("AA==") + text("1"), false},
        MalformedCase{"VersionZero", Bytes{0, 1} + text("c") + text("AA==") + text("1"), false},
        MalformedCase{"UnknownKind", Bytes{1, 3} + text("c") + text("AA==") + text("1"), false},
        MalformedCase{"MissingField", Bytes{1, 1} + text("c") + text("AA=="), false},
        MalformedCase{"TrailingByte", goodRequest + Bytes{0}, false},
        MalformedCase{"LengthPastTheEnd", Bytes{1, 1} + u32(10) + Bytes{'a', 'b'}, false},
        MalformedCase{"LengthOverTheTextLimit",
                      Bytes{1, 1} + u32(KorvalithSigningXPC::maximumTextLength + 1) +
                          Bytes(KorvalithSigningXPC::maximumTextLength + 1, 'a') + text("b") + text("c"),
                      false},
        MalformedCase{"HugeLength", Bytes{1, 1} + u32(0xFFFFFFFF), false},
        MalformedCase{"OverlongUtf8", Bytes{1, 1} + text("\xC0\xAF") + text("AA==") + text("1"), false},
        MalformedCase{"SurrogateUtf8", Bytes{1, 1} + text("\xED\xA0\x80") + text("AA==") + text("1"), false},
        MalformedCase{"TruncatedUtf8", Bytes{1, 1} + text("c") + text("AA==") + text("\xE2\x82"), false},
        MalformedCase{"AboveUnicode", Bytes{1, 1} + text("\xF4\x90\x80\x80") + text("AA==") + text("1"), false},
        MalformedCase{"ReplyPresenceTwo", Bytes{1, 2, 2} + text("AA==") + Bytes{0, 0}, true},
        MalformedCase{"ReplyCancelledTwo", Bytes{1, 2, 0, 0, 2}, true},
        MalformedCase{"ReplyMissingFlag", Bytes{1, 2, 0, 0}, true},
        MalformedCase{"ReplyTrailingByte", goodReply + Bytes{0}, true},
        MalformedCase{"ReplyBadUtf8Error", Bytes{1, 2, 0, 1} + text("\xFF") + Bytes{0}, true},
        MalformedCase{"ReplyTruncatedSignature", Bytes{1, 2, 1} + u32(8) + Bytes{'A', 'A'}, true}));

// Every strict prefix must be refused, from length zero up to one byte short, so no partial field
// is ever read as complete.
TEST(SigningXPCCodec, EveryTruncationOfAValidPayloadIsRefused) {
    for (std::size_t length = 0; length < goodRequest.size(); ++length)
        EXPECT_FALSE(KorvalithSigningXPC::decodeRequest(std::span(goodRequest).first(length))) << length;
    for (std::size_t length = 0; length < goodReply.size(); ++length)
        EXPECT_FALSE(KorvalithSigningXPC::decodeReply(std::span(goodReply).first(length))) << length;
}

// Exactly maximumTextLength bytes in every field is accepted. One byte more is refused, both in a
// request field and in a reply's signature.
TEST(SigningXPCCodec, RequestsOverTheTextLimitAreNotEncoded) {
    const std::string atLimit(KorvalithSigningXPC::maximumTextLength, 'a');
    EXPECT_TRUE(KorvalithSigningXPC::encode(Request{atLimit, atLimit, atLimit}));
    EXPECT_FALSE(KorvalithSigningXPC::encode(Request{atLimit + "a", "", ""}));
    EXPECT_FALSE(KorvalithSigningXPC::encode(Reply{atLimit + "a", std::nullopt, false}));
}

TEST(SigningXPCCodec, AnOverlongErrorMessageIsCutOnACharacterBoundaryAndStillArrives) {
    // "ă" is two bytes; the limit falls in the middle of one.
    std::string message(KorvalithSigningXPC::maximumTextLength - 1, 'a');
    message += "ăăă";
    const auto frame = KorvalithSigningXPC::encode(Reply{std::nullopt, message, true});
    ASSERT_TRUE(frame);
    const auto decoded = KorvalithSigningXPC::decodeReply(payloadOf(*frame));
    ASSERT_TRUE(decoded);
    // The message is maximumTextLength + 5 bytes. Byte maximumTextLength - 1 is the first half of
    // an "ă", so the cut keeps only the maximumTextLength - 1 leading 'a's.
    EXPECT_EQ(*decoded->errorMessage, std::string(KorvalithSigningXPC::maximumTextLength - 1, 'a'));
    EXPECT_TRUE(decoded->cancelled);
}

// Every cut point from 0 to the full stream length is tried, including cuts inside a header,
// between the frames, and at either end.
TEST(SigningXPCFrameReader, ReassemblesFramesFromAnySplit) {
    const Bytes first = frameOf(Request{"unu", "AA==", "1.3.14.3.2.26"});
    const Bytes second = frameOf(Request{"doi", "AAA=", "2.16.840.1.101.3.4.2.3"});
    const Bytes stream = first + second;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        KorvalithSigningXPC::FrameReader reader;
        std::vector<Bytes> payloads;
        // Draining after each append checks that a partial frame yields nothing and is kept, not
        // dropped.
        reader.append(std::span(stream).first(cut));
        while (auto payload = reader.next()) payloads.push_back(*payload);
        reader.append(std::span(stream).subspan(cut));
        while (auto payload = reader.next()) payloads.push_back(*payload);
        ASSERT_EQ(payloads.size(), 2u) << cut;
        EXPECT_EQ(payloads[0], payloadOf(first));
        EXPECT_EQ(payloads[1], payloadOf(second));
        // Once both frames are taken, no bytes are left buffered.
        EXPECT_EQ(reader.pending(), 0u);
        EXPECT_FALSE(reader.failed());
    }
}

TEST(SigningXPCFrameReader, AnEmptyOrOversizeFrameFailsTheStreamForGood) {
    // Zero, one past the payload limit, and the largest u32 are each refused from the header
    // alone, before any payload bytes arrive.
    for (std::uint32_t length : {0u, std::uint32_t(KorvalithSigningXPC::maximumPayloadLength + 1), 0xFFFFFFFFu}) {
        KorvalithSigningXPC::FrameReader reader;
        reader.append(u32(length));
        EXPECT_FALSE(reader.next());
        EXPECT_TRUE(reader.failed()) << length;
        // A well-formed frame appended after the failure is still ignored.
        reader.append(frameOf(Request{"a", "b", "c"}));
        EXPECT_FALSE(reader.next()) << "a failed stream yields nothing more";
    }
    KorvalithSigningXPC::FrameReader atLimit;
    // A header of exactly maximumPayloadLength is accepted and waits for its bytes, which sets the
    // inclusive bound.
    atLimit.append(u32(std::uint32_t(KorvalithSigningXPC::maximumPayloadLength)));
    EXPECT_FALSE(atLimit.next());
    EXPECT_FALSE(atLimit.failed()) << "the largest allowed frame is only incomplete";
}

TEST(SharedBase64, EncodesTheRfcVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    // Each vector is checked both ways, so encode's padding must match what decodeStrict demands.
    for (const auto& [plain, encoded] : vectors) {
        const Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(base64::encode(bytes), encoded);
        EXPECT_EQ(base64::decodeStrict(encoded), bytes) << encoded;
    }
}

// Refused are missing or partial padding, whitespace anywhere, padding in the middle or at the
// start, too much padding, and '-', '_' or '!' in place of standard alphabet characters.
TEST(SharedBase64, StrictDecodingRefusesWhatLenientDecodersAccept) {
    for (const char* text : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9v Yg==", "Zg==Zg==", "=Zg=", "Z===", "====",
                             "Zm9-", "Zm9_", "Zm9v!A=="})
        EXPECT_FALSE(base64::decodeStrict(text)) << text;
}
