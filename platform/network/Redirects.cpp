#include "platform/network/Redirects.h"

#include <QCoreApplication>

namespace platform::network {
namespace {

int effectivePort(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

// One text per address: the default port written out, no fragment or user
// information, dot segments resolved, an empty query the same as none.
QString addressOf(const QUrl& url) {
    QUrl address = url.adjusted(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::NormalizePathSegments);
    address.setPort(effectivePort(url));
    if (address.query(QUrl::FullyEncoded).isEmpty()) address.setQuery(QString());
    return address.toString(QUrl::FullyEncoded);
}

bool sameOrigin(const QUrl& one, const QUrl& other) {
    return one.scheme() == other.scheme() && one.host() == other.host() && effectivePort(one) == effectivePort(other);
}

}  // namespace

QNetworkReply::NetworkError RefusedRedirect::networkError() const {
    switch (reason) {
    case Reason::addressReached:
    case Reason::tooMany: return QNetworkReply::TooManyRedirectsError;
    case Reason::otherOrigin:
    case Reason::lessSafe: return QNetworkReply::InsecureRedirectError;
    case Reason::otherScheme: return QNetworkReply::ProtocolUnknownError;
    case Reason::methodChange: break;
    }
    return QNetworkReply::NoError;
}

QString RefusedRedirect::text() const {
    switch (reason) {
    case Reason::addressReached:
    case Reason::tooMany: return QCoreApplication::translate("QHttp", "Too many redirects");
    case Reason::otherOrigin:
    case Reason::lessSafe: return QCoreApplication::translate("QHttp", "Insecure redirect");
    case Reason::otherScheme:
        return QCoreApplication::translate("RefusedRedirect", "Redirect to a scheme that is not followed: %1").arg(target.scheme());
    case Reason::methodChange: break;
    }
    return QString();
}

RedirectRule::RedirectRule(Kind kind, const QUrl& origin) : kind_(kind), origin_(origin) {
    reached_.insert(addressOf(origin));
}

bool RedirectRule::isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<RefusedRedirect> RedirectRule::judge(int status, const QUrl& target) {
    using Reason = RefusedRedirect::Reason;
    std::optional<Reason> refusal;
    // Nothing but HTTP is ever fetched, whatever else the server names.
    if (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https")) refusal = Reason::otherScheme;
    else if (kind_ == Kind::onceOnly) {
        // 301, 302 and 303 turn a POST into a GET without the body.
        if (status != 307 && status != 308) refusal = Reason::methodChange;
        else if (!sameOrigin(origin_, target)) refusal = Reason::otherOrigin;
    } else {
        if (origin_.scheme() == QLatin1String("https") && target.scheme() != QLatin1String("https"))
            refusal = Reason::lessSafe;
        else if (reached_.size() > maximumHops) refusal = Reason::tooMany;
    }
    if (!refusal && reached_.contains(addressOf(target))) refusal = Reason::addressReached;
    if (refusal) return RefusedRedirect{*refusal, status, target};
    reached_.insert(addressOf(target));
    // A GET is judged against the address it was sent on from.
    if (kind_ == Kind::noLessSafe) origin_ = target;
    return std::nullopt;
}

}  // namespace platform::network
