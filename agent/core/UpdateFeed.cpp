#include "agent/core/UpdateFeed.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/network/BoundedRelay.h"
#include "platform/osrelease/OsRelease.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <memory>

namespace updatefeed {
namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// One manager for the feed, owned by the application so it goes before Qt does.
QNetworkAccessManager& network() {
    static QPointer<QNetworkAccessManager> manager;
    if (!manager) manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

}  // namespace

std::optional<Settings> Settings::fromBundle() {
    const QJsonObject info = platform::bundle::info();
    const QJsonValue url = info.value(feedURLKey);
    const QJsonValue key = info.value(publicKeyKey);
    if (!url.isString() || !key.isString() || key.toString().isEmpty()) return std::nullopt;
    const QUrl feedURL(url.toString(), QUrl::StrictMode);
    if (url.toString().isEmpty() || !feedURL.isValid()) return std::nullopt;
    return Settings{feedURL, key.toString()};
}

std::optional<UpdatePolicy::SystemVersion> runningSystemVersion(const QString& osReleasePath) {
    const auto versionID = platform::osrelease::value(QStringLiteral("VERSION_ID"), osReleasePath);
    return versionID ? UpdatePolicy::SystemVersion::fromText(*versionID) : std::nullopt;
}

std::optional<UpdatePolicy::SystemVersion> runningSystemVersion() {
    return runningSystemVersion(platform::osrelease::systemPath);
}

SystemVersionReader orRunningSystem(SystemVersionReader reader) {
    if (reader) return reader;
    return [] { return runningSystemVersion(); };
}

QCoro::Task<Download> download(QUrl url, platform::network::Deadlines deadlines, platform::Clock& clock,
                               const QObject* owner) {
    using Ending = platform::network::BoundedAnswer::Ending;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    platform::network::boundConnections(network(), request);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network().get(request));
    // Its end resumes this task at once; nothing is left waiting on a reply
    // that the manager deletes at the application's end.
    if (owner) QObject::connect(owner, &QObject::destroyed, reply.get(), &QNetworkReply::abort);
    const platform::network::BoundedAnswer answer = co_await platform::network::readBounded(reply.get(), deadlines, clock);
    if (answer.ending == Ending::tooLarge)
        co_return Download{std::nullopt, QStringLiteral("response larger than %1 bytes").arg(maximumFeedSize)};
    if (answer.ending == Ending::timedOut) co_return Download{std::nullopt, QStringLiteral("The request timed out.")};
    if (answer.ending == Ending::broken) co_return Download{std::nullopt, QStringLiteral("response damaged or cut short")};

    const QNetworkReply::NetworkError error = reply->error();
    // Qt also flags 4xx and 5xx answers as errors; those are judged by their status below.
    if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        co_return Download{std::nullopt, reply->errorString()};
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Any status outside 2xx, 304 included: the server did not give the feed.
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
        co_return Download{std::nullopt, QStringLiteral("bad server response (HTTP %1)").arg(status.toInt())};
    if (!status.isValid() && error != QNetworkReply::NoError) co_return Download{std::nullopt, reply->errorString()};
    co_return Download{answer.body, QString()};  // also an answer that is not HTTP
}

}  // namespace updatefeed
