#pragma once

#include "platform/process/CommandRunner.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// What the agent's user units are called, where they live, and how one talks
// to the user's systemd manager about them.
namespace platform::systemd {

inline const QString systemctl = QStringLiteral("systemctl");
// Long enough for a stop that sends SIGTERM and waits; short enough that a
// hung manager cannot hold the bootstrap forever.
inline constexpr std::chrono::milliseconds systemctlTimeout{15000};

QString serviceUnit(const QString& label);  // "<label>.service"
QString socketUnit(const QString& label);   // "<label>.socket"
// $XDG_CONFIG_HOME/systemd/user: where the user's own units go.
QString userUnitFolder();

// The executable as the first word of ExecStart=: double-quoted (spaces stay
// inside one word), "%" doubled (specifiers are expanded first). None when
// systemd refuses such an executable path at all: not absolute, or with a
// quote, a backslash or a control character in it.
std::optional<QString> execStartPath(const QString& executablePath);

// Runs "systemctl --user <arguments>" and waits.
CommandResult userCtl(CommandRunner& runner, const QStringList& arguments);
// "systemctl --user enable …: <what it printed on standard error>" for the log.
QString describeFailure(const QStringList& arguments, const CommandResult& result);

}  // namespace platform::systemd
