// A test agent: the real SigningXPCService, answered by a test RSA key instead
// of the signature panel and the remote service.
//   korvalith_signing_agent --key <private key PEM> [--reply sign|cancel|hold] [--publish <container>]
// --publish writes the token configuration for the key's certificate first.
// It prints one line per event on standard output:
//   "listening", "request <container> <hashOid> <pid>", "abandoned".
#include "agent/core/AppDelegate.h"
#include "agent/core/SigningXPCService.h"
#include "platform/files/AtomicFile.h"
#include "tests/fakes/TestSigningKey.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <vector>

namespace {

// Each event goes out as one line and is flushed at once, so a test reading the pipe sees it
// without waiting for the buffer to fill.
void say(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("key"), QStringLiteral("Private key (PEM)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("reply"), QStringLiteral("sign, cancel or hold."), QStringLiteral("mode"),
                      QStringLiteral("sign")});
    parser.addOption({QStringLiteral("publish"), QStringLiteral("Publish the key's certificate as this container."),
                      QStringLiteral("container")});
    parser.process(app);

    // An absent --key leaves the name empty, so the open fails and the agent exits with 2 like any
    // unreadable key.
    QFile keyFile(parser.value(QStringLiteral("key")));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        std::fputs("cannot read the key\n", stderr);
        return 2;
    }
    const auto key = TestSigningKey::load(keyFile.readAll());
    if (!key) {
        std::fputs("not a private key\n", stderr);
        return 2;
    }
    const QString mode = parser.value(QStringLiteral("reply"));
    // The configuration is written before the service starts, so it is in place by the time
    // "listening" is printed.
    if (parser.isSet(QStringLiteral("publish"))) {
        TokenConfiguration configuration;
        configuration.containers = {key->container(parser.value(QStringLiteral("publish")).toStdString())};
        const auto bytes = *configuration.serialize();
        const QString path = QString::fromStdString(TokenConfiguration::filePath(sharedpaths::processEnvironment()));
        QDir().mkpath(QFileInfo(path).absolutePath());
        // A failed write exits with 2 without a message.
        if (!platform::files::writeAtomically(path, QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                              TokenConfiguration::fileMode))
            return 2;
    }

    SigningXPCService service;
    // Held completions are never called; the vector lives until main returns, keeping those
    // requests open.
    std::vector<SigningXPCService::Completion> held;  // "hold": never answered
    // The mode is checked per request: "cancel" and "hold" match exactly and every other value
    // signs with the test key.
    service.onSignRequest = [&](const SignRequest& request, SigningXPCService::Completion completion) {
        say(QStringLiteral("request %1 %2 %3").arg(request.container, request.hashOid).arg(request.requesterPid));
        if (mode == QLatin1String("cancel")) {
            completion(SigningXPCService::failure(AppDelegate::SignError::cancelled()));
        } else if (mode == QLatin1String("hold")) {
            held.push_back(std::move(completion));
        } else if (auto signature = key->signDigest(request.hashBytes().value_or(QByteArray()), request.hashOid)) {
            completion(*signature);
        } else {
            completion(SigningXPCService::failure(AppDelegate::SignError::failed(QStringLiteral("bad digest"))));
        }
    };
    service.onRequestAbandoned = [] { say(QStringLiteral("abandoned")); };
    // Exit code 1 marks a service that could not start, apart from 2 for bad input.
    if (!service.start()) return 1;
    say(QStringLiteral("listening"));
    return app.exec();
}
