/*
 * Finds, reads and caches the program's JSON information dictionary. load() tries the override
 * path, the path named by the environment and the installed copy, in that order. The first file
 * that exists decides the result: when it cannot be read or parsed, the compiled-in resource
 * supplies the values and the problem is kept. The result is cached behind one mutex until
 * setInfoPathOverride() clears it, and both info() and problem() read that cache.
 */
#include "platform/bundle/BundleInfo.h"

#include "platform/files/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::bundle {
namespace {

// Far more than a dictionary of a few keys takes.
constexpr qint64 largestInfoFile = 1024 * 1024;

struct Loaded {
    QJsonObject values;
    std::optional<Problem> problem;
};

QMutex mutex;
std::optional<Loaded> cached;
QString overridePath;

// lstat, not stat: a dangling symbolic link still counts as there, so it is reported as a problem
// instead of being skipped.
bool isThere(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Why a file that is there gives no bytes.
QString unreadable(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    // The causes are checked in turn: a stat error, then the file type, then the size, then read
    // permission. The last line covers a file that passes all of these but still gave no bytes.
    if (::stat(encoded.constData(), &info) != 0) return systemError(errno);
    if (!S_ISREG(info.st_mode)) return QStringLiteral("not a regular file");
    if (info.st_size > largestInfoFile) return QStringLiteral("larger than %1 bytes").arg(largestInfoFile);
    if (::access(encoded.constData(), R_OK) != 0) return systemError(errno);
    return QStringLiteral("it cannot be read");
}

// Line and column (both from 1, the column in characters) of a byte offset.
QString place(const QByteArray& text, qsizetype offset) {
    const QByteArray before = text.left(offset);
    const qsizetype lineStart = before.lastIndexOf('\n') + 1;
    return QStringLiteral("line %1, column %2")
        .arg(before.count('\n') + 1)
        .arg(QString::fromUtf8(before.mid(lineStart)).size() + 1);
}

std::optional<Loaded> read(const QString& path) {
    // nullopt means the file is absent and load() moves on to the next candidate; any Loaded, even
    // one with a problem, ends the search.
    if (!isThere(path)) return std::nullopt;
    const std::optional<QByteArray> bytes = files::readRegularFile(path, largestInfoFile);
    if (!bytes) return Loaded{{}, Problem{path, unreadable(path)}};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return Loaded{{}, Problem{path, place(*bytes, error.offset) + QStringLiteral(": ") + error.errorString()}};
    if (!document.isObject()) return Loaded{{}, Problem{path, QStringLiteral("not a JSON object")}};
    return Loaded{document.object(), std::nullopt};
}

QJsonObject compiledIn() {
    QFile file(QStringLiteral(":/korvalith/Info.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // A resource that cannot be opened or cannot be parsed gives an empty object.
    return QJsonDocument::fromJson(file.readAll()).object();
}

Loaded load() {
    QStringList candidates;
    // The override comes first, so a test reads its own file even when the environment variable is
    // set.
    if (!overridePath.isEmpty()) candidates << overridePath;
    const QString fromEnvironment = qEnvironmentVariable("KORVALITH_INFO_JSON");
    if (!fromEnvironment.isEmpty()) candidates << fromEnvironment;
    candidates << installPrefix() + QStringLiteral("/share/korvalith/Info.json");
    for (const QString& path : candidates) {
        if (std::optional<Loaded> loaded = read(path)) {
            // The versions stay the program's own; the problem tells the rest.
            if (loaded->problem) loaded->values = compiledIn();
            return *loaded;
        }
    }
    // None of the candidates exists, so the compiled-in values are used and there is no problem.
    return Loaded{compiledIn(), std::nullopt};
}

const Loaded& loaded() {
    // This is called only with the mutex held, from info() and problem(), so the cache is filled
    // at most once until it is cleared.
    if (!cached) cached = load();
    return *cached;
}

}  // namespace

QJsonObject info() {
    QMutexLocker lock(&mutex);
    return loaded().values;
}

// info() takes the lock, so string() needs no lock of its own; a missing key, or a value that is a
// number, gives an empty string.
QString string(const QString& key) {
    const QJsonValue value = info().value(key);
    return value.isString() ? value.toString() : QString();
}

std::optional<Problem> problem() {
    QMutexLocker lock(&mutex);
    return loaded().problem;
}

void setInfoPathOverride(const QString& path) {
    QMutexLocker lock(&mutex);
    overridePath = path;
    // Clearing the cache makes the next call to info() or problem() run the whole search again.
    cached.reset();
}

QString executablePath() {
    // /proc/self/exe is a link to the running executable; canonicalFilePath() resolves it and
    // returns an empty string when it cannot.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString installPrefix() {
    // The prefix is the executable's folder less its last part: for /opt/x/bin/prog the folder is
    // /opt/x/bin and the prefix is /opt/x.
    const QString exe = executablePath();
    if (exe.isEmpty()) return {};
    // <prefix>/bin/Korvalith -> <prefix>
    return QFileInfo(exe).dir().absolutePath().section(QLatin1Char('/'), 0, -2);
}

}  // namespace platform::bundle
