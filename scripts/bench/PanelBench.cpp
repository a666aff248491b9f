// Times the signature panel on the signing road, with the fake signing service
// answering at once from a thread of its own:
//   shown:  from the module's request written to the agent's socket to the
//           panel's first paint;
//   signed: from the Sign click to the reply back at the module.
// Each request comes from a separate process, as from an application.
//   korvalith-panel-bench [runs]      prints "shown <median ms> signed <median ms>" and each run's figures
#include "agent/core/AppDelegate.h"
#include "agent/core/SigningXPCService.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/service/RestService.h"
#include "agent/windows/RestSignatureWindowController.h"
#include "shared/KorvalithSigningXPC.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/fakes/signing-service/FakeSigningService.h"
#include "tests/support/TaskOutcome.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

qint64 nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

bool readExactly(int fd, void* buffer, std::size_t length) {
    auto* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = ::read(fd, bytes, length);
        if (got <= 0) return false;
        bytes += got;
        length -= std::size_t(got);
    }
    return true;
}

// The module's side, in a process of its own: for each run it connects, writes
// one request, waits for the reply and reports the two instants. Nothing here
// allocates after the fork.
[[noreturn]] void runModule(int go, int report, const sockaddr_un& address, const std::vector<std::uint8_t>& frame,
                            int runs) {
    char ready = 0;
    if (!readExactly(go, &ready, 1)) ::_exit(1);
    for (int run = 0; run < runs; ++run) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        const qint64 sent = nowNs();
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) ::_exit(3);
        std::uint8_t header[4];
        if (!readExactly(fd, header, 4)) ::_exit(4);
        const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                     (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
        std::uint8_t payload[4096];
        if (length > sizeof payload || !readExactly(fd, payload, length)) ::_exit(5);
        const qint64 replied = nowNs();
        ::close(fd);
        const qint64 times[2] = {sent, replied};
        if (::write(report, times, sizeof times) != ssize_t(sizeof times)) ::_exit(6);
    }
    ::_exit(0);
}

// Runs the event loop until `done`, without polling delays.
void waitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

class FirstPaint : public QObject {
public:
    qint64 at = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && at == 0) at = nowNs();
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const QString home = testsupport::isolateProcessHome();

    const QString container = QStringLiteral("bench-signer");
    const QByteArray digest = QCryptographicHash::hash("bench document", QCryptographicHash::Sha256);
    const auto frame = KorvalithSigningXPC::encode(KorvalithSigningXPC::SignRequest{
        container.toStdString(), digest.toBase64().toStdString(), "2.16.840.1.101.3.4.2.1"});
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(SigningXPCService::socketPath());
    std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));

    int go[2];
    int report[2];
    if (::pipe(go) != 0 || ::pipe(report) != 0) return 1;
    const pid_t module = ::fork();
    if (module == 0) {
        ::close(go[1]);
        ::close(report[0]);
        runModule(go[0], report[1], address, *frame, runs);
    }
    ::close(go[0]);
    ::close(report[1]);

    QApplication app(argc, argv);
    FakeSecretStore secrets;
    platform::setSecretStore(&secrets);

    // The service answers from its own thread, so its work is not the agent's time.
    QThread serviceThread;
    serviceThread.start();
    QObject serviceContext;
    serviceContext.moveToThread(&serviceThread);
    fakes::FakeSigningService* service = nullptr;
    QByteArray certificate;
    QMetaObject::invokeMethod(
        &serviceContext,
        [&] {
            service = new fakes::FakeSigningService(platform::Clock::system());
            service->credentials().first().authExpression = QStringLiteral("PIN");
            service->start();
            certificate = service->certificateDer(service->credentials().first().credentialID);
        },
        Qt::BlockingQueuedConnection);

    RestService rest(RestService::Configuration{service->apiBaseUrl(), service->authBaseUrl(),
                                                service->settings.clientID, {}});
    const auto login = testsupport::finish(rest.login(QStringLiteral("ana.popescu@example.test"),
                                                      QStringLiteral("parola-Ana-1")));
    if (!login.done || login.error) {
        std::fprintf(stderr, "sign-in at the fake service failed\n");
        return 1;
    }
    RemoteSessionStore::save(QStringLiteral("ana.popescu@example.test"), QStringLiteral("cred-ana-1"),
                             login.value.value_or(std::nullopt), false);
    CertificateManager::createDirectoriesIfNeeded();
    CertificateManager::saveCertificate(certificate, container);

    RestSignatureWindowController::Environment environment;
    environment.service = &rest;
    RestSignatureWindowController panel(environment);
    FirstPaint paint;
    panel.window()->installEventFilter(&paint);

    // The delegate's part of the road, as the agent wires it.
    SigningXPCService xpc;
    xpc.onSignRequest = [&](const SignRequest& request, SigningXPCService::Completion completion) {
        paint.at = 0;
        panel.present(request, [completion](const RestSignatureWindowController::SignResult& result) {
            if (const auto* done = result.asSigned()) completion(done->signature);
            else if (const auto* failed = result.asFailed())
                completion(SigningXPCService::failure(AppDelegate::SignError::failed(failed->message)));
            else completion(SigningXPCService::failure(AppDelegate::SignError::cancelled()));
        });
    };
    if (!xpc.start()) return 1;
    if (::write(go[1], "g", 1) != 1) return 1;

    std::vector<double> shown;
    std::vector<double> signedAfter;
    std::vector<qint64> presented(static_cast<std::size_t>(runs));
    std::vector<qint64> clicked(static_cast<std::size_t>(runs));
    for (int run = 0; run < runs; ++run) {
        waitUntil([&] { return panel.isPresenting() && paint.at != 0; });
        presented[std::size_t(run)] = paint.at;
        // The person reads and types meanwhile: the preload has long finished.
        waitUntil([&] { return panel.areAuthRequirementsLoaded(); });
        panel.window()->findChild<QLineEdit*>(QStringLiteral("pinField"))->setText(QStringLiteral("1234"));
        clicked[std::size_t(run)] = nowNs();
        panel.window()->findChild<QPushButton*>(QStringLiteral("signButton"))->click();
        waitUntil([&] { return !panel.isPresenting() && !panel.isBusy(); });
    }
    for (int run = 0; run < runs; ++run) {
        qint64 times[2];
        if (!readExactly(report[0], times, sizeof times)) return 1;
        shown.push_back(double(presented[std::size_t(run)] - times[0]) / 1e6);
        signedAfter.push_back(double(times[1] - clicked[std::size_t(run)]) / 1e6);
    }
    int status = 0;
    ::waitpid(module, &status, 0);

    std::printf("shown %.2f signed %.2f\n", median(shown), median(signedAfter));
    for (int run = 0; run < runs; ++run) std::printf("run %d: shown %.2f ms, signed %.2f ms\n", run + 1, shown[std::size_t(run)], signedAfter[std::size_t(run)]);

    xpc.stop();
    QMetaObject::invokeMethod(&serviceContext, [&] { delete service; }, Qt::BlockingQueuedConnection);
    serviceThread.quit();
    serviceThread.wait();
    QDir(home).removeRecursively();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
