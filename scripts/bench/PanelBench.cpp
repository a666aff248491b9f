// Times the signature panel on the signing road, with the fake signing service
// answering at once from a process of its own:
//   shown:  from the module's request written to the agent's socket to the
//           panel's first paint;
//   signed: from the Sign click to the reply back at the module.
// Each request comes from a separate process, as from an application.
//   korvalith-panel-bench [runs]      prints "shown <median ms> signed <median ms>" and each run's figures
#include "scripts/bench/BenchSupport.h"

#include "agent/core/AppDelegate.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>

namespace {

class FirstPaint : public QObject {
public:
    qint64 at = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && at == 0) at = bench::nowNs();
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const QString home = testsupport::isolateProcessHome();
    const bench::ModuleProcess module(runs);
    if (!module.forked()) return 1;

    QApplication app(argc, argv);
    bench::SignedInUser user;
    if (!user.ok()) return 1;
    RestService& rest = user.rest();

    // The agent's own road from the socket to the panel and back.
    AppDelegate::Environment environment;
    environment.panel.service = &rest;
    environment.service = &rest;
    AppDelegate delegate(environment);
    RestSignatureWindowController& panel = delegate.signController();
    FirstPaint paint;
    panel.window()->installEventFilter(&paint);
    SigningXPCService& xpc = delegate.xpcService();
    xpc.onSignRequest = [&](const SignRequest& request, SigningXPCService::Completion completion) {
        paint.at = 0;
        delegate.handleSignRequest(request, std::move(completion));
    };
    if (!xpc.start() || !module.letGo()) return 1;

    std::vector<double> shown;
    std::vector<double> signedAfter;
    std::vector<qint64> presented(static_cast<std::size_t>(runs));
    std::vector<qint64> clicked(static_cast<std::size_t>(runs));
    for (int run = 0; run < runs; ++run) {
        bench::waitUntil([&] { return panel.isPresenting() && paint.at != 0; });
        presented[std::size_t(run)] = paint.at;
        // The person reads and types meanwhile: the preload has long finished.
        bench::answerWithPin(panel, [&] { clicked[std::size_t(run)] = bench::nowNs(); });
        bench::waitUntil([&] { return !panel.isPresenting() && !panel.isBusy(); });
    }
    for (int run = 0; run < runs; ++run) {
        qint64 times[2];
        if (!module.readTimes(times)) return 1;
        shown.push_back(double(presented[std::size_t(run)] - times[0]) / 1e6);
        signedAfter.push_back(double(times[1] - clicked[std::size_t(run)]) / 1e6);
    }
    const bool finished = module.finishedWell();

    std::printf("shown %.2f signed %.2f\n", bench::median(shown), bench::median(signedAfter));
    for (int run = 0; run < runs; ++run) std::printf("run %d: shown %.2f ms, signed %.2f ms\n", run + 1, shown[std::size_t(run)], signedAfter[std::size_t(run)]);

    xpc.stop();
    QDir(home).removeRecursively();
    return finished ? 0 : 1;
}
