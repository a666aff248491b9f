#include "agent/core/HelperBootstrap.h"
#include "agent/core/SigningXPCService.h"
#include "agent/foundation/LogUtils.h"
#include "platform/activation/ActivationPolicy.h"

#include <QApplication>
#include <QCoreApplication>

namespace {

// Started by the user's service manager: the agent, in the background until
// a signing request or the tray menu needs a window.
int runAgent(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    // Nothing handles signing requests yet: each one gets the fixed
    // no-handler answer.
    SigningXPCService signingService;
    if (!signingService.start()) {
        // Most often another agent already answers on the socket; an agent
        // that cannot be reached has nothing to do.
        LogUtils::error(QStringLiteral("Agent: serviciul de semnare nu a pornit — agentul se oprește"));
        LogUtils::flush();
        return 1;
    }
    return app.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    // Presence alone selects the agent; the value does not matter.
    if (qEnvironmentVariableIsSet("KORVALITH_AGENT")) return runAgent(argc, argv);
    QCoreApplication app(argc, argv);
    HelperBootstrap bootstrap;
    // The install and uninstall steps: the token module in the user's NSS
    // databases, and nothing else.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments == QStringList{QStringLiteral("--register-nss")}) {
        bootstrap.registerTokenModule();
        return 0;
    }
    if (arguments == QStringList{QStringLiteral("--unregister-nss")}) {
        bootstrap.unregisterTokenModule();
        return 0;
    }
    return bootstrap.run();
}
