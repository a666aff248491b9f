// The signature panel's session step-up: a browser sign-in of the same user
// that renews the session's second factor, so the PIN alone may suffice.
#include "agent/windows/RestSignatureWindowController.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/service/BrowserSignIn.h"
#include "agent/service/RestService.h"
#include "platform/clock/Clock.h"
#include "platform/urlopener/UrlOpener.h"
#include "platform/windows/WindowLevel.h"

#include <QDialog>
#include <QLineEdit>
#include <QWindow>

void RestSignatureWindowController::beginStepUp() {
    if (stepUp_ || credentialID_.isEmpty() || !isPresenting_) return;
    BrowserSignIn::Options options;
    options.port = environment_.stepUpPort;
    options.clock = &clock();
    if (environment_.urlOpener) options.urlOpener = environment_.urlOpener;
    // Deleted from the event loop: the sign-in may still be unwinding its own call.
    std::shared_ptr<BrowserSignIn> signIn(new BrowserSignIn(service(), options),
                                          [](BrowserSignIn* object) { object->deleteLater(); });
    signIn->anchor = [self = QPointer(this)]() -> QWindow* {
        return self && self->panel_ ? self->panel_->windowHandle() : nullptr;
    };
    stepUp_ = signIn;
    hideStatus();
    // The browser must be able to come in front of the panel.
    platform::setWindowLevel(panel_.get(), platform::WindowLevel::normal);
    refreshSessionRow();
    runStepUp(std::move(signIn), sessionEmail_, credentialID_, presentation_);
}

QCoro::Task<> RestSignatureWindowController::runStepUp(std::shared_ptr<BrowserSignIn> signIn, QString email,
                                                       QString credentialID, quint64 presentation) {
    const QPointer self(this);
    RestService& rest = service();
    // A sign-out or another sign-in meanwhile ends the session this step-up renews.
    const quint64 epoch = rest.sessionEpoch();
    const std::optional<QString> capturedEmail = email.isEmpty() ? std::nullopt : std::optional(email);
    std::optional<QString> message;
    StatusColor messageColor = StatusColor::error;
    try {
        const BrowserSignIn::Callback callback = co_await signIn->run(capturedEmail);
        const RestService::PendingTokens pending =
            co_await rest.exchangeAuthorizationCodeUncommitted(callback.code, callback.redirectURI, callback.codeVerifier);
        const std::optional<QString> currentSubject = co_await rest.currentSubject();
        if (rest.sessionEpoch() != epoch) {
            LogUtils::info(QStringLiteral("Step-up: the session ended meanwhile; tokens discarded"));
        } else if (!SessionSecondFactor::isSameUser(currentSubject, capturedEmail, pending.subject, pending.email)) {
            LogUtils::info(QStringLiteral("Step-up: signed in as another user; tokens discarded"));
            message = L(QStringLiteral("rest.sign.session.otherUser"));
        } else {
            // The session takes the newer tokens even when the panel has moved on.
            rest.adopt(pending);
            std::optional<RestService::CredentialInfo> info;
            try {
                info = co_await rest.credentialInfo(credentialID);
            } catch (const std::exception&) {
                // Counts as no information.
            }
            if (self && isCurrent(presentation) && credentialID_ == credentialID) {
                sessionValidUntil_ = info ? info->sessionSecondFactorValidUntil : std::nullopt;
                if (pinOnlyState() != SessionSecondFactor::Mode::pinSession) {
                    stepUpExhausted_ = true;
                    message = L(QStringLiteral("rest.sign.session.stillNeeded"));
                    messageColor = StatusColor::information;
                }
            }
        }
    } catch (const LoopbackOAuthListener::ListenerError& error) {
        // Time-out, the stop button or an ended presentation: nothing to say.
        if (error.kind() != LoopbackOAuthListener::ListenerError::timeout) message = userMessage(error);
    } catch (const std::exception& error) {
        message = userMessage(error);
    }
    if (!self) co_return;
    endStepUp(signIn.get(), message, messageColor);
}

void RestSignatureWindowController::endStepUp(const BrowserSignIn* signIn, const std::optional<QString>& message,
                                              StatusColor messageColor) {
    // A step-up cancelled by the end of its presentation, or replaced, leaves the panel alone.
    if (stepUp_.get() != signIn) return;
    stepUp_.reset();
    if (!isPresenting_) return;
    platform::setWindowLevel(panel_.get(), platform::WindowLevel::floating);
    platform::bringToFront(panel_.get());
    refreshSessionRow();
    if (message) showStatus(*message, messageColor);
}
