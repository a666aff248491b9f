/*
 * Builds unit names and the user unit folder, quotes an executable for ExecStart=, and runs and
 * reports systemctl --user calls under a fixed timeout.
 */
#include "platform/servicemanagement/SystemdUnits.h"

#include "platform/paths/Paths.h"

#include <QDir>

namespace platform::systemd {

QString serviceUnit(const QString& label) { return label + QStringLiteral(".service"); }

QString socketUnit(const QString& label) { return label + QStringLiteral(".socket"); }

QString userUnitFolder() { return paths::config() + QStringLiteral("/systemd/user"); }

std::optional<QString> execStartPath(const QString& executablePath) {
    if (!QDir::isAbsolutePath(executablePath)) return std::nullopt;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : executablePath) {
        const char16_t u = c.unicode();
        // Any one of these characters rejects the whole path instead of being escaped.
        if (u < 0x20 || u == 0x7f || u == u'"' || u == u'\'' || u == u'\\') return std::nullopt;
        // Doubling keeps systemd from reading % as a specifier; e.g. /opt/a%b becomes "/opt/a%%b".
        if (u == u'%') quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

CommandResult userCtl(CommandRunner& runner, const QStringList& arguments) {
    return runner.run(systemctl, QStringList{QStringLiteral("--user")} + arguments, systemctlTimeout);
}

QString describeFailure(const QStringList& arguments, const CommandResult& result) {
    const QString command = systemctl + QStringLiteral(" --user ") + arguments.join(QLatin1Char(' '));
    if (!result.finished()) return command + QStringLiteral(": ") + result.errorString;
    QString detail = QString::fromUtf8(result.standardError).trimmed();
    // The detail falls back from standard error to standard output to the bare exit status; e.g. a
    // silent exit 1 gives "systemctl --user enable x.socket: exit status 1".
    if (detail.isEmpty()) detail = QString::fromUtf8(result.standardOutput).trimmed();
    if (detail.isEmpty()) detail = QStringLiteral("exit status %1").arg(result.exitCode);
    return command + QStringLiteral(": ") + detail;
}

}  // namespace platform::systemd
