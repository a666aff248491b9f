#pragma once

#include "agent/foundation/Localizer.h"
#include "agent/service/LoopbackOAuthListener.h"
#include "agent/service/RestService.h"
#include "platform/clock/Clock.h"
#include "platform/urlopener/UrlOpener.h"
#include "platform/webauth/WebAuthenticationSession.h"

#include <QObject>
#include <QString>
#include <QWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// One OpenID Connect sign-in in the browser (authorisation code with PKCE):
// returns the code, the verifier that belongs to it and the redirect URI used.
// It does not exchange the code; callers hand it to the session.
//
// The owner may drop the object while run() waits: the wait then ends with
// ListenerError(timeout) and the port is free again at once.
class BrowserSignIn : public QObject {
    Q_OBJECT

public:
    struct Callback {
        QString code;  // never empty
        QString codeVerifier;
        QString redirectURI;  // the token request must repeat it
    };

    // A redirect that carries no usable code.
    class Failure final : public LocalizedError {
    public:
        enum Kind {
            authFailed,     // the right state, no code; the payload says why, if the server did
            stateMismatch,  // no state, or another one
        };

        explicit Failure(Kind kind, std::optional<QString> payload = std::nullopt)
            : kind_(kind), payload_(std::move(payload)) {}
        Kind kind() const { return kind_; }
        const std::optional<QString>& payload() const { return payload_; }
        std::optional<QString> errorDescription() const override;

    private:
        Kind kind_;
        std::optional<QString> payload_;
    };

    // Where a browser sheet would send its own callback; only the loopback
    // redirect delivers results.
    static const QString callbackScheme;

    struct Options {
        quint16 port = LoopbackOAuthListener::callbackPort;
        std::chrono::milliseconds timeout = std::chrono::seconds(300);
        platform::Clock* clock = &platform::Clock::system();
        platform::UrlOpener* urlOpener = &platform::UrlOpener::system();
        platform::WebAuthenticationSessionFactory* webAuthentication = &platform::WebAuthenticationSessionFactory::system();
        RestService::RandomSource pkceRandom;  // empty: the system's
    };

    // With the shared RestService.
    explicit BrowserSignIn(QObject* parent = nullptr);
    BrowserSignIn(RestService& service, Options options, QObject* parent = nullptr);
    ~BrowserSignIn() override;

    // The window a browser sheet attaches to; set before run().
    std::function<QWindow*()> anchor;

    // Throws LoopbackOAuthListener::ListenerError (cannotStart: no page is
    // opened; timeout: no redirect in time, cancel(), or the sheet closed) or
    // Failure (also authFailed without payload when no secure random verifier
    // can be made). One run at a time.
    QCoro::Task<Callback> run(std::optional<QString> loginHint = std::nullopt);
    // Abandons a running sign-in; nothing happens when none runs.
    void cancel();

    // The anchor's window, else the window that has the focus, else none.
    QWindow* presentationAnchor() const;

private:
    void openPage(const QUrl& url, const std::shared_ptr<LoopbackOAuthListener>& listener);
    void finish();
    void dropWebSessionLater();

    RestService& service_;
    Options options_;
    std::shared_ptr<LoopbackOAuthListener> listener_;
    std::unique_ptr<platform::WebAuthenticationSession> webSession_;
    // Expires with the object: a run() that resumes after that touches nothing of it.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
