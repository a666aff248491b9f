#pragma once

#include "platform/lock/FileLock.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <stop_token>

namespace platform {
class Clock;
class DistributedNotificationCenter;
class Launchctl;
class ReopenService;
class ServiceManagement;
class UrlOpener;
namespace nss {
class TokenDatabases;
}
}  // namespace platform

// The start mode without KORVALITH_AGENT: makes sure the signing agent is
// registered for this install and running, then ends. Also owns the switch of
// the login item that starts the program at log-in.
class HelperBootstrap {
public:
    static inline const QString helperLabel = QStringLiteral("ro.mirovance.korvalith.helper");
    static inline const QString agentPlistName = QStringLiteral("ro.mirovance.korvalith.helper.plist");
    static inline const QString lockFileName = QStringLiteral("ro.mirovance.korvalith.bootstrap.lock");
    static inline const QString resyncNotificationName = QStringLiteral("ro.mirovance.korvalith.helper.ctk-resync");
    static inline const QString fingerprintKey = QStringLiteral("KorvalithBundleFingerprint");
    static inline const QString loginItemMigratedKey = QStringLiteral("KorvalithLoginItemMigrated");
    // What the agent needs from the session to open windows there.
    static inline const QStringList displayVariables{QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                                                     QStringLiteral("XAUTHORITY"), QStringLiteral("XDG_CURRENT_DESKTOP"),
                                                     QStringLiteral("XDG_SESSION_TYPE")};

    struct Environment {
        platform::Clock* clock;
        platform::Launchctl* launchctl;
        platform::ServiceManagement* serviceManagement;
        platform::DistributedNotificationCenter* notifications;
        QString bundlePath;      // the prefix the program is installed under
        QString executablePath;  // the running executable
        // The user's NSS databases and the installed token module to put
        // there; none: left alone.
        platform::nss::TokenDatabases* tokenDatabases = nullptr;
        QString modulePath;
        // The running agent, asked to show itself after a launcher start;
        // none: never asked.
        platform::ReopenService* reopen = nullptr;

        // The real services and the running executable.
        static Environment system();
    };

    HelperBootstrap();
    explicit HelperBootstrap(Environment environment);

    // The whole bootstrap. Returns the process's exit status, 0 on every path.
    int run();
    // The same for a start from the desktop's application launcher: an agent
    // that was already running is then also asked to open its menu, as a
    // program opened again shows itself. The start at log-in never asks.
    int runFromLauncher();

    // True when this process may go on: it holds the lock, or the lock file
    // cannot be used at all. The lock is held while this object lives.
    bool acquireLock();
    // "bundle path|executable size|modification time|version|build"; none
    // when the executable is unknown or unreadable.
    std::optional<QString> bundleFingerprint() const;
    void migrateLoginItemOnce();
    void kickstart();
    void bootout();
    std::optional<qint32> runningPID();
    bool waitForStablePID(std::chrono::milliseconds timeout, std::chrono::milliseconds stableFor,
                          std::chrono::milliseconds rekickAfter);
    bool setStartAtLogin(bool enable);

    // Puts the installed token module in every NSS database of the user (so
    // a profile made since the last start gets it too), and logs one line
    // per database: what changed, what was there already, what had to be
    // left alone and why. Also the install step's. Returns the same lines in
    // the interface language, for the terminal, or, without an installed
    // module, the one line that says so (not logged). Ends soon once `stop`
    // is requested (the databases not reached are left).
    QStringList registerTokenModule(std::stop_token stop = {});
    // Takes it out of all of them: the uninstall step. Logs and returns its
    // lines as registerTokenModule() does.
    QStringList unregisterTokenModule();

    // Seconds in the shortest decimal text that reads back as the same value,
    // always with a fraction ("1734350400.0").
    static QString formatSeconds(double seconds);
    // Where the install put the token module for the running program.
    static QString installedModulePath();

private:
    int run(bool fromLauncher);

    Environment environment_;
    platform::FileLock lock_;
};

// The start-at-login switch of the menu and the welcome window. Whether the
// login item is on now.
bool startsAtLogin(platform::ServiceManagement& services);
// Switches it through HelperBootstrap::setStartAtLogin; when the system
// refuses, opens the place where the user manages login items instead.
// Returns whether the switch took.
bool switchStartAtLogin(bool enable, platform::ServiceManagement& services, platform::UrlOpener& opener);
