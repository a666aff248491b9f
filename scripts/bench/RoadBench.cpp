// The agent's memory over many signatures: the whole agent started in this
// process (socket, panel, tray menu, start-up as usual), the fake signing
// service answering from a process of its own, each request from a separate
// process as from an application, the panel answered with the PIN. Prints the
// resident set size after the warm-up, every hundred signatures, and at the end.
//   korvalith-road-bench [signatures] [warm-up]      (default 1000 and 50)
#include "scripts/bench/BenchSupport.h"

#include "agent/core/AppDelegate.h"
#include "agent/foundation/TokenProvisioner.h"
#include "platform/paths/Paths.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <fstream>
#include <string>

namespace {

// VmRSS of this process, in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int signatures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int warmUp = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, signatures) : std::min(50, signatures);
    const QString home = testsupport::isolateProcessHome();
    const bench::ModuleProcess module(signatures);
    if (!module.forked()) return 1;

    QApplication app(argc, argv);
    bench::SignedInUser user;
    if (!user.ok()) return 1;
    RestService& rest = user.rest();
    // Our token driver, registered for this user, so that start-up publishes.
    const QString modules = platform::paths::config() + QStringLiteral("/pkcs11/modules");
    QDir().mkpath(modules);
    testsupport::writeAll(modules + QLatin1Char('/') + TokenProvisioner::driverIdentifier + QStringLiteral(".module"),
                          "module: libkorvalith-pkcs11.so\n");

    AppDelegate::Environment environment;
    environment.panel.service = &rest;
    environment.service = &rest;
    environment.menu.signIn.service = &rest;
    AppDelegate delegate(environment);
    delegate.applicationDidFinishLaunching();
    if (!delegate.xpcService().isListening() || !module.letGo()) return 1;
    RestSignatureWindowController& panel = delegate.signController();

    long afterWarmUp = 0;
    for (int done = 1; done <= signatures; ++done) {
        bench::waitUntil([&] { return panel.isPresenting(); });
        bench::answerWithPin(panel);
        bench::waitUntil([&] { return !panel.isPresenting() && !panel.isBusy(); });
        qint64 times[2];
        if (!module.readTimes(times)) return 1;  // the reply is back at the application
        if (done == warmUp) {
            afterWarmUp = residentKiB();
            std::printf("after %d (warm-up): %ld KiB\n", done, afterWarmUp);
        } else if (done % 100 == 0) {
            std::printf("after %d: %ld KiB\n", done, residentKiB());
        }
        std::fflush(stdout);
    }
    const long atEnd = residentKiB();
    std::printf("growth %d %ld %ld\n", signatures - warmUp, afterWarmUp, atEnd);
    const bool finished = module.finishedWell();
    delegate.applicationWillTerminate();
    QDir(home).removeRecursively();
    return finished ? 0 : 1;
}
