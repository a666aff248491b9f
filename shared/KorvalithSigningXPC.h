#pragma once

#include "shared/SharedPaths.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The protocol between the token module and the agent: one operation, asking
// the agent to sign one digest. It runs over a Unix stream socket named after
// the service, one connection per signature:
//   - the module sends one request frame and keeps its side open while it
//     waits (closing it is how it gives up; it never half-closes);
//   - the agent answers with one reply frame.
// The peer's pid is not part of the request: the agent takes it from the
// socket (SO_PEERCRED), which the sender cannot forge.
//
// Frame:   u32 payload length (big-endian, 1..maximumPayloadLength), payload.
// Payload: u8 version, u8 kind (1 request, 2 reply), then the fields:
//   request: text container, text hashBase64, text hashOID
//   reply:   optional text signatureBase64, optional text errorMessage, u8 cancelled (0 or 1)
// text:          u32 length (at most maximumTextLength), UTF-8 bytes
// optional text: u8 0 (none) | u8 1, text   -- "no text" stays apart from ""
class KorvalithSigningXPC {
public:
    static constexpr std::string_view serviceName = "ro.mirovance.korvalith.helper.xpc";
    static constexpr std::uint8_t version = 1;
    static constexpr std::size_t headerLength = 4;
    static constexpr std::size_t maximumTextLength = 16 * 1024;
    // Three texts at their limit still fit.
    static constexpr std::size_t maximumPayloadLength = 64 * 1024;

    // signWithContainer:hashBase64:hashOID:
    struct SignRequest {
        std::string container;   // the key's object identifier
        std::string hashBase64;  // the digest, standard base64
        std::string hashOID;     // dotted digest algorithm OID
        bool operator==(const SignRequest&) const = default;
    };

    struct SignReply {
        std::optional<std::string> signatureBase64;
        std::optional<std::string> errorMessage;
        bool cancelled = false;
        bool operator==(const SignReply&) const = default;
    };

    // Whole frames, header included. A request text over maximumTextLength
    // gives nullopt; so does a reply signature. An over-long error message is
    // cut at a character boundary instead: the error still reaches the peer.
    static std::optional<std::vector<std::uint8_t>> encode(const SignRequest& request);
    static std::optional<std::vector<std::uint8_t>> encode(const SignReply& reply);

    // One frame's payload (without the header). nullopt for anything but
    // exactly one well-formed message of the wanted kind and this version.
    static std::optional<SignRequest> decodeRequest(std::span<const std::uint8_t> payload);
    static std::optional<SignReply> decodeReply(std::span<const std::uint8_t> payload);

    // The socket: the service name in the user's temporary folder. Empty
    // when that folder is refused (sharedpaths::temporary), with the reason
    // in `refusal` when given: never a name at the file system's root.
    static std::string socketPath(const sharedpaths::Environment& environment, std::string* refusal = nullptr);

    // Cuts a byte stream into payloads. Once a header announces an empty or
    // over-long payload the reader stays failed: the stream cannot be resynced.
    class FrameReader {
    public:
        void append(std::span<const std::uint8_t> bytes);
        // The next complete payload, if one has arrived.
        std::optional<std::vector<std::uint8_t>> next();
        bool failed() const { return failed_; }
        // Bytes received that do not yet form a whole frame.
        std::size_t pending() const { return buffer_.size() - offset_; }

    private:
        std::vector<std::uint8_t> buffer_;
        std::size_t offset_ = 0;
        bool failed_ = false;
    };
};
