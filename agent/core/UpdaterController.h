#pragma once

#include "agent/core/UpdateFeed.h"
#include "agent/core/UpdatePolicy.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QMessageBox;
class UpdateGate;
namespace platform {
class Clock;
class UrlOpener;
}

// The agent's own small updater. "Check for Updates…" reads the same signed
// feed as the required-update monitor and tells the user what it found: a
// newer release for this system with its download page (opened in the
// browser, https only), or that the package manager brings it, or that this
// build is the newest. It never downloads or runs anything itself. It also
// shows the required-update alert. Main thread only; every box is
// asynchronous (open(), never exec()).
class UpdaterController {
public:
    struct Environment {
        platform::UrlOpener* urlOpener = nullptr;  // nullptr: the desktop's
        UpdateGate* gate = nullptr;                // nullptr: UpdateGate::shared()
        platform::Clock* clock = nullptr;          // the download's deadlines; nullptr: the system clock
        platform::network::Deadlines deadlines = updatefeed::deadlines;
        // Runs on the worker thread; empty: VERSION_ID of /etc/os-release.
        std::function<std::optional<UpdatePolicy::SystemVersion>()> systemVersion;
        // True when the system's package manager owns this installation;
        // empty: installed under /usr.
        std::function<bool()> packageManaged;
    };

    // What a check found, for the box that reports it.
    struct Finding {
        enum class Kind { download, packageManager, upToDate, failed, notConfigured };
        Kind kind = Kind::failed;
        QString version;  // the newer release's display version
        QUrl downloadURL; // download only
    };

    static UpdaterController& shared();

    UpdaterController();
    explicit UpdaterController(Environment environment);
    ~UpdaterController();
    UpdaterController(const UpdaterController&) = delete;
    UpdaterController& operator=(const UpdaterController&) = delete;

    // Reads the feed and reports; a second request while one runs is dropped.
    void checkForUpdates();
    // Ends the check in flight at once and without a box, and for good: later
    // checks do nothing. For the agent's quit.
    void stop();
    // "update.required.sign" or "update.required.signIn" with the stored
    // display version; one alert at a time, a request meanwhile is dropped.
    void presentRequiredUpdateAlert(const QString& bodyKey);

    bool isChecking() const;
    QMessageBox* requiredUpdateAlert() const;
    QMessageBox* resultBox() const;

    // The newest release above `hostBuild` this system can run; feed order breaks ties.
    static std::optional<UpdatePolicy::Item> newestCompatibleRelease(
        const QList<UpdatePolicy::Item>& items, const QString& hostBuild,
        const std::optional<UpdatePolicy::SystemVersion>& system);
    // How to offer `release`: its download page when that is an https address
    // and the package manager does not own the installation.
    static Finding offer(const UpdatePolicy::Item& release, bool packageManaged);

    struct State;

private:
    std::shared_ptr<State> state_;
};
