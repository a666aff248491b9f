// The fake signing service as a program of its own, for tests that drive the
// agent or a browser from outside: prints its base URL on standard output and
// serves until it is stopped.
#include "tests/fakes/signing-service/FakeSigningService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

// Builds a service from the command-line options, starts it and prints its base URL so an outside
// test can learn where to connect. It exits with status 1 when the server cannot listen.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Fake signing service for tests"));
    parser.addHelpOption();
    // The default of 0 lets the server pick a free port, so the URL printed below is the only way
    // a driver learns which one it got.
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption rotate(QStringLiteral("rotate-refresh-tokens"),
                                    QStringLiteral("Hand out a new refresh token on every refresh."));
    const QCommandLineOption secret(QStringLiteral("client-secret"), QStringLiteral("Require this client secret."),
                                    QStringLiteral("secret"));
    const QCommandLineOption lifetime(QStringLiteral("access-token-lifetime"),
                                      QStringLiteral("expires_in of access tokens, in seconds."),
                                      QStringLiteral("seconds"), QStringLiteral("300"));
    const QCommandLineOption pin(QStringLiteral("pin"), QStringLiteral("PIN of the default credential."),
                                 QStringLiteral("pin"), QStringLiteral("1234"));
    const QCommandLineOption auth(QStringLiteral("auth-expression"),
                                  QStringLiteral("Authorisation expression of the default credential (\"PIN\": no SMS code)."),
                                  QStringLiteral("expression"), QStringLiteral("PIN AND SMS"));
    parser.addOptions({port, rotate, secret, lifetime, pin, auth});
    parser.process(app);

    fakes::FakeSigningService service;
    // Rotation depends only on whether the flag is present. An absent --client-secret leaves the
    // secret empty, so token requests need no secret.
    service.settings.rotateRefreshTokens = parser.isSet(rotate);
    service.settings.clientSecret = parser.value(secret);
    // toInt() gives 0 for text that is not a number, so such a value becomes an expires_in of 0
    // rather than an error.
    service.settings.accessTokenLifetime = parser.value(lifetime).toInt();
    // Both options change the first credential, the one the service creates when it is
    // constructed. Because the expression is always assigned here, that credential always keeps
    // its "auth" block.
    service.credentials().first().pin = parser.value(pin);
    service.credentials().first().authExpression = parser.value(auth);
    if (!service.start(quint16(parser.value(port).toUInt()))) {
        std::fprintf(stderr, "fake-signing-service: cannot listen\n");
        return 1;
    }
    std::printf("%s\n", service.baseUrl().toString().toUtf8().constData());
    // When standard output is a pipe it is fully buffered, so without this flush a parent process
    // waiting for the URL could block until the program exits.
    std::fflush(stdout);
    // Requests are served only while this event loop runs, which lasts until the process is
    // stopped.
    return app.exec();
}
