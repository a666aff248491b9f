#pragma once

// The hostile HTTP server and the bound probe, each in a process of its own:
// a test starts the server (HTTP or HTTPS, reached directly or through a
// proxy in a process of its own) and has the probe make one call of a client
// against one of its answers. Test programs that include this define
// KORVALITH_HOSTILE_SERVER, KORVALITH_BOUND_PROBE and KORVALITH_CONNECT_PROXY
// as the three programs' paths.

#include "tests/fakes/PortServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fakes {

// The probe's peak memory over what it held before the call, at most: the
// answer the client holds (answerLimit, 4 MiB), what a client makes of a
// whole answer of that size (the SOAP client's text of it in UTF-16, twice as
// large), and room for the transport's and TLS's buffers. Without the bounds
// the same answers take hundreds of MiB within seconds.
inline constexpr qint64 peakGrowthLimitKiB = 16 * 1024;

// How the agent's clients end each answer.
enum class HostileEnd {
    answered,  // whole and within the limits: the call succeeds
    tooLarge,  // a bound was reached: the head's or the body's
    damaged,   // not what its framing or its encoding says: no answer
};

// Which limit a tooLarge answer passes.
enum class HostileLimit { body, head, headLine };

struct HostileCase {
    const char* shape;
    HostileEnd end;
    bool https;
    // A proxy is named, as http_proxy or https_proxy: an HTTPS row reaches
    // the server through it as hostile.test; a plain-HTTP row goes to
    // 127.0.0.1 (the only plain-HTTP address the clients take), which no
    // proxy carries.
    bool proxied;
    HostileLimit limit = HostileLimit::body;
};

inline std::vector<HostileCase> hostileCases() {
    const struct {
        const char* shape;
        HostileEnd end;
        bool httpsOnly;
        HostileLimit limit;
    } shapes[] = {
        {"chunked-64k", HostileEnd::tooLarge},
        {"chunked-1m", HostileEnd::tooLarge},
        {"header-line", HostileEnd::tooLarge, false, HostileLimit::headLine},
        {"header-lines", HostileEnd::tooLarge, false, HostileLimit::head},
        {"broken-chunk-size", HostileEnd::damaged},
        {"false-gzip", HostileEnd::damaged},
        {"gzip-bomb", HostileEnd::tooLarge},
        {"exact-limit", HostileEnd::answered},
        {"past-limit", HostileEnd::tooLarge},
        {"key-update-head", HostileEnd::tooLarge, true, HostileLimit::head},
        {"key-update-body", HostileEnd::tooLarge, true},
    };
    std::vector<HostileCase> cases;
    for (const bool proxied : {false, true})
        for (const bool https : {false, true})
            for (const auto& shape : shapes)
                if (https || !shape.httpsOnly)
                    cases.push_back(HostileCase{shape.shape, shape.end, https, proxied, shape.limit});
    return cases;
}

// The requests the proxy carries for the probe's three calls (the good one,
// the hostile one and the next): all of them by name, none to 127.0.0.1.
inline int expectedRelayed(const HostileCase& c) { return c.proxied && c.https ? 3 : 0; }

// The limit a tooLarge answer passed, as the REST client and the feed's log name it.
inline QString restLimitWords(const HostileCase& c) {
    switch (c.limit) {
    case HostileLimit::head: return QStringLiteral("head over 65536 bytes");
    case HostileLimit::headLine: return QStringLiteral("head line over 16384 bytes");
    case HostileLimit::body: break;
    }
    return QStringLiteral("over 4194304 bytes");
}

inline QString feedLimitWords(const HostileCase& c) {
    switch (c.limit) {
    case HostileLimit::head: return QStringLiteral("response head larger than 65536 bytes");
    case HostileLimit::headLine: return QStringLiteral("response head line larger than 16384 bytes");
    case HostileLimit::body: break;
    }
    return QStringLiteral("response larger than 4194304 bytes");
}

inline std::string hostileCaseName(const HostileCase& c) {
    std::string name = c.shape;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name + (c.https ? "_https" : "_http") + (c.proxied ? "_proxied" : "");
}

inline void PrintTo(const HostileCase& c, std::ostream* os) { *os << hostileCaseName(c); }

// What the probe said of its calls.
struct ProbeOutcome {
    bool reported = false;  // it ended normally and said all of it
    QString said;           // everything, for messages
    std::optional<QString> failure;  // the hostile call's failure; nothing when it succeeded
    qint64 growthKiB = -1;
    bool nextAnswered = false;
    int relayed = 0;  // requests the proxy carried for the probe
};

class HostileServer {
public:
    // `goodBody`: what a GET of the good shape answers (a signed feed).
    HostileServer(const HostileCase& c, const QByteArray& goodBody = {}) : https_(c.https), byName_(c.https && c.proxied) {
        QStringList arguments;
        if (c.https) arguments << QStringLiteral("--tls") << caFile();
        if (!goodBody.isEmpty()) {
            QFile file(folder_.filePath(QStringLiteral("good-body")));
            if (!file.open(QIODevice::WriteOnly) || file.write(goodBody) != goodBody.size()) return;
            arguments << QStringLiteral("--good-body") << file.fileName();
        }
        server_.emplace(QStringLiteral(KORVALITH_HOSTILE_SERVER), arguments);
        if (c.proxied) proxy_.emplace(QStringLiteral(KORVALITH_CONNECT_PROXY), QStringList());
    }

    // Empty when the server or its proxy did not start.
    QString origin() const {
        if (!server_ || !server_->port() || (proxy_ && !proxy_->port())) return {};
        return QStringLiteral("%1://%2:%3")
            .arg(https_ ? "https" : "http", byName_ ? "hostile.test" : "127.0.0.1")
            .arg(server_->port());
    }

    // Set in the probe's environment besides what the test's own has.
    void setProbeVariable(const QString& name, const QString& value) { probeVariables_.insert(name, value); }

    // `client`'s call against `shape` as the probe made it.
    ProbeOutcome probe(const QString& client, const QString& shape, QStringList extra = {}) {
        if (https_) extra << QStringLiteral("--ca") << caFile();
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The desktop's proxy settings as libcurl reads them: the proxy, or none.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment.remove(QString::fromLatin1(name));
        if (proxy_) {
            const QString proxy = QStringLiteral("http://127.0.0.1:%1").arg(proxy_->port());
            environment.insert(QStringLiteral("http_proxy"), proxy);
            environment.insert(QStringLiteral("https_proxy"), proxy);
        }
        if (testsupport::sanitizedBuild) {
            // AddressSanitizer keeps freed memory in quarantine, which would
            // count as growth: without it the bound holds as in a plain build.
            const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               (options.isEmpty() ? QString() : options + u':') +
                                   QStringLiteral("quarantine_size_mb=0:thread_local_quarantine_size_kb=0"));
        }
        for (const QString& name : probeVariables_.keys()) environment.insert(name, probeVariables_.value(name));
        probe.setProcessEnvironment(environment);
        const qsizetype relayedBefore = proxy_ ? proxy_->said().count("relayed ") : 0;
        probe.start(QStringLiteral(KORVALITH_BOUND_PROBE), QStringList{client, origin(), shape} + extra);
        ProbeOutcome outcome;
        // Past the probe's own watch, which ends it.
        if (!probe.waitForFinished(180000)) {
            probe.kill();
            probe.waitForFinished(10000);
        }
        outcome.said = QString::fromUtf8(probe.readAll());
        const auto line = [&](const QString& pattern) {
            return QRegularExpression(QStringLiteral("^") + pattern + QStringLiteral("$"),
                                      QRegularExpression::MultilineOption)
                .match(outcome.said);
        };
        const auto failed = line(QStringLiteral("failed (.*)"));
        const auto growth = line(QStringLiteral("growth (\\d+)"));
        const auto next = line(QStringLiteral("next (answered|failed .*)"));
        outcome.reported = probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0 &&
                           (failed.hasMatch() || line(QStringLiteral("answered")).hasMatch()) && growth.hasMatch() &&
                           next.hasMatch();
        if (failed.hasMatch()) outcome.failure = failed.captured(1);
        if (growth.hasMatch()) outcome.growthKiB = growth.captured(1).toLongLong();
        outcome.nextAnswered = next.captured(1) == QLatin1String("answered");
        if (proxy_) {
            // Each request is told once it is on its way: the last may still be telling.
            if (byName_) testsupport::spinUntil([&] { return proxy_->said().count("relayed ") - relayedBefore >= 3; });
            outcome.relayed = int(proxy_->said().count("relayed ") - relayedBefore);
        }
        return outcome;
    }

private:
    QString caFile() const { return folder_.filePath(QStringLiteral("ca.pem")); }

    bool https_;
    bool byName_;
    QProcessEnvironment probeVariables_;
    QTemporaryDir folder_;
    std::optional<PortServer> server_;
    std::optional<PortServer> proxy_;
};

}  // namespace fakes
