// Time per call of the agent's HTTP transport (libcurl) and of Qt's own
// QNetworkAccessManager, side by side in one run, each on a connection kept
// from the call before: a POST answered with 16 bytes and with 1 MiB, over
// HTTP and over HTTPS, from the hostile test server's keep-alive shapes in a
// process of their own. Rounds alternate between the two so that both meet
// the same machine.
//   korvalith-transport-bench HOSTILE_SERVER [rounds] [calls]   (default 3 and 300)
// Prints "<scheme> <shape> <transport ms> <qt ms>" lines, medians of the
// rounds' means per call.
#include "platform/network/HttpTransport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>
#include <vector>

namespace {

const QByteArray body = R"({"credentialID":"cred-1","hashes":["aGFzaA=="]})";

QCoro::Task<qsizetype> transportCall(QUrl url) {
    platform::network::Request request{url, {{"Content-Type", "application/json"}}, body};
    const auto answer = co_await platform::network::exchange(
        std::move(request), platform::network::Deadlines{std::chrono::seconds(30), std::chrono::seconds(60), {}});
    co_return answer.ending == platform::network::Answer::Ending::answered ? answer.body.size() : -1;
}

QCoro::Task<qsizetype> qtCall(QNetworkAccessManager& manager, QUrl url) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    co_await qCoro(reply.get()).waitForFinished();
    co_return reply->error() == QNetworkReply::NoError ? reply->readAll().size() : -1;
}

// Mean milliseconds per call of `calls` calls; negative when one failed.
double timed(int calls, qsizetype expected, const std::function<QCoro::Task<qsizetype>()>& call) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < calls; ++i)
        if (QCoro::waitFor(call()) != expected) return -1;
    return double(clock.nsecsElapsed()) / 1e6 / calls;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The hostile server, over TLS with its CA in `folder` when `tls`; its port.
int startServer(QProcess& server, const QString& program, bool tls, const QTemporaryDir& folder) {
    server.start(program, tls ? QStringList{QStringLiteral("--tls"), folder.filePath(QStringLiteral("ca.pem"))} : QStringList{});
    if (!server.waitForStarted(10000)) return 0;
    while (!server.canReadLine() && server.waitForReadyRead(10000)) {
    }
    return server.readLine().trimmed().toInt();
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        std::fputs("usage: korvalith-transport-bench HOSTILE_SERVER [rounds] [calls]\n", stderr);
        return 2;
    }
    const int rounds = arguments.size() > 2 ? arguments[2].toInt() : 3;
    const int calls = arguments.size() > 3 ? arguments[3].toInt() : 300;
    const QTemporaryDir folder;
    QProcess plain, tls;
    const int plainPort = startServer(plain, arguments[1], false, folder);
    const int tlsPort = startServer(tls, arguments[1], true, folder);
    if (!plainPort || !tlsPort) {
        std::fputs("the server did not start\n", stderr);
        return 3;
    }
    QFile authority(folder.filePath(QStringLiteral("ca.pem")));
    if (!authority.open(QIODevice::ReadOnly)) return 3;
    const QByteArray pem = authority.readAll();
    platform::network::setExtraAuthorities({pem});
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificates(QSslCertificate::fromData(pem));
    QSslConfiguration::setDefaultConfiguration(trusting);

    QNetworkAccessManager manager;
    int status = 0;
    for (const auto& [scheme, port] : {std::pair{"http", plainPort}, std::pair{"https", tlsPort}}) {
        for (const auto& [shape, size] : {std::pair{"small", qsizetype(16)}, std::pair{"mebibyte", qsizetype(1) << 20}}) {
            const QUrl url(QStringLiteral("%1://127.0.0.1:%2/%3").arg(QLatin1String(scheme)).arg(port).arg(QLatin1String(shape)));
            const auto transport = [&] { return transportCall(url); };
            const auto qt = [&] { return qtCall(manager, url); };
            // The connections are made before any call is timed.
            timed(1, size, transport);
            timed(1, size, qt);
            std::vector<double> transportTimes, qtTimes;
            for (int round = 0; round < rounds; ++round) {
                transportTimes.push_back(timed(calls, size, transport));
                qtTimes.push_back(timed(calls, size, qt));
            }
            if (*std::min_element(transportTimes.begin(), transportTimes.end()) < 0 ||
                *std::min_element(qtTimes.begin(), qtTimes.end()) < 0) {
                std::fprintf(stderr, "a call to %s failed\n", qPrintable(url.toString()));
                status = 4;
            }
            std::printf("%s %s %.3f %.3f\n", scheme, shape, median(transportTimes), median(qtTimes));
            std::fflush(stdout);
        }
    }
    plain.kill();
    tls.kill();
    plain.waitForFinished();
    tls.waitForFinished();
    return status;
}
