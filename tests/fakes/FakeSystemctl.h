#pragma once

#include "platform/process/CommandRunner.h"

#include <QHash>
#include <QSet>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

class FakeClock;

// "systemctl --user" as a command runner: a small user manager in memory that
// loads the unit files really written under $XDG_CONFIG_HOME/systemd/user at
// each daemon-reload, and answers like systemctl does (exit statuses, the
// "show" properties, "is-enabled" words). Every call is recorded.
class FakeSystemctl final : public platform::CommandRunner {
public:
    struct Call {
        QStringList arguments;  // without the leading "--user"
        bool detached = false;
        std::chrono::milliseconds at{0};  // fake time of the call, when a clock was given
    };

    explicit FakeSystemctl(const FakeClock* clock = nullptr) : clock_(clock) {}

    // No manager to talk to: every call fails like systemctl without a bus.
    bool managerRunning = true;
    // The next `count` calls of this verb fail with exit status 1.
    QHash<QString, int> failures;
    // "stop" does not answer in time.
    bool stopHangs = false;
    // Detached starts cannot be launched at all.
    bool cannotLaunch = false;
    // When not empty, each "show" takes the next main pid from here (none: not
    // running); the last one repeats.
    std::deque<std::optional<qint64>> pidScript;
    // The pid the next started service gets.
    qint64 nextPid = 4242;

    QSet<QString> loaded;   // known to the manager since the last reload
    QSet<QString> enabled;
    QHash<QString, qint64> running;  // active units and their main pid (0: none)
    QHash<QString, QString> importedEnvironment;
    std::vector<Call> calls;

    platform::CommandResult run(const QString& program, const QStringList& arguments,
                                std::chrono::milliseconds timeout) override;
    bool startDetached(const QString& program, const QStringList& arguments, QString* errorString) override;

    // The recorded calls as "verb arg…" lines.
    QStringList commandLines() const;
    // How many calls began with this verb.
    int count(const QString& verb) const;

private:
    platform::CommandResult answer(const QStringList& arguments);
    void start(const QString& unit);

    const FakeClock* clock_;
};
