/*
 * Registers one PKCS#11 module library, under moduleName, in each NSS database of the user: the
 * shared ~/.pki/nssdb and every profile listed in the profiles.ini of the known profile roots, as
 * databasesOf() finds them. All changes go through NSS's own command-line tools run by
 * CommandRunner: modutil lists, adds and deletes the module, and certutil creates the shared
 * database when it is missing. A database with a non-regular file, a held profile lock or no write
 * access is skipped before any tool touches it. A JSON state file maps each database folder to a
 * stamp of its pkcs11.txt, so a later registration leaves alone the folders whose module list has
 * not changed since.
 */
#include "platform/nss/TokenDatabases.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/RegularFile.h"
#include "platform/paths/Paths.h"
#include "platform/process/CommandRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::nss {
namespace {

using namespace std::chrono_literals;
using Result = Outcome::Result;
using Reason = Outcome::Reason;
using Kind = Outcome::Reason::Kind;

// NSS loads every module a database lists, third-party drivers included.
constexpr auto toolTimeout = 60s;

// Firefox and Thunderbird, in their usual folders and in those older Debian
// releases used (Icedove, and Thunderbird before it was renamed). Firefox
// starts a new user below the XDG configuration folder instead, and keeps
// ~/.mozilla/firefox only where that already exists; Thunderbird stays in
// its home folder.
const char* const profileRootsInHome[] = {".mozilla/firefox", ".thunderbird", ".icedove", ".mozilla-thunderbird"};
// Roots below the XDG configuration folder, which create() takes as configHome or derives as
// home/.config.
const char* const profileRootsInConfig[] = {"mozilla/firefox"};

QString file(const QString& directory, const char* name) { return directory + QLatin1Char('/') + QLatin1String(name); }

bool exists(const QString& path) { return QFileInfo::exists(path); }

// A running Firefox or Thunderbird holds a POSIX lock on its profile's
// .parentlock for as long as it runs. Opened without blocking: a FIFO there
// (oddFile() turns such a database away first) would hold the caller.
bool inUse(const QString& directory) {
    const int fd = ::open(QFile::encodeName(file(directory, ".parentlock")).constData(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A missing .parentlock, or one that cannot be opened, counts as a profile not in use.
    if (fd < 0) return false;
    struct stat info {};
    // F_GETLK with F_WRLCK asks whether another process holds a lock that would conflict with a
    // write lock; fcntl sets l_type to F_UNLCK when none would, and a lock of this process itself
    // is not reported.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fcntl(fd, F_GETLK, &lock) == 0 &&
                      lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// The files NSS's tools and the applications open in a database folder. Any
// of them that is there but is no regular file (a FIFO, a socket, a device)
// would hold whoever opens it, NSS's tools included.
const char* const databaseFiles[] = {".parentlock", "cert9.db", "key4.db", "pkcs11.txt"};

// stat follows symbolic links, so a link to a regular file passes; missing files are fine. The
// first non-regular file names itself, e.g. a FIFO at key4.db gives Reason{oddFile, "key4.db"}.
std::optional<Reason> oddFile(const QString& directory) {
    for (const char* name : databaseFiles) {
        struct stat info {};
        if (::stat(QFile::encodeName(file(directory, name)).constData(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode)) return Reason{Kind::oddFile, QString::fromLatin1(name)};
    }
    return std::nullopt;
}

// Read-only by its permissions or its file system. The owner's write bit
// counts even for root, who could write anyway: the owner meant it.
bool readOnly(const QString& directory) {
    // The folder and each database file that exists are checked, and one unwritable is enough. A
    // file of mode 0444 counts as read-only even for root, for whom access() would succeed; a
    // read-only mount fails access() even with the bits set.
    for (const QString& path : {directory, file(directory, "cert9.db"), file(directory, "key4.db"),
                                file(directory, "pkcs11.txt")}) {
        struct stat info {};
        const QByteArray encoded = QFile::encodeName(path);
        if (::stat(encoded.constData(), &info) != 0) continue;
        if (!(info.st_mode & S_IWUSR) || ::access(encoded.constData(), W_OK) != 0) return true;
    }
    return false;
}

// What NSS's module list looked like after our last look, for this library.
QString stampOf(const QString& directory, const QString& modulePath) {
    struct stat info {};
    // Without pkcs11.txt the stamp is empty, which registerIn never treats as a match, so such a
    // folder is always listed again.
    if (::stat(QFile::encodeName(file(directory, "pkcs11.txt")).constData(), &info) != 0) return {};
    // Device and inode reveal a replaced file; size and both times to the nanosecond reveal a
    // rewrite; the module path makes every old stamp differ once the library moves.
    return QStringLiteral("%1|%2|%3|%4|%5.%6|%7.%8")
        .arg(modulePath)
        .arg(quint64(info.st_dev))
        .arg(quint64(info.st_ino))
        .arg(qint64(info.st_size))
        .arg(qint64(info.st_mtim.tv_sec))
        .arg(qint64(info.st_mtim.tv_nsec))
        .arg(qint64(info.st_ctim.tv_sec))
        .arg(qint64(info.st_ctim.tv_nsec));
}

// Returns the first line that is not blank after trimming, or an empty string when every line is
// blank.
QString firstLine(const QByteArray& text) {
    for (const QByteArray& line : text.split('\n')) {
        const QString trimmed = QString::fromUtf8(line).trimmed();
        if (!trimmed.isEmpty()) return trimmed;
    }
    return {};
}

// Reads the stamps once per registerModule() call, updates them in memory database by database,
// and writes them back once at the end.
class NssToolDatabases final : public TokenDatabases {
public:
    NssToolDatabases(QString home, QString configHome, QString stateFile, CommandRunner& runner)
        : home_(std::move(home)),
          configHome_(std::move(configHome)),
          stateFile_(std::move(stateFile)),
          runner_(runner) {}

    using TokenDatabases::registerModule;
    // Each database yields one Outcome, in databasesOf() order; once stop is requested the
    // remaining ones are reported skipped with stopping and no tool runs for them.
    QList<Outcome> registerModule(const QString& modulePath, std::stop_token stop) override {
        QJsonObject stamps = readStamps();
        const QJsonObject before = stamps;
        QList<Outcome> outcomes;
        for (const Database& database : databasesOf(home_, configHome_)) {
            if (stop.stop_requested()) outcomes << Outcome{database.directory, Result::skipped, {Kind::stopping, {}}};
            else outcomes << registerIn(database, modulePath, stamps, stop);
        }
        // Written only when some stamp changed, atomically and readable by the owner alone, after
        // making sure its folder exists.
        if (stamps != before) {
            QDir().mkpath(QFileInfo(stateFile_).absolutePath());
            platform::files::writeAtomically(stateFile_, QJsonDocument(stamps).toJson(QJsonDocument::Compact), 0600);
        }
        return outcomes;
    }

    // Unregistering ignores stop requests and stamps; removing the state file makes the next
    // registration list every database again.
    QList<Outcome> unregisterModule() override {
        QList<Outcome> outcomes;
        for (const Database& database : databasesOf(home_, configHome_))
            outcomes << unregisterFrom(database.directory);
        QFile::remove(stateFile_);
        return outcomes;
    }

private:
    // What modutil -list said: found with the library path it names, missing when it reported the
    // module not found, or failed with the reason.
    struct Listing {
        enum class State { found, missing, failed } state;
        QString library;
        Reason error;
    };

    CommandResult tool(const char* program, const QStringList& arguments) {
        return runner_.run(QString::fromLatin1(program), arguments, toolTimeout);
    }

    // Turns a run that did not succeed into a Reason: how the process ended when it did not
    // finish, else the first non-blank line of stderr then stdout, else the exit code, which can
    // be 0 when list() found no library line in a successful run.
    static Reason failure(const char* program, const CommandResult& run) {
        const QString name = QString::fromLatin1(program);
        switch (run.state) {
        case CommandResult::State::failedToStart:
            return {Kind::toolNotStarted, name};
        case CommandResult::State::timedOut:
            return {Kind::toolTimedOut, name};
        case CommandResult::State::crashed:
            return {Kind::toolCrashed, name};
        case CommandResult::State::stopped:
            return {Kind::stopping, {}};
        case CommandResult::State::finished:
            break;
        }
        // The newline keeps stderr's last line apart from stdout's first.
        const QString said = firstLine(run.standardError + '\n' + run.standardOutput);
        if (said.isEmpty()) return {Kind::toolStatus, QString::number(run.exitCode)};
        return {Kind::toolSaid, said};
    }

    // Only looks: broken off when `stop` is requested.
    Listing list(const QString& directory, std::stop_token stop = {}) {
        const CommandResult run = runner_.runUnlessStopped(
            QStringLiteral("modutil"),
            {QStringLiteral("-dbdir"), QStringLiteral("sql:") + directory, QStringLiteral("-list"), moduleName}, toolTimeout,
            std::move(stop));
        // Listed with an error status too, when its slot has no token (nothing published yet).
        if (run.finished()) {
            // The text after the label is only trimmed, then compared exactly with modulePath by
            // registerIn.
            const QLatin1String label("Library file:");
            for (const QByteArray& line : run.standardOutput.split('\n')) {
                const QString text = QString::fromUtf8(line).trimmed();
                if (text.startsWith(label)) return {Listing::State::found, text.mid(label.size()).trimmed(), {}};
            }
        }
        const QByteArray said = run.standardError + run.standardOutput;
        // The not-found message counts whatever the exit status, but only from a run that
        // finished.
        if (run.finished() && said.contains(QStringLiteral("Module \"%1\" not found").arg(moduleName).toUtf8()))
            return {Listing::State::missing, {}, {}};
        return {Listing::State::failed, {}, failure("modutil", run)};
    }

    std::optional<Reason> add(const QString& directory, const QString& modulePath) {
        const CommandResult run = tool("modutil", {QStringLiteral("-dbdir"), QStringLiteral("sql:") + directory,
                                                   QStringLiteral("-add"), moduleName, QStringLiteral("-libfile"),
                                                   modulePath, QStringLiteral("-force")});
        // Success needs both a finished run and exit status 0; anything else becomes a Reason
        // through failure().
        if (run.finished() && run.exitCode == 0) return std::nullopt;
        return failure("modutil", run);
    }

    std::optional<Reason> remove(const QString& directory) {
        const CommandResult run = tool("modutil", {QStringLiteral("-dbdir"), QStringLiteral("sql:") + directory,
                                                   QStringLiteral("-delete"), moduleName, QStringLiteral("-force")});
        if (run.finished() && run.exitCode == 0) return std::nullopt;
        return failure("modutil", run);
    }

    // The shared database as NSS's own tools make it: no password.
    std::optional<Reason> create(const QString& directory) {
        // mkpath also succeeds for an existing folder; the folder is then limited to its owner
        // before certutil -N creates the database in it.
        if (!QDir().mkpath(directory)) return Reason{Kind::cannotMakeFolder, {}};
        QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const CommandResult run = tool("certutil", {QStringLiteral("-N"), QStringLiteral("-d"),
                                                    QStringLiteral("sql:") + directory, QStringLiteral("--empty-password")});
        if (run.finished() && run.exitCode == 0) return std::nullopt;
        return failure("certutil", run);
    }

    // Why a database must be left alone; nullopt when it may be changed.
    static std::optional<Reason> unusable(const QString& directory) {
        if (auto odd = oddFile(directory)) return odd;
        if (inUse(directory)) return Reason{Kind::inUse, {}};
        if (readOnly(directory)) return Reason{Kind::readOnly, {}};
        return std::nullopt;
    }

    // Creates a missing cert9.db only for the shared database and only when neither an old
    // cert8.db nor an odd file is there. An unusable database is then skipped, a matching stamp
    // answers unchanged without any tool, and otherwise modutil lists the module, deletes one
    // naming another library and adds this one.
    Outcome registerIn(const Database& database, const QString& modulePath, QJsonObject& stamps, std::stop_token stop) {
        const QString& directory = database.directory;
        auto skipped = [&](const Reason& reason) { return Outcome{directory, Result::skipped, reason}; };
        if (!exists(file(directory, "cert9.db"))) {
            // A profile gets its database from its application's first start.
            if (!database.shared) return skipped({Kind::noDatabaseYet, {}});
            if (exists(file(directory, "cert8.db"))) return skipped({Kind::oldFormat, {}});
            if (auto odd = oddFile(directory)) return skipped(*odd);
            if (auto error = create(directory)) return skipped(*error);
        }
        if (auto reason = unusable(directory)) return skipped(*reason);
        const QString known = stampOf(directory, modulePath);
        // Example: if pkcs11.txt is untouched since the last run for the same modulePath, the
        // stamps match and no tool runs; any rewrite by an application changes size, a time or the
        // inode and forces a listing.
        if (!known.isEmpty() && stamps.value(directory).toString() == known) return Outcome{directory, Result::unchanged, {}};

        Result result = Result::registered;
        const Listing listing = list(directory, stop);
        // A stop that came during or after the listing ends here, before anything in the database
        // is changed.
        if (stop.stop_requested()) return skipped({Kind::stopping, {}});
        if (listing.state == Listing::State::failed) return skipped(listing.error);
        if (listing.state == Listing::State::found) {
            if (listing.library == modulePath) {
                result = Result::unchanged;
            } else {
                // A module of this name pointing at another library is deleted first, so the add
                // below does not meet an existing entry.
                if (auto error = remove(directory)) return skipped(*error);
                result = Result::replaced;
            }
        }
        if (result != Result::unchanged) {
            if (auto error = add(directory, modulePath)) return skipped(*error);
        }
        // Stamped after the change, from the pkcs11.txt modutil left, so the next run sees its own
        // result as unchanged.
        stamps.insert(directory, stampOf(directory, modulePath));
        return Outcome{directory, result, {}};
    }

    // A missing database is reported absent rather than created, and neither stop nor the stamps
    // are consulted.
    Outcome unregisterFrom(const QString& directory) {
        if (!exists(file(directory, "cert9.db"))) return Outcome{directory, Result::absent, {}};
        auto skipped = [&](const Reason& reason) { return Outcome{directory, Result::skipped, reason}; };
        if (auto reason = unusable(directory)) return skipped(*reason);
        const Listing listing = list(directory);
        if (listing.state == Listing::State::failed) return skipped(listing.error);
        if (listing.state == Listing::State::missing) return Outcome{directory, Result::absent, {}};
        if (auto error = remove(directory)) return skipped(*error);
        return Outcome{directory, Result::removed, {}};
    }

    // No bytes, or bytes that are not a JSON object, give an empty object, so every database is
    // listed.
    QJsonObject readStamps() const {
        const auto bytes = platform::files::readRegularFile(stateFile_);
        if (!bytes) return {};
        return QJsonDocument::fromJson(*bytes).object();
    }

    QString home_;
    QString configHome_;
    QString stateFile_;
    CommandRunner& runner_;
};

}  // namespace

// Collects Path and IsRelative from sections whose name starts with Profile; finish() turns each
// completed section into a cleaned folder. A relative path, or one flagged absolute that is not,
// is joined to root; a missing or empty Path yields nothing. Example: [Profile0] with
// Path=abc.default under root /h/.mozilla/firefox gives /h/.mozilla/firefox/abc.default.
QStringList profilesIn(const QByteArray& profilesIni, const QString& root) {
    QStringList profiles;
    bool inProfile = false;
    std::optional<QString> path;
    bool relative = true;
    auto finish = [&] {
        if (inProfile && path && !path->isEmpty()) {
            const QString folder = relative || !QDir::isAbsolutePath(*path) ? root + QLatin1Char('/') + *path : *path;
            profiles << QDir::cleanPath(folder);
        }
        path.reset();
        relative = true;
    };
    for (const QByteArray& rawLine : profilesIni.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            finish();
            // Any other section, such as [General], closes the previous profile and collects
            // nothing.
            inProfile = line.mid(1, line.size() - 2).startsWith(QLatin1String("Profile"));
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Lines without '=' or starting with it are ignored; keys match case-sensitively, and a
        // later Path in a section overrides an earlier one.
        if (equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Path")) path = value;
        else if (key == QLatin1String("IsRelative")) relative = value != QLatin1String("0");
    }
    // The last section has no header after it, so it is finished here.
    finish();
    return profiles;
}

// The shared database is always first and the only one marked shared; profiles follow in root
// order, then file order. A folder listed twice, or reached again through a symbolic link, is kept
// once by its canonical path when it exists.
QList<Database> databasesOf(const QString& home, const QString& configHome) {
    QList<Database> databases{{home + QStringLiteral("/.pki/nssdb"), true}};
    QStringList seen{QFileInfo(databases.front().directory).absoluteFilePath()};
    QStringList roots;
    for (const char* root : profileRootsInHome) roots << home + QLatin1Char('/') + QLatin1String(root);
    for (const char* root : profileRootsInConfig) roots << configHome + QLatin1Char('/') + QLatin1String(root);
    for (const QString& folder : roots) {
        // Read only as a regular file: a FIFO in its place would hold the registration.
        const auto ini = platform::files::readRegularFile(folder + QStringLiteral("/profiles.ini"));
        // A root without a readable regular profiles.ini adds nothing.
        if (!ini) continue;
        for (const QString& profile : profilesIn(*ini, folder)) {
            const QFileInfo info(profile);
            const QString key = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
            if (seen.contains(key)) continue;
            seen << key;
            databases.append({profile, false});
        }
    }
    return databases;
}

std::unique_ptr<TokenDatabases> TokenDatabases::create(const QString& home, const QString& stateFile,
                                                       CommandRunner& runner, const QString& configHome) {
    // An empty configHome falls back to home/.config.
    return std::make_unique<NssToolDatabases>(
        home, configHome.isEmpty() ? home + QStringLiteral("/.config") : configHome, stateFile, runner);
}

TokenDatabases& TokenDatabases::system() {
    // Built once on first use from the user's home and the platform's paths, then kept for the
    // life of the process.
    static const std::unique_ptr<TokenDatabases> databases =
        create(QDir::homePath(), platform::paths::applicationSupport() + QStringLiteral("/Korvalith/nss-databases.json"),
               CommandRunner::system(), platform::paths::config());
    return *databases;
}

}  // namespace platform::nss
