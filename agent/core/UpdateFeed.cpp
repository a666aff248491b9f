/*
 * Reads the feed's URL and key from the bundle's info, reads the system version from an os-release
 * file, and fetches the feed with one uncached GET. download awaits the transport and turns each
 * way the exchange can end into a Download: a body only for an answered 2xx, otherwise a text for
 * the log.
 */
#include "agent/core/UpdateFeed.h"

#include "platform/bundle/BundleInfo.h"
#include "platform/osrelease/OsRelease.h"

namespace updatefeed {

std::optional<Settings> Settings::fromBundle() {
    const QJsonObject info = platform::bundle::info();
    const QJsonValue url = info.value(feedURLKey);
    const QJsonValue key = info.value(publicKeyKey);
    // Both values must be strings and the key must be non-empty; the URL is then parsed strictly,
    // and an empty or invalid URL also gives nullopt.
    if (!url.isString() || !key.isString() || key.toString().isEmpty()) return std::nullopt;
    const QUrl feedURL(url.toString(), QUrl::StrictMode);
    if (url.toString().isEmpty() || !feedURL.isValid()) return std::nullopt;
    return Settings{feedURL, key.toString()};
}

std::optional<UpdatePolicy::SystemVersion> runningSystemVersion(const QString& osReleasePath) {
    const auto versionID = platform::osrelease::value(QStringLiteral("VERSION_ID"), osReleasePath);
    // A VERSION_ID that does not parse gives nullopt as well.
    return versionID ? UpdatePolicy::SystemVersion::fromText(*versionID) : std::nullopt;
}

std::optional<UpdatePolicy::SystemVersion> runningSystemVersion() {
    return runningSystemVersion(platform::osrelease::systemPath);
}

SystemVersionReader orRunningSystem(SystemVersionReader reader) {
    if (reader) return reader;
    // An empty reader is replaced, so the returned reader can be called in every case.
    return [] { return runningSystemVersion(); };
}

QCoro::Task<Download> download(QUrl url, platform::network::Deadlines deadlines, platform::Clock& clock,
                               const QObject* owner) {
    using Ending = platform::network::Answer::Ending;
    platform::network::Request request;
    request.url = std::move(url);
    request.headers = {{"Cache-Control", "no-cache"}};
    // Its owner's end ends it at once, and so this task.
    const platform::network::Answer answer =
        co_await platform::network::exchange(std::move(request), deadlines, clock, owner);
    // Only answered falls through to the status check; every other ending returns a message here.
    switch (answer.ending) {
    case Ending::answered: break;
    case Ending::tooLarge:
        // The limit passed: the head's own are far below the feed's.
        switch (answer.limit) {
        case platform::network::Answer::Limit::head:
            co_return Download{std::nullopt, QStringLiteral("response head larger than %1 bytes").arg(platform::network::headLimit)};
        case platform::network::Answer::Limit::headLine:
            co_return Download{std::nullopt,
                               QStringLiteral("response head line larger than %1 bytes").arg(platform::network::headLineLimit)};
        default: break;
        }
        co_return Download{std::nullopt, QStringLiteral("response larger than %1 bytes").arg(maximumFeedSize)};
    case Ending::timedOut: co_return Download{std::nullopt, QStringLiteral("The request timed out.")};
    case Ending::broken: co_return Download{std::nullopt, QStringLiteral("response damaged or cut short")};
    case Ending::failed: co_return Download{std::nullopt, answer.errorText};
    }
    // Any status outside 2xx, 304 included: the server did not give the feed.
    if (answer.status < 200 || answer.status > 299)
        co_return Download{std::nullopt, QStringLiteral("bad server response (HTTP %1)").arg(answer.status)};
    // Only a 2xx reaches this point, so the body is set and the error is empty.
    co_return Download{answer.body, QString()};
}

}  // namespace updatefeed
