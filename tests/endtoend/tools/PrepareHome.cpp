// Prepares and reads a user's home for the end-to-end tests with the agent's
// own code, in the environment it is started with (HOME, XDG folders, session
// bus with its keyring, KORVALITH_INFO_JSON naming the fake service):
//   korvalith-e2e-home sign-in [--stay-signed-in]
//       signs in at the service as its default user and installs the first
//       credential that has a certificate, as an import does: the certificate
//       stored and published, the session remembered; prints the label
//   korvalith-e2e-home remember-me
//       marks the remembered session stay-signed-in, as the menu's "Remember
//       me" does after a presence check
//   korvalith-e2e-home session
//       prints "<e-mail> <credential> <staySignedIn 0|1>", "none", or
//       "unanswered" when the secret store does not answer (a locked keyring
//       too: looking never prompts)
//   korvalith-e2e-home session-item
//       prints "present", "absent" or "unanswered": whether the keyring holds
//       the session's item, read past the agent's own rules (a session that
//       ended reads as none there, and reading it deletes it)
#include "agent/core/WelcomeWindowController.h"

#include <QDialog>
#include "agent/foundation/RemoteSessionStore.h"
#include "agent/foundation/RestCertificateInstaller.h"
#include "agent/service/RestService.h"
#include "platform/secrets/SecretStore.h"
#include "platform/settings/Preferences.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <qcoro/qcorotask.h>

namespace {

const QString email = QStringLiteral("ana.popescu@example.test");
const QString password = QStringLiteral("parola-Ana-1");

QCoro::Task<int> signIn(bool staySignedIn) {
    try {
        RestService& service = RestService::shared();
        co_await service.login(email, password);
        for (const rest::CredentialInfo& credential : co_await service.listCredentials()) {
            if (!credential.certificateDER) continue;
            // The token in memory: the listing may have rotated the one the sign-in gave.
            const auto installed =
                co_await RestCertificateInstaller::install(credential, email, service.refreshTokenInMemory());
            RemoteSessionStore::setStaySignedIn(staySignedIn);
            // The welcome window is not what these tests look at.
            platform::preferences()->setValue(WelcomeWindowController::suppressWelcomeKey, true);
            std::printf("%s\n", installed.label.toUtf8().constData());
            co_return installed.ctkError ? 3 : 0;
        }
        std::fprintf(stderr, "no credential with a certificate\n");
        co_return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sign-in failed: %s\n", userMessage(error).toUtf8().constData());
        co_return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.value(0) == QLatin1String("session")) {
        const platform::SecretStoreBudget withoutPrompt(std::chrono::seconds(20));
        const RemoteSessionStore::Lookup stored = RemoteSessionStore::lookup();
        const auto& session = stored.session;
        if (stored.unanswered) std::printf("unanswered\n");
        else if (!session) std::printf("none\n");
        else std::printf("%s %s %d\n", session->email.toUtf8().constData(), session->credentialID.toUtf8().constData(),
                         session->staySignedIn ? 1 : 0);
        return 0;
    }
    if (arguments.value(0) == QLatin1String("session-item")) {
        const platform::SecretStoreBudget withoutPrompt(std::chrono::seconds(20));
        const platform::SecretStore::Lookup item = platform::secretStore().lookup(
            QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount));
        using Outcome = platform::SecretStore::Lookup::Outcome;
        std::printf("%s\n", item.outcome == Outcome::found    ? "present"
                            : item.outcome == Outcome::absent ? "absent"
                                                              : "unanswered");
        return 0;
    }
    if (arguments.value(0) == QLatin1String("remember-me")) {
        RemoteSessionStore::setStaySignedIn(true);
        return RemoteSessionStore::load() && RemoteSessionStore::load()->staySignedIn ? 0 : 1;
    }
    if (arguments.value(0) != QLatin1String("sign-in")) {
        std::fprintf(stderr, "usage: korvalith-e2e-home sign-in [--stay-signed-in] | remember-me | session | session-item\n");
        return 64;
    }
    int status = 1;
    QTimer::singleShot(0, [&] {
        [](int& status, bool stay) -> QCoro::Task<> {
            status = co_await signIn(stay);
            QCoreApplication::quit();
        }(status, arguments.contains(QStringLiteral("--stay-signed-in")));
    });
    app.exec();
    return status;
}
