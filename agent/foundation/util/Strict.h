#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// Decoders that refuse what Qt's own quietly accept.
namespace strict {

// Standard alphabet with "=" padding to a multiple of 4. Refuses missing or
// misplaced padding, white space and any foreign character.
std::optional<QByteArray> decodeBase64(QByteArrayView text);
// The lenient form: every character outside the standard alphabet and "=" is
// dropped first (line breaks, blanks, stray marks); what remains must then be
// strict base64 as above.
std::optional<QByteArray> decodeBase64IgnoringForeign(QByteArrayView text);
// URL-safe alphabet without padding (JWT segments, PKCE). Refuses "=", the
// standard "+" and "/", and a length that no byte count gives.
std::optional<QByteArray> decodeBase64Url(QByteArrayView text);
QByteArray encodeBase64Url(QByteArrayView bytes);

// UTF-8 to QString; nullopt on any invalid or truncated sequence.
std::optional<QString> decodeUtf8(QByteArrayView bytes);

}  // namespace strict
