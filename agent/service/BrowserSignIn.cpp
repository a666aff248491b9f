#include "agent/service/BrowserSignIn.h"

#include "agent/foundation/util/TextFormat.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QUuid>

using ListenerError = LoopbackOAuthListener::ListenerError;

const QString BrowserSignIn::callbackScheme = QStringLiteral("ro.mirovance.korvalith");

std::optional<QString> BrowserSignIn::Failure::errorDescription() const {
    switch (kind_) {
    case authFailed:
        if (payload_ && !payload_->isEmpty()) return formatText(L(QStringLiteral("error.serverGeneric")), {*payload_});
        return L(QStringLiteral("error.rest.authCancelled"));
    case stateMismatch: return L(QStringLiteral("error.rest.stateMismatch"));
    }
    return std::nullopt;
}

BrowserSignIn::BrowserSignIn(RestService& service, Options options, QObject* parent)
    : QObject(parent), service_(service), options_(options) {}

BrowserSignIn::BrowserSignIn(QObject* parent) : BrowserSignIn(RestService::shared(), Options{}, parent) {}

BrowserSignIn::~BrowserSignIn() {
    // A run() still waiting resumes later with `timeout` and sees that this
    // object is gone; the port must not stay taken until then.
    if (listener_) {
        listener_->cancel();
        listener_->stop();
    }
    if (webSession_) webSession_->cancel();
}

QCoro::Task<BrowserSignIn::Callback> BrowserSignIn::run(std::optional<QString> loginHint) {
    // No page for a service the configuration does not name.
    if (const auto& problem = service_.configurationProblem()) throw RestService::RestError::misconfigured(*problem);
    // Everything used after the wait lives in this frame: the owner may drop
    // the object meanwhile, and `alive` tells.
    const std::weak_ptr<int> alive = alive_;
    const auto listener = std::make_shared<LoopbackOAuthListener>(options_.port, *options_.clock);
    listener_ = listener;
    try {
        listener->start();
    } catch (const ListenerError&) {
        finish();
        throw;
    }

    const std::optional<RestService::PKCE> madePKCE = RestService::makePKCE(options_.pkceRandom);
    if (!madePKCE) {
        // No page with a guessable verifier.
        finish();
        throw Failure(Failure::authFailed);
    }
    const RestService::PKCE pkce = *madePKCE;
    const QString state = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Requests without it (another process, an old tab) leave the wait running.
    listener->setExpectedState(state);
    const QString redirectURI = LoopbackOAuthListener::redirectURI(listener->port());
    const QUrl url = service_.buildAuthorizationURL(redirectURI, state, pkce.challenge, loginHint);
    openPage(url, listener);

    LoopbackOAuthListener::Parameters parameters;
    try {
        parameters = co_await listener->waitForCallback(options_.timeout);
    } catch (const ListenerError&) {
        listener->stop();
        if (!alive.expired()) finish();
        throw;
    }
    listener->stop();
    if (alive.expired()) throw ListenerError(ListenerError::timeout);

    // The redirect is in: the sheet can close.
    if (webSession_) {
        webSession_->cancel();
        webSession_.reset();
    }
    finish();

    const auto sentState = parameters.constFind(QStringLiteral("state"));
    if (sentState == parameters.constEnd() || *sentState != state) throw Failure(Failure::stateMismatch);
    const QString code = parameters.value(QStringLiteral("code"));
    if (!code.isEmpty()) co_return Callback{code, pkce.verifier, redirectURI};
    std::optional<QString> reason;
    if (parameters.contains(QStringLiteral("error_description")))
        reason = parameters.value(QStringLiteral("error_description"));
    else if (parameters.contains(QStringLiteral("error")))
        reason = parameters.value(QStringLiteral("error"));
    throw Failure(Failure::authFailed, reason);
}

void BrowserSignIn::openPage(const QUrl& url, const std::shared_ptr<LoopbackOAuthListener>& listener) {
    // The handler holds the listener, not this object, and may run on any thread.
    const std::weak_ptr<LoopbackOAuthListener> weakListener = listener;
    auto onEnd = [weakListener](platform::WebAuthenticationSession::Completion how) {
        // Only the user closing the sheet matters: results come from the listener.
        if (how != platform::WebAuthenticationSession::Completion::cancelledLogin) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weakListener] {
                if (const auto listener = weakListener.lock()) listener->cancel();
            },
            Qt::QueuedConnection);
    };
    webSession_ = options_.webAuthentication->make(url, callbackScheme, [this] { return presentationAnchor(); },
                                                   std::move(onEnd));
    if (!webSession_->start()) {
        webSession_.reset();
        options_.urlOpener->open(url);
    }
}

void BrowserSignIn::cancel() {
    if (listener_) listener_->cancel();
    dropWebSessionLater();
}

void BrowserSignIn::finish() {
    if (listener_) {
        listener_->stop();
        listener_.reset();
    }
    dropWebSessionLater();
}

void BrowserSignIn::dropWebSessionLater() {
    // Never in place: cancelling a sheet may call back into this object.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (auto session = std::move(webSession_)) session->cancel();
        },
        Qt::QueuedConnection);
}

QWindow* BrowserSignIn::presentationAnchor() const {
    if (anchor) {
        if (QWindow* window = anchor()) return window;
    }
    return QGuiApplication::focusWindow();
}
