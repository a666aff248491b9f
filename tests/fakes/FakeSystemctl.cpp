/*
 * Answers "systemctl --user" commands from the in-memory sets loaded, enabled and running: run()
 * and startDetached() check the program and the leading --user, record the remaining arguments
 * with the fake clock's time, and hand them to answer(), which branches on the verb. daemon-reload
 * refills loaded from the unit files really present in the user unit folder, so enable, start and
 * is-enabled accept only units written before the last reload. Bus loss, scripted failures and a
 * hanging stop come before any verb's own work.
 */
#include "tests/fakes/FakeSystemctl.h"

#include "platform/servicemanagement/SystemdUnits.h"
#include "tests/fakes/FakeClock.h"

#include <QDir>

using platform::CommandResult;

namespace {

// A result as if the process ran to its end; output and error default to empty.
CommandResult finished(int exitCode, QByteArray out = {}, QByteArray err = {}) {
    CommandResult result;
    result.state = CommandResult::State::finished;
    result.exitCode = exitCode;
    result.standardOutput = std::move(out);
    result.standardError = std::move(err);
    return result;
}

}  // namespace

CommandResult FakeSystemctl::run(const QString& program, const QStringList& arguments,
                                 std::chrono::milliseconds timeout) {
    // A wrong program or a missing --user is answered with only errorString set and is not
    // recorded in calls.
    if (program != QLatin1String("systemctl") || arguments.value(0) != QLatin1String("--user")) {
        CommandResult result;
        result.errorString = QStringLiteral("fake systemctl: unexpected command ") + program;
        return result;
    }
    const QStringList rest = arguments.mid(1);
    calls.push_back({rest, false, clock_ ? clock_->elapsed() : std::chrono::milliseconds{0}});
    // A hanging stop times out only while the manager runs; with no manager, answer()'s bus error
    // is returned instead.
    if (rest.value(0) == QLatin1String("stop") && stopHangs && managerRunning) {
        CommandResult result;
        result.state = CommandResult::State::timedOut;
        result.errorString = QStringLiteral("no answer within %1 ms").arg(timeout.count());
        return result;
    }
    return answer(rest);
}

bool FakeSystemctl::startDetached(const QString& program, const QStringList& arguments, QString* errorString) {
    const QStringList rest = arguments.mid(1);
    // Unlike run(), the call is recorded before the program is checked, so a refused launch still
    // shows in calls and count().
    calls.push_back({rest, true, clock_ ? clock_->elapsed() : std::chrono::milliseconds{0}});
    if (cannotLaunch || program != QLatin1String("systemctl") || arguments.value(0) != QLatin1String("--user")) {
        if (errorString) *errorString = program + QStringLiteral(": No such file or directory");
        return false;
    }
    answer(rest);  // nobody looks at how it ended
    return true;
}

void FakeSystemctl::start(const QString& unit) {
    // Only .service units draw a pid from nextPid; with nextPid 4242, starting a.service twice
    // keeps 4242 and leaves nextPid at 4243.
    if (!running.contains(unit) || running.value(unit) == 0) {
        running.insert(unit, unit.endsWith(QLatin1String(".service")) ? nextPid++ : 0);
    }
}

CommandResult FakeSystemctl::answer(const QStringList& arguments) {
    if (!managerRunning) return finished(1, {}, "Failed to connect to bus: No medium found\n");
    const QString verb = arguments.value(0);
    // A scripted failure is spent per call of that verb, before any unit is checked:
    // failures["enable"] = 1 fails one enable, then enables work again.
    if (failures.value(verb) > 0) {
        failures[verb] -= 1;
        return finished(1, {}, "Failed to " + verb.toUtf8() + ": Access denied\n");
    }
    QStringList units;
    bool now = false;
    // Options other than --now are dropped; every other argument is taken as a unit name.
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--now")) now = true;
        else if (!argument.startsWith(QLatin1String("--"))) units << argument;
    }

    if (verb == QLatin1String("daemon-reload")) {
        loaded.clear();
        const QDir folder(platform::systemd::userUnitFolder());
        for (const QString& name : folder.entryList({QStringLiteral("*.service"), QStringLiteral("*.socket")}, QDir::Files)) {
            loaded.insert(name);
        }
        return finished(0);
    }
    if (verb == QLatin1String("enable") || verb == QLatin1String("disable")) {
        // Every unit is checked before any is changed, so one unknown unit leaves enabled and
        // running untouched.
        for (const QString& unit : units) {
            if (!loaded.contains(unit)) {
                return finished(1, {}, "Failed to " + verb.toUtf8() + " unit: Unit file " + unit.toUtf8() + " does not exist.\n");
            }
        }
        for (const QString& unit : units) {
            if (verb == QLatin1String("enable")) {
                enabled.insert(unit);
                if (now) start(unit);
            } else {
                enabled.remove(unit);
                if (now) running.remove(unit);
            }
        }
        return finished(0);
    }
    if (verb == QLatin1String("is-enabled")) {
        const QString unit = units.value(0);
        if (!loaded.contains(unit)) {
            return finished(1, {}, "Failed to get unit file state for " + unit.toUtf8() + ": No such file or directory\n");
        }
        return enabled.contains(unit) ? finished(0, "enabled\n") : finished(1, "disabled\n");
    }
    if (verb == QLatin1String("stop")) {
        int status = 0;
        QByteArray errors;
        for (const QString& unit : units) {
            // Status 5 only for a unit neither loaded nor running; the loop still goes on and
            // removes each unit from running.
            if (!loaded.contains(unit) && !running.contains(unit)) {
                status = 5;
                errors += "Failed to stop " + unit.toUtf8() + ": Unit " + unit.toUtf8() + " not loaded.\n";
            }
            running.remove(unit);
        }
        return finished(status, {}, errors);
    }
    if (verb == QLatin1String("start")) {
        for (const QString& unit : units) {
            if (!loaded.contains(unit)) return finished(5, {}, "Failed to start " + unit.toUtf8() + ": Unit not found.\n");
        }
        for (const QString& unit : units) start(unit);
        return finished(0);
    }
    if (verb == QLatin1String("show")) {
        const QString unit = units.value(0);
        std::optional<qint64> pid;
        // pidScript overrides running: each show takes the front entry but the last one stays, so
        // {nullopt, 7} reads not running once, then pid 7 from then on.
        if (!pidScript.empty()) {
            pid = pidScript.front();
            if (pidScript.size() > 1) pidScript.pop_front();
        } else if (running.contains(unit)) {
            // A unit running with pid 0, such as a socket, still sets pid, so show reports
            // MainPID=0 with ActiveState=active.
            pid = running.value(unit);
        }
        // systemctl lists properties in its own order, not the asked one.
        const QByteArray text = "MainPID=" + QByteArray::number(pid.value_or(0)) + "\nActiveState=" +
                                (pid ? "active" : "inactive") + "\n";
        return finished(0, text);
    }
    if (verb == QLatin1String("import-environment")) {
        // Each name stores the test process's own value of that variable; an unset one is stored
        // as an empty string.
        for (const QString& name : units) importedEnvironment.insert(name, qEnvironmentVariable(name.toLocal8Bit().constData()));
        return finished(0);
    }
    return finished(1, {}, "Unknown command verb " + verb.toUtf8() + ".\n");
}

QStringList FakeSystemctl::commandLines() const {
    QStringList lines;
    for (const Call& call : calls) lines << call.arguments.join(QLatin1Char(' '));
    return lines;
}

int FakeSystemctl::count(const QString& verb) const {
    int n = 0;
    for (const Call& call : calls) n += call.arguments.value(0) == verb ? 1 : 0;
    return n;
}
