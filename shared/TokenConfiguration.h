#pragma once

#include "shared/SharedPaths.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// The token the agent publishes and the token module serves: per certificate
// (a "container"), everything the module needs so that it parses no
// certificate itself. The agent writes it atomically with fileMode; the
// module reads it afresh for every session. No file means no token; a file
// with no containers is a token with no objects.
//
// File format (big-endian):
//   magic "KVTOKEN\n", u16 formatVersion, text instanceID, u32 container count,
//   per container: text objectID, field certificateDER, field modulus,
//   field publicExponent, field subject, field issuer, field serialNumber,
//   u8 canSign (0 or 1); nothing after the last container.
// text/field: u32 length, then the bytes (texts are UTF-8).
struct TokenConfiguration {
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::string_view driverIdentifier = "ro.mirovance.korvalith.tokenextension";
    static constexpr std::string_view defaultInstanceID = "korvalith";
    static constexpr std::uint16_t formatVersion = 1;
    static constexpr mode_t fileMode = 0600;

    // Limits the reader enforces and the writer refuses to break.
    static constexpr std::size_t maximumFileSize = 1024 * 1024;
    static constexpr std::size_t maximumContainers = 64;
    static constexpr std::size_t maximumTextLength = 1024;
    static constexpr std::size_t maximumCertificateLength = 64 * 1024;
    static constexpr std::size_t maximumNameLength = 16 * 1024;  // subject, issuer
    static constexpr std::size_t maximumSerialLength = 128;
    static constexpr std::size_t minimumModulusLength = 64;     // 512 bits
    static constexpr std::size_t maximumModulusLength = 2048;   // 16384 bits
    static constexpr std::size_t maximumExponentLength = 16;

    struct Container {
        // The object identifier and label of the token's objects: the
        // certificate file's name without extension. Unique in a token.
        std::string objectID;
        Bytes certificateDER;
        // RSA public key, unsigned big-endian without leading zero bytes.
        Bytes modulus;
        Bytes publicExponent;
        // DER encodings from the certificate: subject and issuer names, and the
        // serial number as a whole INTEGER.
        Bytes subject;
        Bytes issuer;
        Bytes serialNumber;
        bool canSign = true;

        bool operator==(const Container&) const = default;
    };

    std::string instanceID{defaultInstanceID};
    std::vector<Container> containers;

    bool operator==(const TokenConfiguration&) const = default;

    // nullopt (and why, in `error`) when the configuration breaks a rule the
    // reader enforces, so nothing unreadable is ever written.
    std::optional<Bytes> serialize(std::string* error = nullptr) const;
    static std::optional<TokenConfiguration> parse(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

    // Reads at most maximumFileSize bytes of a regular file. nullopt for a
    // missing, unreadable, over-long or malformed file, or one that grew while
    // it was read. `opened`, when given, receives the file's status as it was
    // when opened (all zero when it could not be opened).
    static std::optional<TokenConfiguration> readFile(const std::string& path, std::string* error = nullptr,
                                                      struct stat* opened = nullptr);

    // Where the agent keeps the token: "korvalith.token" in the agent's
    // folder "Korvalith" of the user's data folder.
    static std::string filePath(const sharedpaths::Environment& environment);
};
