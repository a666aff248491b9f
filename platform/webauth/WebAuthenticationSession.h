#pragma once

#include <QString>
#include <QUrl>
#include <QWindow>
#include <functional>
#include <memory>

namespace platform {

// A browser sheet that the system shows over the program's own window for a
// sign-in page, with private cookies, ended by a redirect to the callback
// scheme or by the user closing it. The desktop offers no such sheet, so the
// Linux session never starts and callers fall back to the default browser.
class WebAuthenticationSession {
public:
    enum class Completion { callback, cancelledLogin, otherError };
    using CompletionHandler = std::function<void(Completion)>;

    virtual ~WebAuthenticationSession() = default;
    // False when the sheet could not be shown; the handler is then never called.
    virtual bool start() = 0;
    virtual void cancel() = 0;
};

// Makes one session for a sign-in page. The anchor gives the window the sheet
// attaches to when it is shown; the handler may run on any thread.
class WebAuthenticationSessionFactory {
public:
    using Anchor = std::function<QWindow*()>;

    virtual ~WebAuthenticationSessionFactory() = default;
    virtual std::unique_ptr<WebAuthenticationSession> make(const QUrl& url, const QString& callbackScheme,
                                                           Anchor anchor,
                                                           WebAuthenticationSession::CompletionHandler completion) = 0;

    // The desktop's: sessions that report they cannot start.
    static WebAuthenticationSessionFactory& system();
};

}  // namespace platform
