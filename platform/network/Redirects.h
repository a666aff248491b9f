#pragma once

#include <QNetworkReply>
#include <QSet>
#include <QString>
#include <QUrl>
#include <optional>

namespace platform::network {

// A redirect that a request did not follow; the exchange ended with it.
struct RefusedRedirect {
    enum class Reason {
        addressReached,  // it points back to an address the request already reached
        methodChange,    // following it would send a GET without the body
        otherOrigin,     // it leaves the scheme, host and port of the request
        lessSafe,        // it goes from https to http
        tooMany,         // the request has followed as many as any service needs
        otherScheme,     // it names a scheme other than http and https (file:, ftp:...)
    };

    Reason reason;
    int status = 0;  // of the redirecting answer
    QUrl target;

    // The transport error that tells why, in the words Qt's HTTP layer uses
    // (so in the interface language once its catalogue is installed): a way
    // back to an address reached or one redirect too many ends as a redirect
    // loop, another origin or a less safe scheme as an insecure redirect. A
    // method change has none: its answer stands, as any 3xx without a target
    // would. Another scheme is one the agent does not follow.
    QNetworkReply::NetworkError networkError() const;
    QString text() const;
};

// Which redirects a request follows. Every one is followed by this rule,
// never by the transport on its own.
class RedirectRule {
public:
    enum class Kind {
        // A POST the service may act on (a second SMS or signature, a PIN
        // attempt counted twice, a spent one-time code or refresh token): only
        // a redirect that keeps its method and body (307, 308), within its
        // origin, to an address it has not reached yet.
        onceOnly,
        // A GET: any redirect but one from https to http, each address once,
        // at most maximumHops.
        noLessSafe,
    };
    static constexpr int maximumHops = 50;

    RedirectRule(Kind kind, const QUrl& origin);

    // Whether `status` with a Location is a redirect at all (300, 304 and the
    // like are answers).
    static bool isRedirect(int status);
    // nullopt: follow `target`, which counts as reached from now on.
    std::optional<RefusedRedirect> judge(int status, const QUrl& target);

private:
    Kind kind_;
    QUrl origin_;
    QSet<QString> reached_;
};

}  // namespace platform::network
