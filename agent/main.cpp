#include "agent/core/AppDelegate.h"
#include "agent/core/HelperBootstrap.h"
#include "agent/core/SigningXPCService.h"
#include "agent/foundation/KeyringAction.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/service/RestService.h"
#include "platform/activation/ActivationPolicy.h"
#include "platform/lock/FileLock.h"
#include "platform/network/DesktopProxy.h"
#include "platform/paths/Paths.h"
#include "platform/session/Display.h"
#include "platform/session/SigtermPowerOffNotifier.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// How long an agent without a display waits for requests still queued on
// its socket after the last one it answered.
constexpr int quietBeforeExitMs = 1000;

// How long the end of the agent waits for the work it started beside itself
// (the token module in the NSS databases) once it has asked it to stop.
constexpr std::chrono::seconds backgroundWorkGrace{2};

// Started where no window can open (socket activation before the desktop
// handed its display to the service manager, or after a log-out left it a
// display that nobody serves): Qt would abort, and the service manager start
// it again. The requests already waiting are answered, so the socket does not
// start the agent again at once, and the agent ends with success, which the
// unit does not restart. A stop meanwhile ends it the same way.
int runWithoutDisplay(int argc, char* argv[], const QString& why) {
    QCoreApplication app(argc, argv);
    LogUtils::error(QStringLiteral("KorvalithHelper nu poate porni fără ecran (%1) — ies").arg(why));
    platform::SigtermPowerOffNotifier stop;
    QObject::connect(&stop, &platform::PowerOffNotifier::willPowerOff, &app, &QCoreApplication::quit);
    SigningXPCService signingService;
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(quietBeforeExitMs);
    QObject::connect(&quiet, &QTimer::timeout, &app, &QCoreApplication::quit);
    signingService.onSignRequest = [&quiet](const SignRequest&, SigningXPCService::Completion completion) {
        completion(SigningXPCService::failure(AppDelegate::SignError::failed(L(QStringLiteral("error.noDisplay")))));
        quiet.start();
    };
    if (!signingService.start()) return 0;
    quiet.start();
    app.exec();
    return 0;
}

// The end of an agent that ran its start-up: the session has ended, or was
// never its own, and the socket is closed. What it started beside itself
// ends; work that does not stop in time (an NSS tool changing a database,
// which is never killed halfway) is left to finish on its own, and the agent
// ends now.
int endAgent(AppDelegate& delegate, int status) {
    const bool backgroundEnded = delegate.stopBackgroundWork(backgroundWorkGrace);
    // A keyring call that did not end (libsecret may never return) is not
    // waited for either: the session's end has given up on it already.
    if (!backgroundEnded || !KeyringAction::awaitSteps(QDeadlineTimer(0))) {
        LogUtils::flush();
        ::_exit(status);
    }
    return status;
}

// An agent that cannot be reached (most often another one already answers on
// the socket) has nothing to do. Its own exit status, which the user unit
// does not restart: starting again would meet the same socket every 5 s.
int refuseSecondAgent() {
    LogUtils::error(QStringLiteral("Agent: serviciul de semnare nu a pornit — agentul se oprește"));
    LogUtils::flush();
    return SigningXPCService::unreachableExitStatus;
}

// One agent per user. Two started at the same moment would both find the
// socket free and both run the session's start-up over the same marker,
// token and log: the first to take this lock runs, for as long as it lives
// (a socket-activated one too, which inherits its socket afterwards). The
// lock sits beside the socket, in the user's private folder; without that
// folder there is no socket either, and the agent goes on to say so.
bool anotherAgentRuns(platform::FileLock& instance) {
    const QString folder = platform::paths::temporary();
    if (folder.isEmpty()) return false;
    return instance.tryLock(folder + QStringLiteral("/ro.mirovance.korvalith.helper.lock"), 0600) ==
           platform::FileLock::Result::heldElsewhere;
}

// Started by the user's service manager: the agent, in the background until
// a signing request or the tray menu needs a window.
int runAgent(int argc, char* argv[]) {
    // Before any thread: it sets a variable libproxy reads.
    platform::network::tellLibproxyOfGnome();
    platform::FileLock instance;
    if (anotherAgentRuns(instance)) return refuseSecondAgent();
    if (!platform::windowSystemAvailable())
        return runWithoutDisplay(argc, argv, QStringLiteral("DISPLAY și WAYLAND_DISPLAY lipsesc"));
    const platform::DisplayChoice display = platform::chooseDisplayPlatform(platform::installedPlatformPlugins());
    if (display.problem) return runWithoutDisplay(argc, argv, *display.problem);
    // Qt starts with the platform that answered, given on its command line
    // so that programs the agent starts do not inherit it.
    std::vector<char*> arguments(argv, argv + argc);
    QByteArray platformArgument = display.platform.toLocal8Bit();
    char platformOption[] = "-platform";
    if (!platformArgument.isEmpty()) arguments.insert(arguments.begin() + 1, {platformOption, platformArgument.data()});
    int count = int(arguments.size());
    arguments.push_back(nullptr);
    QApplication app(count, arguments.data());
    QApplication::setQuitOnLastWindowClosed(false);
    platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    // One agent per user: a second one would run the session's start-up and
    // end over the first one's certificates.
    if (SigningXPCService::anotherAgentListens()) return refuseSecondAgent();
    // Taken before anything else runs, so that a stop at log-out always goes
    // through the session's end; a second one while that runs ends the agent.
    platform::SigtermPowerOffNotifier powerOff;
    powerOff.setExitOnRepeat(0);
    AppDelegate::Environment environment;
    environment.powerOff = &powerOff;
    AppDelegate delegate(environment);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    // The display went first (the X server or the compositor ended before the
    // stop at log-out came): the session ends as at quit, and the agent with
    // success, which the unit does not restart.
    const platform::DisplayConnectionWatch displayWatch([&delegate] {
        LogUtils::error(QStringLiteral("Conexiunea cu ecranul s-a pierdut — închei sesiunea și ies"));
        delegate.applicationWillTerminate();
        const int status = endAgent(delegate, 0);
        LogUtils::flush();
        return status;
    });
    // A wrong Info.json is said in the log at the start, not only once a
    // window needs the service.
    RestService::shared();
    delegate.applicationDidFinishLaunching();
    // A stop came while the start-up waited on the secret store: nothing else
    // has begun, and the lookup, called off, is not waited for any longer.
    if (!delegate.launchCompleted()) {
        LogUtils::flush();
        ::_exit(0);
    }
    // Another agent came first after all, or the socket cannot be had.
    if (!delegate.xpcService().isListening()) return endAgent(delegate, refuseSecondAgent());
    return endAgent(delegate, app.exec());
}

void printLines(const QStringList& lines) {
    for (const QString& line : lines) std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Presence alone selects the agent; the value does not matter.
    if (qEnvironmentVariableIsSet("KORVALITH_AGENT")) return runAgent(argc, argv);
    QCoreApplication app(argc, argv);
    HelperBootstrap bootstrap;
    // The install and uninstall steps: the token module in the user's NSS
    // databases, and nothing else. Whoever runs them reads what happened to
    // each database on the terminal.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments == QStringList{QStringLiteral("--register-nss")}) {
        printLines(bootstrap.registerTokenModule());
        return 0;
    }
    if (arguments == QStringList{QStringLiteral("--unregister-nss")}) {
        printLines(bootstrap.unregisterTokenModule());
        return 0;
    }
    // The application launcher's entry passes this; the start at log-in does not.
    if (arguments == QStringList{QStringLiteral("--reopen")}) return bootstrap.runFromLauncher();
    return bootstrap.run();
}
