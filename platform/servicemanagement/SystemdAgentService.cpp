/*
 * Installs the agent as user units. Templates from Qt resources are filled in and written
 * atomically to the user unit folder, then systemctl --user reloads and enables the socket.
 * status() checks, in order, that the templates exist, that the files exist and what the manager
 * answers. Each failure after writing removes both unit files, so files on disk and registration
 * agree.
 */
#include "platform/servicemanagement/SystemdAgentService.h"

#include "platform/files/AtomicFile.h"
#include "platform/servicemanagement/SystemdUnits.h"

#include <QDir>
#include <QFile>

namespace platform {
namespace {

// serviceUnitText replaces each occurrence in the service template with the quoted executable; the
// socket text is used as read.
const QString execStartPlaceholder = QStringLiteral("@EXEC_START@");

}  // namespace

SystemdAgentService::SystemdAgentService(CommandRunner& runner, QString label, QString executablePath)
    : runner_(runner), label_(std::move(label)), executablePath_(std::move(executablePath)) {}

std::optional<QString> SystemdAgentService::templateText(const QString& unit) const {
    // Read from ":/korvalith/systemd/<unit>.in"; e.g. label "a.b" reads "a.b.service.in". A unit
    // the program does not carry gives none.
    QFile file(QStringLiteral(":/korvalith/systemd/") + unit + QStringLiteral(".in"));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

std::optional<QString> SystemdAgentService::serviceUnitText() const {
    auto text = templateText(systemd::serviceUnit(label_));
    const auto exec = systemd::execStartPath(executablePath_);
    // Both are needed: without a template there is nothing to fill, and a path that execStartPath
    // rejects must not reach ExecStart=.
    if (!text || !exec) return std::nullopt;
    text->replace(execStartPlaceholder, *exec);
    return text;
}

std::optional<QString> SystemdAgentService::socketUnitText() const {
    return templateText(systemd::socketUnit(label_));
}

QString SystemdAgentService::unitPath(const QString& unit) const {
    return systemd::userUnitFolder() + QLatin1Char('/') + unit;
}

void SystemdAgentService::removeUnitFiles() const {
    // Used on each failed registration and on unregistering; a unit file that is already gone
    // leaves nothing to do.
    QFile::remove(unitPath(systemd::serviceUnit(label_)));
    QFile::remove(unitPath(systemd::socketUnit(label_)));
}

ManagedService::Status SystemdAgentService::status() {
    // Checked first, so a label the program carries no units for reports notFound even when unit
    // files are on disk.
    if (!templateText(systemd::serviceUnit(label_)) || !templateText(systemd::socketUnit(label_))) {
        return Status::notFound;
    }
    if (!QFile::exists(unitPath(systemd::serviceUnit(label_))) || !QFile::exists(unitPath(systemd::socketUnit(label_)))) {
        return Status::notRegistered;
    }
    const CommandResult answer =
        systemd::userCtl(runner_, {QStringLiteral("is-enabled"), systemd::socketUnit(label_)});
    // A command that did not finish, or any first-line state other than "enabled" (e.g.
    // "disabled"), counts as not registered; the exit code is not consulted.
    if (!answer.finished()) return Status::notRegistered;
    const QString state = QString::fromUtf8(answer.standardOutput).section(QLatin1Char('\n'), 0, 0).trimmed();
    return state == QLatin1String("enabled") ? Status::enabled : Status::notRegistered;
}

ManagedService::Result SystemdAgentService::registerService() {
    const auto socket = socketUnitText();
    const auto service = templateText(systemd::serviceUnit(label_));
    // Checked before the path, so a missing unit is reported as such even when the executable path
    // is also unusable.
    if (!service || !socket) {
        return Result::failure(QStringLiteral("no systemd units for %1 in this program").arg(label_));
    }
    const auto serviceText = serviceUnitText();
    if (!serviceText) {
        return Result::failure(QStringLiteral("systemd cannot run an executable at this path: ") + executablePath_);
    }
    if (!QDir().mkpath(systemd::userUnitFolder())) {
        return Result::failure(QStringLiteral("cannot create ") + systemd::userUnitFolder());
    }
    QString error;
    // The service file goes first; if either write fails, both paths are removed so that no lone
    // unit file stays behind.
    if (!files::writeAtomically(unitPath(systemd::serviceUnit(label_)), serviceText->toUtf8(), 0644, &error) ||
        !files::writeAtomically(unitPath(systemd::socketUnit(label_)), socket->toUtf8(), 0644, &error)) {
        removeUnitFiles();
        return Result::failure(error);
    }
    // A unit that the manager cannot load or enable is no registration: take
    // the files back so that nothing looks registered.
    const QStringList reload{QStringLiteral("daemon-reload")};
    CommandResult result = systemd::userCtl(runner_, reload);
    if (!result.finished() || result.exitCode != 0) {
        removeUnitFiles();
        return Result::failure(systemd::describeFailure(reload, result));
    }
    const QStringList enable{QStringLiteral("enable"), QStringLiteral("--now"), systemd::socketUnit(label_)};
    result = systemd::userCtl(runner_, enable);
    if (!result.finished() || result.exitCode != 0) {
        removeUnitFiles();
        systemd::userCtl(runner_, reload);  // forget the units again; the failure above is what counts
        return Result::failure(systemd::describeFailure(enable, result));
    }
    return Result::success();
}

ManagedService::Result SystemdAgentService::unregisterService() {
    const bool hadService = QFile::exists(unitPath(systemd::serviceUnit(label_)));
    const bool hadSocket = QFile::exists(unitPath(systemd::socketUnit(label_)));
    // Nothing on disk means nothing to undo: success without running systemctl.
    if (!hadService && !hadSocket) return Result::success();

    Result outcome;
    // A disable failure is kept, but the files are still removed and the manager reloaded.
    if (hadSocket) {
        const QStringList arguments{QStringLiteral("disable"), QStringLiteral("--now"), systemd::socketUnit(label_)};
        const CommandResult result = systemd::userCtl(runner_, arguments);
        if (!result.finished() || result.exitCode != 0) {
            outcome = Result::failure(systemd::describeFailure(arguments, result));
        }
    }
    removeUnitFiles();
    const QStringList reload{QStringLiteral("daemon-reload")};
    const CommandResult result = systemd::userCtl(runner_, reload);
    // The first failure wins: a reload error is reported only when disabling succeeded or was not
    // needed.
    if (outcome.ok && (!result.finished() || result.exitCode != 0)) {
        outcome = Result::failure(systemd::describeFailure(reload, result));
    }
    return outcome;
}

}  // namespace platform
