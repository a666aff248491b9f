/*
 * Writes a TokenConfiguration in the file format and reads it back under the same limits, and
 * loads it from a file. serialize runs every check before writing a byte: the instance identifier,
 * the container count, each container and the uniqueness of object identifiers. parse walks the
 * bytes in order with a Reader, copies each container out and runs the same validContainer and
 * duplicate check on it, then refuses trailing bytes. readFile opens the path without blocking,
 * accepts only a regular file within maximumFileSize, reads one byte more than fstat reported to
 * catch a growing file, and passes the bytes to parse. Both directions report through fail(),
 * which fills the optional error string.
 */
#include "shared/TokenConfiguration.h"

#include "shared/ByteCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first eight bytes of every file, compared byte by byte in parse.
constexpr std::string_view magic = "KVTOKEN\n";

// Returning false lets a caller write "return fail(...)". The reason is kept only when the caller
// passed a string.
bool fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// The same rules for writing and reading.
bool validContainer(const TokenConfiguration::Container& c, std::string* error) {
    using T = TokenConfiguration;
    // An object identifier must be 1 to 1024 bytes of valid UTF-8.
    if (c.objectID.empty() || c.objectID.size() > T::maximumTextLength || !bytecodec::isValidUtf8(c.objectID))
        return fail(error, "bad object identifier");
    if (c.certificateDER.empty() || c.certificateDER.size() > T::maximumCertificateLength)
        return fail(error, "bad certificate for " + c.objectID);
    // A modulus of 64 to 2048 bytes with a nonzero first byte: a 256-byte modulus of a 2048-bit
    // key passes, while one that starts with 0x00 is refused, which keeps the header's "no leading
    // zero bytes" rule.
    if (c.modulus.size() < T::minimumModulusLength || c.modulus.size() > T::maximumModulusLength ||
        c.modulus.front() == 0)
        return fail(error, "bad modulus for " + c.objectID);
    if (c.publicExponent.empty() || c.publicExponent.size() > T::maximumExponentLength ||
        c.publicExponent.front() == 0)
        return fail(error, "bad public exponent for " + c.objectID);
    // Subject and issuer may be empty; only their length is bounded.
    if (c.subject.size() > T::maximumNameLength || c.issuer.size() > T::maximumNameLength)
        return fail(error, "bad subject or issuer for " + c.objectID);
    if (c.serialNumber.empty() || c.serialNumber.size() > T::maximumSerialLength)
        return fail(error, "bad serial number for " + c.objectID);
    return true;
}

bool validInstance(const std::string& instanceID, std::string* error) {
    if (instanceID.empty() || instanceID.size() > TokenConfiguration::maximumTextLength ||
        !bytecodec::isValidUtf8(instanceID))
        return fail(error, "bad instance identifier");
    return true;
}

}  // namespace

std::optional<TokenConfiguration::Bytes> TokenConfiguration::serialize(std::string* error) const {
    if (!validInstance(instanceID, error)) return std::nullopt;
    if (containers.size() > maximumContainers) {
        fail(error, "too many containers");
        return std::nullopt;
    }
    // The views point into this object's objectIDs, which do not change while the set is in use.
    std::set<std::string_view> seen;
    for (const Container& c : containers) {
        if (!validContainer(c, error)) return std::nullopt;
        if (!seen.insert(c.objectID).second) {
            fail(error, "duplicate object identifier " + c.objectID);
            return std::nullopt;
        }
    }
    bytecodec::Writer out;
    out.raw(magic);
    out.u16(formatVersion);
    out.field(instanceID);
    // The count is at most 64 here, so the cast cannot truncate.
    out.u32(std::uint32_t(containers.size()));
    for (const Container& c : containers) {
        out.field(c.objectID);
        out.field(c.certificateDER);
        out.field(c.modulus);
        out.field(c.publicExponent);
        out.field(c.subject);
        out.field(c.issuer);
        out.field(c.serialNumber);
        out.u8(c.canSign ? 1 : 0);
    }
    // The per-field limits do not bound the total: 64 containers with 64 KiB certificates alone
    // make 4 MiB, so the whole output is checked against maximumFileSize.
    if (out.size() > maximumFileSize) {
        fail(error, "configuration too large");
        return std::nullopt;
    }
    return out.take();
}

std::optional<TokenConfiguration> TokenConfiguration::parse(std::span<const std::uint8_t> bytes, std::string* error) {
    auto refuse = [&](std::string why) -> std::optional<TokenConfiguration> {
        fail(error, std::move(why));
        return std::nullopt;
    };
    // Size is checked before any byte is read, matching the bound serialize keeps.
    if (bytes.size() > maximumFileSize) return refuse("file too large");
    bytecodec::Reader in(bytes);
    auto head = in.raw(magic.size());
    // head is exactly magic.size() bytes, so std::equal compares all eight.
    if (!head || !std::equal(head->begin(), head->end(), magic.begin())) return refuse("not a token configuration");
    auto version = in.u16();
    if (!version || *version != formatVersion) return refuse("unsupported version");
    TokenConfiguration configuration;
    auto instance = in.text(maximumTextLength);
    // text() already checks length and UTF-8; validInstance adds that the identifier is not empty.
    // The reason refuse stores replaces the one validInstance wrote.
    if (!instance || !validInstance(*instance, error)) return refuse("bad instance identifier");
    configuration.instanceID = std::move(*instance);
    auto count = in.u32();
    // The count is bounded before the loop, so at most 64 containers are read.
    if (!count || *count > maximumContainers) return refuse("bad container count");
    // Owned strings, since each container's objectID is moved away after insertion.
    std::set<std::string> seen;
    for (std::uint32_t i = 0; i < *count; ++i) {
        Container c;
        auto id = in.text(maximumTextLength);
        auto certificate = in.field(maximumCertificateLength);
        auto modulus = in.field(maximumModulusLength);
        auto exponent = in.field(maximumExponentLength);
        auto subject = in.field(maximumNameLength);
        auto issuer = in.field(maximumNameLength);
        auto serial = in.field(maximumSerialLength);
        auto canSign = in.u8();
        // All eight values are read first; any missing value, or a canSign byte other than 0 or 1,
        // rejects the file.
        if (!id || !certificate || !modulus || !exponent || !subject || !issuer || !serial || !canSign ||
            *canSign > 1)
            return refuse("truncated or malformed container");
        c.objectID = std::move(*id);
        c.certificateDER.assign(certificate->begin(), certificate->end());
        c.modulus.assign(modulus->begin(), modulus->end());
        c.publicExponent.assign(exponent->begin(), exponent->end());
        c.subject.assign(subject->begin(), subject->end());
        c.issuer.assign(issuer->begin(), issuer->end());
        c.serialNumber.assign(serial->begin(), serial->end());
        c.canSign = *canSign == 1;
        std::string why;
        // The same rules as serialize, so a parsed container also meets everything the writer
        // requires.
        if (!validContainer(c, &why)) return refuse(why);
        if (!seen.insert(c.objectID).second) return refuse("duplicate object identifier " + c.objectID);
        configuration.containers.push_back(std::move(c));
    }
    // Bytes after the last container are refused.
    if (!in.atEnd()) return refuse("trailing bytes");
    return configuration;
}

std::optional<TokenConfiguration> TokenConfiguration::readFile(const std::string& path, std::string* error,
                                                              struct stat* opened) {
    // Cleared first, so the caller sees all zeros when open fails.
    if (opened) *opened = {};
    // O_NONBLOCK keeps open from waiting on something like a FIFO placed at the path, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The later fstat refuses anything that is
    // not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fail(error, std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    struct stat info {};
    Bytes bytes;
    // fstat on the open descriptor checks the same file that is then read.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::size_t(info.st_size) <= maximumFileSize;
    if (ok) {
        if (opened) *opened = info;
        // One byte more than the file had, to notice a file that grew meanwhile.
        bytes.resize(std::size_t(info.st_size) + 1);
        std::size_t used = 0;
        while (used < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
            // A read interrupted by a signal is retried.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) break;
            used += std::size_t(got);
        }
        // Success needs end of file before the buffer is full. A file that shrank gives fewer
        // bytes, which parse then judges.
        ok = ok && used < bytes.size();
        bytes.resize(used);
    }
    ::close(fd);
    if (!ok) {
        fail(error, "not a readable regular file of at most the allowed size");
        return std::nullopt;
    }
    return parse(bytes, error);
}

std::string TokenConfiguration::filePath(const sharedpaths::Environment& environment) {
    // With XDG_DATA_HOME unset and HOME=/home/u, this gives
    // /home/u/.local/share/Korvalith/korvalith.token.
    return sharedpaths::applicationSupport(environment) + "/Korvalith/" + std::string(defaultInstanceID) + ".token";
}
