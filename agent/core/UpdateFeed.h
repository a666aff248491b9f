#pragma once

#include "agent/core/UpdatePolicy.h"
#include "agent/foundation/crypto/Crypto.h"
#include "platform/clock/Clock.h"
#include "platform/network/HttpTransport.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

// Reading the signed update feed: where it is (Info.json), the one request
// that fetches it, and the checks that run off the main thread. Shared by the
// required-update monitor and the updater.
namespace updatefeed {

inline const QString feedURLKey = QStringLiteral("KorvalithUpdateFeedURL");
inline const QString publicKeyKey = QStringLiteral("KorvalithUpdatePublicEDKey");
// The transport's deadlines of a check (the monitor's and the updater's
// settings hold a copy, which tests replace). A real feed arrives within
// seconds. A server that has not begun its answer after `head`, or not
// ended it after `whole`, is given up, so a check always ends and the next
// one can run; none without a byte moving.
inline constexpr platform::network::Deadlines deadlines{std::chrono::seconds(20), std::chrono::seconds(60), {}};
// A real feed is a few kilobytes; a body past this is cut off and counts as a
// failed download, so a broken or hostile server cannot fill the memory.
inline constexpr qint64 maximumFeedSize = platform::network::answerLimit;

struct Settings {
    QUrl url;
    QString publicKey;

    // nullopt unless the feed URL is a text forming a valid URL and the key a non-empty text.
    static std::optional<Settings> fromBundle();
};

// The running system's version: VERSION_ID of the os-release file ("12" is
// 12.0.0). nullopt when it is missing or no version, and then every release
// counts as compatible.
std::optional<UpdatePolicy::SystemVersion> runningSystemVersion(const QString& osReleasePath);
std::optional<UpdatePolicy::SystemVersion> runningSystemVersion();

// How a check learns the system's version; tests give their own.
using SystemVersionReader = std::function<std::optional<UpdatePolicy::SystemVersion>()>;
// `reader`, or the os-release reader when it is empty.
SystemVersionReader orRunningSystem(SystemVersionReader reader);

struct Download {
    std::optional<QByteArray> body;  // a 2xx answer's body
    QString error;                   // else what went wrong, for the log
};

// One GET without any cache, given up when a deadline passes on `clock`, as
// soon as the body grows past maximumFeedSize or the answer is broken, or
// ended when `owner` (if any) goes, so that the task ends with it. Main thread.
QCoro::Task<Download> download(QUrl url, platform::network::Deadlines deadlines, platform::Clock& clock,
                               const QObject* owner = nullptr);

template <typename Verdict>
struct Outcome {
    std::optional<Verdict> verdict;
    QString error;  // when there is no verdict: the error's text ("unsigned", a transport text…)
};

// Downloads the feed, then verifies it, reads its items and evaluates them on
// a worker thread; resumes on the calling thread with the result as one value.
// The XML parser only ever sees bytes whose signature verified. The task owns
// its arguments; `clock` must outlive it; the download ends with `owner`.
// Call it in a statement of its own and await the task after: GCC 12
// destroys a lambda written inside a co_await expression at the wrong address.
template <typename Verdict>
QCoro::Task<Outcome<Verdict>> read(Settings settings, platform::network::Deadlines deadlines, platform::Clock& clock,
                                   std::function<Verdict(const QList<UpdatePolicy::Item>&)> evaluate,
                                   const QObject* owner = nullptr) {
    const Download fetched = co_await download(settings.url, deadlines, clock, owner);
    if (!fetched.body) co_return Outcome<Verdict>{std::nullopt, fetched.error};
    // Named steps rather than one expression: GCC 12 destroys temporaries of a
    // "co_return co_await" twice.
    QFuture<Outcome<Verdict>> checked = QtConcurrent::run(
        [body = *fetched.body, key = settings.publicKey, evaluate = std::move(evaluate)]() {
            const crypto::ThreadStateRelease releasedAfterwards;
            try {
                const QByteArray signedBytes = UpdatePolicy::verifySignedFeed(body, key);
                return Outcome<Verdict>{evaluate(UpdatePolicy::parseItems(signedBytes)), QString()};
            } catch (const UpdatePolicy::PolicyError& error) {
                return Outcome<Verdict>{std::nullopt, error.name()};
            }
        });
    Outcome<Verdict> outcome = co_await checked;
    co_return outcome;
}

}  // namespace updatefeed
