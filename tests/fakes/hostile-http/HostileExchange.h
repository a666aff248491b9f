#pragma once

// The hostile HTTP server and the bound probe, each in a process of its own:
// a test starts the server (HTTP or HTTPS) and has the probe make one call of
// a client against one of its answers. Test programs that include this define
// KORVALITH_HOSTILE_SERVER and KORVALITH_BOUND_PROBE as the two programs' paths.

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
// answer the client holds (answerLimit, 4 MiB), what Qt may hold of one
// connection's bytes (the relay's connectionLimit, 5 MiB) and room for Qt's
// copies of them on the way. Without the bounds the same answers take
// hundreds of MiB within seconds.
inline constexpr qint64 peakGrowthLimitKiB = 24 * 1024;

// How the agent's clients end each answer.
enum class HostileEnd {
    tooLarge,    // a bound was reached: the client's, or the relay's on the connection
    damaged,     // not the answer asked for: an encoding the request refused
    unreadable,  // Qt took the broken framing for the end: the client cannot read what came
};

struct HostileCase {
    const char* shape;
    HostileEnd end;
    bool https;
};

inline std::vector<HostileCase> hostileCases() {
    const std::pair<const char*, HostileEnd> shapes[] = {
        {"chunked-64k", HostileEnd::tooLarge},       {"chunked-1m", HostileEnd::tooLarge},
        {"header-line", HostileEnd::tooLarge},       {"header-lines", HostileEnd::tooLarge},
        {"broken-chunk-size", HostileEnd::unreadable}, {"false-gzip", HostileEnd::damaged},
        {"gzip-bomb", HostileEnd::damaged},
    };
    std::vector<HostileCase> cases;
    for (const bool https : {false, true})
        for (const auto& [shape, end] : shapes) cases.push_back(HostileCase{shape, end, https});
    return cases;
}

inline std::string hostileCaseName(const HostileCase& c) {
    std::string name = c.shape;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name + (c.https ? "_https" : "_http");
}

inline void PrintTo(const HostileCase& c, std::ostream* os) { *os << hostileCaseName(c); }

// What the probe said of its calls.
struct ProbeOutcome {
    bool reported = false;  // it ended normally and said all of it
    QString said;           // everything, for messages
    std::optional<QString> failure;  // the hostile call's failure; nothing when it succeeded
    qint64 growthKiB = -1;
    bool nextAnswered = false;
};

class HostileServer {
public:
    // `goodBody`: what a GET of the good shape answers (a signed feed).
    explicit HostileServer(bool https, const QByteArray& goodBody = {}) {
        QStringList arguments;
        if (https) arguments << QStringLiteral("--tls") << caFile();
        if (!goodBody.isEmpty()) {
            QFile file(folder_.filePath(QStringLiteral("good-body")));
            if (!file.open(QIODevice::WriteOnly) || file.write(goodBody) != goodBody.size()) return;
            arguments << QStringLiteral("--good-body") << file.fileName();
        }
        server_.start(QStringLiteral(KORVALITH_HOSTILE_SERVER), arguments);
        if (!server_.waitForStarted(10000)) return;
        while (!server_.canReadLine() && server_.waitForReadyRead(10000)) {
        }
        bool ok = false;
        const int port = server_.readLine().trimmed().toInt(&ok);
        if (ok) origin_ = QStringLiteral("%1://127.0.0.1:%2").arg(https ? "https" : "http").arg(port);
    }
    ~HostileServer() {
        server_.kill();
        server_.waitForFinished(10000);
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // Empty when the server did not start.
    const QString& origin() const { return origin_; }

    // `client`'s call against `shape` as the probe made it.
    ProbeOutcome probe(const QString& client, const QString& shape, QStringList extra = {}) const {
        if (origin_.startsWith(QLatin1String("https"))) extra << QStringLiteral("--ca") << caFile();
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        if (testsupport::sanitizedBuild) {
            // AddressSanitizer keeps freed memory in quarantine, which would
            // count as growth: without it the bound holds as in a plain build.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            const QString options = environment.value(QStringLiteral("ASAN_OPTIONS"));
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               (options.isEmpty() ? QString() : options + u':') +
                                   QStringLiteral("quarantine_size_mb=0:thread_local_quarantine_size_kb=0"));
            probe.setProcessEnvironment(environment);
        }
        probe.start(QStringLiteral(KORVALITH_BOUND_PROBE), QStringList{client, origin_, shape} + extra);
        ProbeOutcome outcome;
        if (!probe.waitForFinished(90000)) {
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
        return outcome;
    }

private:
    QString caFile() const { return folder_.filePath(QStringLiteral("ca.pem")); }

    QTemporaryDir folder_;
    QProcess server_;
    QString origin_;
};

}  // namespace fakes
