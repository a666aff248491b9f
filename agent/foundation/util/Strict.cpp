/*
 * Stricter base64 and UTF-8 decoders layered over Qt. Each function first checks the characters
 * and the length itself, then lets Qt decode with decoding errors made fatal, and answers nullopt
 * when either step objects. The lenient base64 form filters its input and reuses the strict one.
 */
#include "agent/foundation/util/Strict.h"

#include <QStringDecoder>

namespace strict {
namespace {

// The letters and digits are shared; only the last two characters differ between the URL-safe
// alphabet ('-', '_') and the standard one ('+', '/'). '=' is never accepted here.
bool isAlphabetChar(char c, bool url) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// Qt's decoder reports problems through decodingStatus only when AbortOnBase64DecodingErrors is
// set; any status but Ok becomes nullopt.
std::optional<QByteArray> decodeChecked(QByteArrayView text, QByteArray::Base64Options options) {
    auto result = QByteArray::fromBase64Encoding(text.toByteArray(),
                                                 options | QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
    return std::move(result.decoded);
}

}  // namespace

std::optional<QByteArray> decodeBase64(QByteArrayView text) {
    // Only the last one or two characters count as padding, so an '=' anywhere earlier fails the
    // alphabet loop. Example: with "QQ==", padding is 2 and the body is 2 letters, which pass, and
    // decoding gives one byte.
    if (text.size() % 4 != 0) return std::nullopt;
    qsizetype padding = 0;
    if (text.endsWith("==")) padding = 2;
    else if (text.endsWith('=')) padding = 1;
    const qsizetype body = text.size() - padding;
    for (qsizetype i = 0; i < body; ++i)
        if (!isAlphabetChar(text[i], false)) return std::nullopt;
    return decodeChecked(text, QByteArray::Base64Encoding);
}

// The filtered text is still checked strictly, so dropping characters cannot mend a length that is
// not a multiple of 4.
std::optional<QByteArray> decodeBase64IgnoringForeign(QByteArrayView text) {
    QByteArray kept;
    kept.reserve(text.size());
    for (char c : text)
        if (isAlphabetChar(c, false) || c == '=') kept.append(c);
    return decodeBase64(kept);
}

// Unpadded lengths of 4n+2 and 4n+3 carry one and two trailing bytes; 4n+1 cannot come from any
// byte count. The alphabet loop refuses '='.
std::optional<QByteArray> decodeBase64Url(QByteArrayView text) {
    if (text.size() % 4 == 1) return std::nullopt;
    for (char c : text)
        if (!isAlphabetChar(c, true)) return std::nullopt;
    return decodeChecked(text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray encodeBase64Url(QByteArrayView bytes) {
    return bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The stateless decoder counts a sequence cut off at the end as an error, rather than holding it
// back for more input.
std::optional<QString> decodeUtf8(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace strict
