#pragma once

// What the signing-road benchmarks share: the token module's side and the
// fake signing service, each in a process of its own, and a signed-in user
// with a stored certificate.
#include "agent/core/SigningXPCService.h"
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/service/RestService.h"
#include "agent/windows/RestSignatureWindowController.h"
#include "shared/KorvalithSigningXPC.h"
#include "tests/fakes/FakeSecretStore.h"
#include "tests/support/TaskOutcome.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

inline const QString container = QStringLiteral("bench-signer");
inline const QString email = QStringLiteral("ana.popescu@example.test");

inline qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline bool readExactly(int fd, void* buffer, std::size_t length) {
    auto* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = ::read(fd, bytes, length);
        if (got <= 0) return false;
        bytes += got;
        length -= std::size_t(got);
    }
    return true;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs the event loop until `done`, without polling delays.
inline void waitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The token module's side, forked before Qt starts: once let go, for each run
// it connects, writes one SHA-256 request for `container`, waits for the reply
// and reports the two instants (sent, replied). Nothing allocates after the fork.
class ModuleProcess {
public:
    explicit ModuleProcess(int runs) {
        const QByteArray digest = QCryptographicHash::hash("bench document", QCryptographicHash::Sha256);
        const auto frame = *KorvalithSigningXPC::encode(KorvalithSigningXPC::SignRequest{
            container.toStdString(), digest.toBase64().toStdString(), "2.16.840.1.101.3.4.2.1"});
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray socketPath = QFile::encodeName(SigningXPCService::socketPath());
        std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));
        int go[2];
        int report[2];
        if (::pipe(go) != 0 || ::pipe(report) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(report[0]);
            run(go[0], report[1], address, frame, runs);
        }
        ::close(go[0]);
        ::close(report[1]);
        go_ = go[1];
        report_ = report[0];
    }

    bool forked() const { return pid_ > 0; }
    bool letGo() const { return ::write(go_, "g", 1) == 1; }
    // The next run's instants.
    bool readTimes(qint64 (&times)[2]) const { return readExactly(report_, times, sizeof times); }
    bool finishedWell() const {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    [[noreturn]] static void run(int go, int report, const sockaddr_un& address, const std::vector<std::uint8_t>& frame,
                                 int runs) {
        char ready = 0;
        if (!readExactly(go, &ready, 1)) ::_exit(1);
        for (int round = 0; round < runs; ++round) {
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

    pid_t pid_ = -1;
    int go_ = -1;
    int report_ = -1;
};

// The fake signing service as a program of its own, so that neither its work
// nor what it keeps count as the agent's; its one credential needs the PIN alone.
class ServiceProcess {
public:
    ServiceProcess() {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(FAKE_SIGNING_SERVICE), {QStringLiteral("--auth-expression"), QStringLiteral("PIN")});
        QByteArray said;
        while (!said.contains('\n') && process_.waitForReadyRead(30000)) said += process_.readAllStandardOutput();
        url_ = QUrl(QString::fromUtf8(said.trimmed()));
    }
    ~ServiceProcess() {
        process_.terminate();
        process_.waitForFinished(10000);
    }

    bool started() const { return url_.isValid() && !url_.isEmpty(); }
    RestService::Configuration configuration() const { return {url_, url_, QStringLiteral("jnezmxym-atgxplu"), {}}; }

    // Signed in as its user and the credential's certificate stored under
    // `container`, as an import leaves it. False when that failed.
    static bool signInAndStore(RestService& rest) {
        const auto login = testsupport::finish(rest.login(email, QStringLiteral("parola-Ana-1")));
        if (!login.done || login.error) return false;
        const auto listed = testsupport::finish(rest.listCredentials());
        if (!listed.done || listed.error || !listed.value || listed.value->isEmpty() || !listed.value->first().certificateDER)
            return false;
        const rest::CredentialInfo& credential = listed.value->first();
        RemoteSessionStore::save(email, credential.credentialID, login.value.value_or(std::nullopt), false);
        CertificateManager::createDirectoriesIfNeeded();
        CertificateManager::saveCertificate(*credential.certificateDER, container);
        return true;
    }

private:
    QProcess process_;
    QUrl url_;
};

// The user of the benchmarks' agent: remembered in an in-memory keyring,
// signed in at the fake service with the certificate stored. Make it after the
// application object.
class SignedInUser {
public:
    SignedInUser() : rest_(service_.configuration()) {
        platform::setSecretStore(&secrets_);
        ok_ = service_.started() && ServiceProcess::signInAndStore(rest_);
        if (!ok_) std::fprintf(stderr, "sign-in at the fake service failed\n");
    }
    ~SignedInUser() { platform::setSecretStore(nullptr); }

    bool ok() const { return ok_; }
    // The client signed in for this user.
    RestService& rest() { return rest_; }

private:
    FakeSecretStore secrets_;
    ServiceProcess service_;
    RestService rest_;
    bool ok_ = false;
};

// The person at the panel: once the requirements are known, the PIN, then
// Sign (`beforeSign` runs just before the click).
inline void answerWithPin(RestSignatureWindowController& panel, const std::function<void()>& beforeSign = {}) {
    waitUntil([&] { return panel.areAuthRequirementsLoaded(); });
    panel.window()->findChild<QLineEdit*>(QStringLiteral("pinField"))->setText(QStringLiteral("1234"));
    if (beforeSign) beforeSign();
    panel.window()->findChild<QPushButton*>(QStringLiteral("signButton"))->click();
}

}  // namespace bench
