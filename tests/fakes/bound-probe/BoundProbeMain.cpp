// One of the agent's clients against one answer of the hostile server, in a
// process of its own so that the peak memory it reports is this call's alone.
//   korvalith_bound_probe CLIENT ORIGIN SHAPE [--ca FILE] [--feed-key KEY]
// CLIENT is api (the list of credentials), token (a password grant), soap
// (GetApiVersion) or feed (a check of the signed update feed, whose public
// key is KEY). The probe makes a call the server answers well, then the call
// of SHAPE, then another good call on the same client, and prints:
//   failed <text>     how the call of SHAPE ended, in the client's words
//   answered          or that it succeeded
//   growth <KiB>      the peak resident memory from the start of the call of
//                     SHAPE to the end, over what the process held before it
//   next answered     or "next failed <text>": the call after it
// Exit status 0; 3 when the first good call failed; 4 when the memory grew by
// more than 1 GiB and 5 after 150 s, where the probe ends itself.
#include "agent/core/UpdateFeed.h"
#include "agent/legacy/SoapService.h"
#include "agent/service/RestService.h"
#include "platform/network/HttpTransport.h"

#include <QCoreApplication>
#include <QFile>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Far past what a bound takes to end a call, on a machine as loaded as it
// may be: a row tells which bound ended the call, and a deadline must not
// win that race. Short enough that a call that stalls still ends the row.
constexpr auto requestTimeout = 30s;
constexpr auto wholeTimeout = 60s;

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// Starts the peak (VmHWM) over from what the process holds now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void say(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// Ends the probe when its memory grows past 1 GiB over the baseline, or when
// it runs past its time: a growth or a wait without end is itself the
// answer. It owns what it reads, and it is stopped and joined before what it
// watches ends.
class Watchdog {
public:
    Watchdog() : baseline_(statusKiB("VmRSS:")), thread_([this](std::stop_token stop) { watch(stop); }) {}

    // From now on the growth counts from `baseline`.
    void rebase(long baseline) { baseline_ = baseline; }

private:
    void watch(std::stop_token stop) {
        const auto started = std::chrono::steady_clock::now();
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, stop, 20ms, [] { return false; }) && !stop.stop_requested()) {
            if (statusKiB("VmRSS:") - baseline_.load() > (1L << 20)) {
                say(QStringLiteral("growth over 1 GiB"));
                ::_exit(4);
            }
            if (std::chrono::steady_clock::now() - started > 150s) {
                say(QStringLiteral("still running after 150 s"));
                ::_exit(5);
            }
        }
    }

    std::atomic<long> baseline_;
    std::jthread thread_;  // last: it starts after what it reads and ends before it
};

QString restKind(RestService::RestError::Kind kind) {
    using Kind = RestService::RestError::Kind;
    switch (kind) {
    case Kind::networkError: return QStringLiteral("networkError");
    case Kind::httpError: return QStringLiteral("httpError");
    case Kind::apiError: return QStringLiteral("apiError");
    case Kind::parseError: return QStringLiteral("parseError");
    default: return QStringLiteral("other");
    }
}

QString soapKind(SoapService::SoapError::Kind kind) {
    using Kind = SoapService::SoapError::Kind;
    switch (kind) {
    case Kind::networkError: return QStringLiteral("networkError");
    case Kind::httpError: return QStringLiteral("httpError");
    case Kind::soapFault: return QStringLiteral("soapFault");
    case Kind::parseError: return QStringLiteral("parseError");
    case Kind::emptyResponse: return QStringLiteral("emptyResponse");
    }
    return QString();
}

// A call of SHAPE: nothing when it succeeded, else how it failed.
using Call = std::function<std::optional<QString>(const QString& shape)>;

// The task's failure in the client's words; nothing when it succeeded.
// QCoro's waitFor() never returns from a task that throws: the task is
// awaited here, where its exception is caught.
template <typename T>
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
        co_return std::nullopt;
    } catch (const RestService::RestError& error) {
        co_return restKind(error.kind()) + u' ' + error.errorDescription().value_or(QString());
    } catch (const SoapService::SoapError& error) {
        co_return soapKind(error.kind()) + u' ' + error.errorDescription().value_or(QString());
    } catch (const std::exception& error) {
        co_return QString::fromUtf8(error.what());
    }
}

template <typename T>
std::optional<QString> outcome(QCoro::Task<T> task) {
    auto failure = failureOf(std::move(task));
    return QCoro::waitFor(std::move(failure));
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.size() < 3) {
        std::fputs("usage: korvalith_bound_probe CLIENT ORIGIN SHAPE [--ca FILE] [--feed-key KEY]\n", stderr);
        return 2;
    }
    const QString client = arguments.takeFirst();
    const QString origin = arguments.takeFirst();
    const QString shape = arguments.takeFirst();
    QString feedKey;
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--ca")) {
            QFile authority(arguments[i + 1]);
            if (!authority.open(QIODevice::ReadOnly)) return 2;
            platform::network::setExtraAuthorities({authority.readAll()});
        } else if (arguments[i] == QLatin1String("--feed-key")) {
            feedKey = arguments[i + 1];
        }
    }

    Watchdog watchdog;

    RestService::Environment environment;
    environment.requestTimeout = requestTimeout;
    environment.tokenTimeout = requestTimeout;
    environment.wholeTransferTimeout = wholeTimeout;
    RestService rest(RestService::Configuration{QUrl(origin), QUrl(origin), QStringLiteral("probe"), QString()},
                     environment);

    Call call;
    if (client == QLatin1String("api")) {
        call = [&](const QString& answer) {
            // The server answers as the bearer token says.
            rest.applyTokens(RestService::TokenResponse{answer, 3600, {}, {}, {}});
            return outcome(rest.listCredentials());
        };
    } else if (client == QLatin1String("token")) {
        call = [&](const QString& answer) { return outcome(rest.login(answer, QStringLiteral("secret"))); };
    } else if (client == QLatin1String("soap")) {
        call = [&](const QString& answer) {
            SoapService::setEnvironment(SoapService::Environment{
                QUrl(origin + u'/' + answer + QStringLiteral("/ws.asmx")), nullptr, requestTimeout, QStringLiteral("t")});
            return outcome(SoapService::getApiVersion());
        };
    } else if (client == QLatin1String("feed")) {
        call = [&](const QString& answer) -> std::optional<QString> {
            std::function<int(const QList<UpdatePolicy::Item>&)> count = [](const QList<UpdatePolicy::Item>& items) {
                return int(items.size());
            };
            auto reading = updatefeed::read<int>(
                updatefeed::Settings{QUrl(origin + u'/' + answer + QStringLiteral("/appcast.xml")), feedKey},
                platform::network::Deadlines{requestTimeout, wholeTimeout, requestTimeout}, platform::Clock::system(),
                std::move(count));
            const auto checked = QCoro::waitFor(std::move(reading));
            if (checked.verdict) return std::nullopt;
            return checked.error;
        };
    } else {
        std::fprintf(stderr, "no such client: %s\n", qPrintable(client));
        return 2;
    }

    if (const auto failure = call(QStringLiteral("good"))) {
        std::fprintf(stderr, "the good answer failed: %s\n", qPrintable(*failure));
        return 3;
    }
    resetPeak();
    const long baseline = statusKiB("VmRSS:");
    watchdog.rebase(baseline);
    const auto failure = call(shape);
    say(failure ? QStringLiteral("failed ") + *failure : QStringLiteral("answered"));
    const auto next = call(QStringLiteral("good"));
    say(QStringLiteral("growth %1").arg(statusKiB("VmHWM:") - baseline));
    say(next ? QStringLiteral("next failed ") + *next : QStringLiteral("next answered"));
    return 0;
}
