/*
 * Implements Launchctl on systemd user units through systemctl. Each operation runs a command
 * through the CommandRunner and turns the result into a Run: whether it ran, a failure text, the
 * exit status and the output. print rewrites systemctl's property output into "state = ..." and
 * "pid = ..." lines, the form isRunning reads.
 */
#include "platform/launchctl/Launchctl.h"

#include "platform/process/CommandRunner.h"
#include "platform/servicemanagement/SystemdUnits.h"

#include <algorithm>
#include <memory>

namespace platform {
namespace {

// systemctl's status when a unit it was asked about is not loaded.
constexpr int systemctlNotLoaded = 5;

class SystemctlLaunchctl final : public Launchctl {
public:
    explicit SystemctlLaunchctl(CommandRunner& runner) : runner_(runner) {}

    Run bootout(const QString& label) override {
        Run run = waited({QStringLiteral("stop"), systemd::serviceUnit(label), systemd::socketUnit(label)});
        // Only when systemctl ran is status 5 mapped to notLoadedStatus; any other status passes
        // through.
        if (run.launched && run.exitStatus == systemctlNotLoaded) run.exitStatus = notLoadedStatus;
        return run;
    }

    Run kickstart(const QString& label) override {
        Run run;
        // Detached with --no-block, so the call returns without waiting for the unit; only
        // launched and launchError are set.
        run.launched = runner_.startDetached(
            systemd::systemctl,
            {QStringLiteral("--user"), QStringLiteral("start"), QStringLiteral("--no-block"), systemd::serviceUnit(label)},
            &run.launchError);
        return run;
    }

    Run print(const QString& label) override {
        Run run = waited({QStringLiteral("show"), QStringLiteral("--property=ActiveState,MainPID"),
                          systemd::serviceUnit(label)});
        if (!run.launched) return run;
        QString activeState;
        qint64 mainPid = 0;
        for (const QByteArray& line : run.standardOutput.split('\n')) {
            // Example: "ActiveState=active" gives "active" after the 12-character prefix and
            // "MainPID=1234" gives 1234 after the 8-character one, rendered as "state = running"
            // and "pid = 1234".
            if (line.startsWith("ActiveState=")) activeState = QString::fromUtf8(line.mid(12)).trimmed();
            if (line.startsWith("MainPID=")) mainPid = line.mid(8).trimmed().toLongLong();
        }
        QByteArray rendered;
        // When systemctl failed or printed no ActiveState, the output is left empty, which
        // isRunning reads as not running.
        if (run.exitStatus == 0 && !activeState.isEmpty()) {
            const bool running = activeState == QLatin1String("active") || activeState == QLatin1String("reloading");
            rendered += running ? "state = running\n" : "state = not running\n";
            if (mainPid > 0) rendered += "pid = " + QByteArray::number(mainPid) + "\n";
        }
        run.standardOutput = rendered;
        return run;
    }

    Run disable(const QString& label) override {
        // Starts as launched with notLoadedStatus; it becomes 0 once a unit is disabled, so
        // notLoadedStatus means neither unit was enabled.
        Run outcome{true, {}, notLoadedStatus, {}};
        for (const QString& unit : {systemd::serviceUnit(label), systemd::socketUnit(label)}) {
            // Asked one by one: systemctl refuses a whole list when one unit does not exist.
            const Run state = waited({QStringLiteral("is-enabled"), unit});
            if (!state.launched) return state;
            // Any other answer skips the unit without calling disable.
            if (state.standardOutput.trimmed() != "enabled") continue;
            const QStringList arguments{QStringLiteral("disable"), unit};
            const CommandResult result = systemd::userCtl(runner_, arguments);
            // The first failing disable ends the loop with its failure; the exit code is kept only
            // when the command finished.
            if (!result.finished() || result.exitCode != 0) {
                return Run{result.finished(), systemd::describeFailure(arguments, result),
                           result.finished() ? result.exitCode : 0, result.standardOutput};
            }
            outcome.exitStatus = 0;
        }
        return outcome;
    }

    bool importEnvironment(const QStringList& names) override {
        QStringList present;
        for (const QString& name : names) {
            if (qEnvironmentVariableIsSet(name.toLocal8Bit().constData())) present << name;
        }
        // With no names systemctl would import the whole environment.
        if (present.isEmpty()) return true;
        const Run run = waited(QStringList{QStringLiteral("import-environment")} + present);
        return run.launched && run.exitStatus == 0;
    }

private:
    Run waited(const QStringList& arguments) {
        const CommandResult result = systemd::userCtl(runner_, arguments);
        Run run;
        run.launched = result.finished();
        run.exitStatus = result.exitCode;
        run.standardOutput = result.standardOutput;
        // A nonzero exit still counts as launched; launchError is filled only when the command did
        // not finish.
        if (!run.launched) run.launchError = systemd::describeFailure(arguments, result);
        return run;
    }

    CommandRunner& runner_;
};

}  // namespace

bool isRunning(const Launchctl::Run& print) {
    // Only a finished print with status 0 and a "state = running" line counts.
    if (!print.launched || print.exitStatus != 0) return false;
    const QList<QByteArray> lines = print.standardOutput.split('\n');
    return std::any_of(lines.begin(), lines.end(),
                       [](const QByteArray& line) { return line.trimmed() == "state = running"; });
}

std::unique_ptr<Launchctl> makeSystemctlLaunchctl(CommandRunner& runner) {
    return std::make_unique<SystemctlLaunchctl>(runner);
}

Launchctl& Launchctl::system() {
    // One instance for the process, built on first use over the shared runner.
    static const std::unique_ptr<Launchctl> launchctl = makeSystemctlLaunchctl(CommandRunner::system());
    return *launchctl;
}

}  // namespace platform
