// The agent's TLS secrets stay in it: with SSLKEYLOGFILE in its environment
// (a developer's shell, a desktop that sets it for a browser), an HTTPS
// exchange writes nothing there. libcurl reads the variable once per
// process, so the calls run in the probe, a process of its own.
#include "tests/fakes/hostile-http/HostileExchange.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(TlsSecrets, SslKeyLogFileNeverMakesTheAgentWriteThem) {
    fakes::HostileServer server(fakes::HostileCase{"broken-chunk-size", fakes::HostileEnd::damaged, true, false});
    ASSERT_FALSE(server.origin().isEmpty()) << "the server did not start";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString keyLog = folder.filePath(QStringLiteral("keys.log"));
    server.setProbeVariable(QStringLiteral("SSLKEYLOGFILE"), keyLog);

    // Three HTTPS exchanges: a good answer, a damaged one and the next.
    const fakes::ProbeOutcome outcome = server.probe(QStringLiteral("token"), QStringLiteral("broken-chunk-size"));

    ASSERT_TRUE(outcome.reported) << outcome.said.toStdString();
    EXPECT_TRUE(outcome.nextAnswered) << outcome.said.toStdString();
    EXPECT_FALSE(QFileInfo::exists(keyLog)) << "the agent wrote its TLS secrets to " << keyLog.toStdString();
}

}  // namespace
