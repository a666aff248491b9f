/*
 * Reads one key from an os-release style file. value() splits the file into lines, skips comment
 * lines and lines with no key before '=', and passes each matching value through unquote(). The
 * last match is kept.
 */
#include "platform/osrelease/OsRelease.h"

#include <QFile>

namespace platform::osrelease {
namespace {

// Shell-style quoting as the format allows it: '…' literally, "…" with
// backslash escapes of $, ", \ and `.
QString unquote(QStringView raw) {
    // Only a value that opens and closes with the same quote is unquoted. For example "a\$b"
    // becomes a$b, 'a\$b' keeps its backslash, and an unbalanced "ab stays exactly as written.
    if (raw.size() >= 2 && raw.front() == raw.back() && (raw.front() == u'"' || raw.front() == u'\'')) {
        const bool doubleQuoted = raw.front() == u'"';
        raw = raw.sliced(1, raw.size() - 2);
        if (!doubleQuoted) return raw.toString();
        QString text;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] == u'\\' && i + 1 < raw.size() && QStringView(u"$\"\\`").contains(raw[i + 1])) ++i;
            text += raw[i];
        }
        return text;
    }
    return raw.toString();
}

}  // namespace

std::optional<QString> value(const QString& key, const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
    std::optional<QString> found;
    for (const QByteArray& bytes : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (line.startsWith(u'#')) continue;
        const qsizetype equals = line.indexOf(u'=');
        // equals <= 0 drops lines with no '=' (-1) and lines with an empty key (0).
        if (equals <= 0 || QStringView(line).first(equals) != key) continue;
        found = unquote(QStringView(line).sliced(equals + 1).trimmed());  // the last assignment counts
    }
    return found;
}

}  // namespace platform::osrelease
