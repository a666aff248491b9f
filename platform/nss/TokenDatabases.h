#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <stop_token>

namespace platform {
class CommandRunner;
}

// The token module in the user's NSS databases, where Firefox, Thunderbird,
// Chromium, Evolution, LibreOffice and the poppler tools look for PKCS#11
// modules (they do not read p11-kit's registry).
namespace platform::nss {

// The module's name in every database: what "Security Devices" shows.
inline const QString moduleName = QStringLiteral("Korvalith");

struct Database {
    QString directory;
    // The user's shared database (~/.pki/nssdb), made when missing; the
    // others are application profiles, used only once their application
    // has made their database.
    bool shared = false;
};

// The shared database, then every profile listed in the profiles.ini of
// Firefox and Thunderbird in their usual and Debian folders, each folder once.
// Firefox keeps a new user's profiles below the XDG configuration folder
// (`configHome`, $XDG_CONFIG_HOME or ~/.config), an older user's below
// ~/.mozilla: both are read.
QList<Database> databasesOf(const QString& home, const QString& configHome);
// The profile folders a profiles.ini lists, relative ones below `root`.
QStringList profilesIn(const QByteArray& profilesIni, const QString& root);

struct Outcome {
    enum class Result {
        registered,     // added now
        replaced,       // it named another library: now this one
        unchanged,      // already there with this library
        removed,
        absent,         // nothing to remove
        skipped,        // not made yet, in use, read-only, unreadable, an odd file in it: left exactly as it was
    };
    // Why a database was left alone, for the caller to say in its own words;
    // only what NSS's tools wrote is kept as they wrote it.
    struct Reason {
        enum class Kind {
            noDatabaseYet,     // a profile whose application has not run with it
            oldFormat,         // cert8.db only
            cannotMakeFolder,  // the shared database's folder
            inUse,             // open in a running application
            readOnly,
            toolSaid,          // detail: the first line NSS's tool wrote when it failed
            toolStatus,        // detail: its exit status, when it wrote nothing
            toolNotStarted,    // detail: the tool
            toolTimedOut,      // detail: the tool
            toolCrashed,       // detail: the tool
            oddFile,           // detail: the file that is not a regular one
            stopping,          // not looked at: the program is stopping
        };
        Kind kind = Kind::toolSaid;
        QString detail;
        bool operator==(const Reason&) const = default;
    };
    QString directory;
    Result result = Result::skipped;
    Reason reason;  // skipped: why
};

class TokenDatabases {
public:
    virtual ~TokenDatabases() = default;
    // Every database holds the module under moduleName with this library.
    // One outcome for each database considered.
    QList<Outcome> registerModule(const QString& modulePath) { return registerModule(modulePath, {}); }
    // The same, ended soon once `stop` is requested from another thread: a
    // look into a database under way is broken off, and the databases not
    // reached yet are skipped. A change under way is let finish.
    virtual QList<Outcome> registerModule(const QString& modulePath, std::stop_token stop) = 0;
    // No database holds it any more.
    virtual QList<Outcome> unregisterModule() = 0;

    // NSS's own tools (modutil, certutil) on the databases of the user's
    // home; what was last seen is kept in `stateFile`, so an unchanged
    // database costs one stat and no tool run. An empty `configHome` is the
    // home's own ~/.config.
    static std::unique_ptr<TokenDatabases> create(const QString& home, const QString& stateFile,
                                                  CommandRunner& runner, const QString& configHome = {});
    // The running user's, with the state kept in the agent's data folder.
    static TokenDatabases& system();
};

}  // namespace platform::nss
