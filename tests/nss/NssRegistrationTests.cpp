// The module in real NSS databases, through NSS's own tools: registered by
// our code, seen by certutil as a user certificate with its key, used by
// cmsutil to sign through the test agent, and removed again without a trace.
#include "platform/nss/TokenDatabases.h"
#include "platform/process/CommandRunner.h"
#include "shared/SharedPaths.h"
#include "shared/TokenConfiguration.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/fakes/TestSigningKey.h"
#include "tests/support/FifoTrap.h"
#include "tests/support/Readme.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

using platform::nss::Outcome;
using platform::nss::TokenDatabases;
using testsupport::ScratchDir;
using Result = Outcome::Result;

namespace {

// Every registration test registers this build-time module path, and registeredLibrary compares
// what NSS stores against it, so any change in how the path is spelled fails those checks.
const QString modulePath = QStringLiteral(KORVALITH_PKCS11_MODULE);
// The bytes signed in the CMS test and drawn into the PDF; its non-ASCII letters make the signed
// content multibyte UTF-8, written to disk verbatim.
const QByteArray document = QByteArrayLiteral("Hotărârea nr. 3 din 16.12.2026\n");

// The real programs, counted.
class CountingRunner final : public platform::CommandRunner {
public:
    // Counts each call before forwarding it to the system runner; the idempotency test sets runs
    // to 0 and expects it to stay 0, which proves that no NSS tool was started.
    platform::CommandResult run(const QString& program, const QStringList& arguments,
                                std::chrono::milliseconds timeout) override {
        ++runs;
        return platform::CommandRunner::system().run(program, arguments, timeout);
    }
    // Forwarded without counting: only run() calls show up in runs.
    bool startDetached(const QString& program, const QStringList& arguments, QString* error) override {
        return platform::CommandRunner::system().startDetached(program, arguments, error);
    }
    // Public so that a test can reset and read it between steps.
    int runs = 0;
};

using testsupport::ToolRun;

// Gives each tool call a short form; ToolRun carries the exit code and the output that the
// assertions print on failure.
ToolRun run(const QString& program, const QStringList& arguments) { return testsupport::runTool(program, arguments); }

// Every file of a folder with its content, to show nothing changed.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    // Keyed by bare file name with a SHA-256 of the content, so comparing two snapshots with ==
    // catches a changed, added or removed file.
    QMap<QString, QByteArray> files;
    // No Subdirectories flag, so only the folder's own files count; Hidden brings in .parentlock;
    // without QDir::System Qt leaves out FIFOs, sockets and devices, so a snapshot never opens a
    // planted FIFO.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QFileInfo(path).fileName(),
                     QCryptographicHash::hash(testsupport::readAll(path), QCryptographicHash::Sha256));
    }
    return files;
}

// Each test gets a fresh scratch folder with a home inside it, and a TokenDatabases built over
// that home with its own state file and the counting runner.
class NssRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped before anything is made, so a sanitized build runs none of these tests.
        if (testsupport::sanitizedBuild) GTEST_SKIP() << "NSS's tools are not instrumented; they cannot load a sanitized module";
        // An ASSERT in SetUp ends the test before its body runs, naming the missing tool.
        for (const char* tool : {"certutil", "modutil", "cmsutil", "openssl"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool;
        QDir().mkpath(home);
        // The state file's path is reused by tests that delete it to make the registration ask NSS
        // again.
        databases = TokenDatabases::create(home, scratch.file(QStringLiteral("state.json")), runner);
    }

    // Stops an agent still running so it never outlives its test: terminate, up to 10 s of grace,
    // then kill; the last wait reaps the process.
    void TearDown() override {
        if (agent.state() != QProcess::NotRunning) {
            agent.terminate();
            if (!agent.waitForFinished(10000)) agent.kill();
            agent.waitForFinished();
        }
    }

    // Writes a token configuration with a single container called test-signer to the path derived
    // from the process environment; the tests then expect NSS to show that key as the nickname
    // korvalith:test-signer.
    void publish(const TestSigningKey& key) {
        TokenConfiguration configuration;
        configuration.containers = {key.container("test-signer")};
        // Dereferences the serialization result without checking, so this step presumes it
        // succeeded.
        const auto bytes = *configuration.serialize();
        const QString path = QString::fromStdString(TokenConfiguration::filePath(sharedpaths::processEnvironment()));
        QDir().mkpath(QFileInfo(path).absolutePath());
        testsupport::writeAll(path, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    }

    // Blocks until the agent prints "listening", so the NSS tool started next finds it; the output
    // stays in agentOutput, where later checks look for the agent's request lines.
    void startAgent(const QString& keyPath, const QString& reply = QStringLiteral("sign")) {
        agent.start(QStringLiteral(KORVALITH_SIGNING_AGENT),
                    {QStringLiteral("--key"), keyPath, QStringLiteral("--reply"), reply});
        ASSERT_TRUE(agent.waitForStarted());
        // A loop because output can arrive in pieces; each wait allows 20 s before failing.
        while (!agentOutput.contains("listening\n")) {
            ASSERT_TRUE(agent.waitForReadyRead(20000)) << "the agent did not start listening";
            agentOutput += agent.readAllStandardOutput();
        }
    }

    // A database as an application makes it.
    void makeDatabase(const QString& folder) {
        QDir().mkpath(folder);
        // certutil -N with an empty password, as an application's first start does; tests use this
        // to turn a profile without a database into one the registration acts on.
        const ToolRun made = run(QStringLiteral("certutil"), {QStringLiteral("-N"), QStringLiteral("-d"),
                                                              QStringLiteral("sql:") + folder, QStringLiteral("--empty-password")});
        ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    }

    // The library NSS has under our name, or nothing. (modutil fails when the
    // slot has no token, after listing the module.)
    static QString registeredLibrary(const QString& folder) {
        // The exit code is ignored on purpose (see above): only the output is read.
        const ToolRun listed = run(QStringLiteral("modutil"), {QStringLiteral("-dbdir"), QStringLiteral("sql:") + folder,
                                                               QStringLiteral("-list"), QStringLiteral("Korvalith")});
        // Compiled once; ".*" stops at the newline, so the capture is the rest of that one line,
        // and trimmed() drops its padding. With no match, captured(1) is empty, which callers take
        // as "not registered".
        static const QRegularExpression library(QStringLiteral("Library file: (.*)\\n"));
        return library.match(listed.output).captured(1).trimmed();
    }

    // The shared NSS database below the scratch home; on a fresh home it is the only database the
    // first test expects an outcome for.
    QString shared() const { return home + QStringLiteral("/.pki/nssdb"); }
    // Follows firefoxRoot, so the same profile name resolves to another folder once a test
    // switches the root.
    QString firefoxProfile(const QString& name) const { return firefoxRoot + QLatin1Char('/') + name; }
    // Overwrites profiles.ini under the current root with one relative section per name, numbered
    // from 0, whose Path equals its Name: {"a", "b"} gives [Profile0] Name=a Path=a and [Profile1]
    // Name=b Path=b.
    void listFirefoxProfiles(const QStringList& names) {
        QByteArray ini;
        for (int i = 0; i < names.size(); ++i)
            ini += QStringLiteral("[Profile%1]\nName=%2\nIsRelative=1\nPath=%2\n\n").arg(i).arg(names[i]).toUtf8();
        QDir().mkpath(firefoxRoot);
        testsupport::writeAll(firefoxRoot + QStringLiteral("/profiles.ini"), ini);
    }

    // Returns the result of the first outcome whose directory equals folder exactly, so paths must
    // be spelled the same way; with no match it records a test failure and returns skipped.
    static Result resultFor(const QList<Outcome>& outcomes, const QString& folder, Outcome::Reason* reason = nullptr) {
        for (const Outcome& outcome : outcomes) {
            if (outcome.directory != folder) continue;
            // The reason is written only on a match; otherwise the caller's Reason keeps its
            // default.
            if (reason) *reason = outcome.reason;
            return outcome.result;
        }
        ADD_FAILURE() << "no outcome for " << folder.toStdString();
        return Result::skipped;
    }

    // Declared before home so home's initializer can use it: members are initialized in
    // declaration order.
    ScratchDir scratch;
    const QString home = scratch.file(QStringLiteral("home"));
    // Where Firefox keeps its profiles.ini: here for an older user, below
    // ~/.config/mozilla for a new one.
    const QString oldFirefoxRoot = home + QStringLiteral("/.mozilla/firefox");
    const QString newFirefoxRoot = home + QStringLiteral("/.config/mozilla/firefox");
    // Not const: tests switch it between the two layouts before listing or naming profiles.
    QString firefoxRoot = oldFirefoxRoot;
    // Declared before databases, so it is destroyed after the TokenDatabases that was given it.
    CountingRunner runner;
    std::unique_ptr<TokenDatabases> databases;
    QProcess agent;
    // Grows across startAgent and later reads; table-driven tests clear it per row so one row's
    // request line cannot satisfy the next.
    QByteArray agentOutput;
};

}  // namespace

// The key of the test agent with a certificate issued by a test CA, as the
// remote service's certificates are.
struct IssuedKey {
    TestSigningKey signer;
    // The test CA in PEM: NSS must trust it before it signs, and OpenSSL verifies against it.
    QByteArray authorityPem;
};

// Reads the key's own private key back so the test CA can issue a certificate for exactly that
// key; the returned signer carries the issued certificate in place of its own.
IssuedKey issuedKey() {
    const TestSigningKey key = TestSigningKey::generate(2048);
    const QByteArray pem = key.privateKeyPem();
    // A read-only memory BIO over pem's bytes; pem lives until the end of the function, past
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    testcerts::CertificateProfile profile;
    profile.subject = {{QStringLiteral("CN"), QStringLiteral("Ion Popescu")}};
    profile.keyUsage = QStringLiteral("critical,digitalSignature,nonRepudiation");
    profile.serial = QByteArray::fromHex("4b56");  // the CA has 01
    // Owned with EVP_PKEY_free as deleter; it holds null if the PEM does not parse.
    profile.key = testcerts::KeyRef(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    // The parsed key does not depend on the BIO, so freeing it here is fine.
    BIO_free(bio);
    const auto authority = testcerts::TestAuthority::createRoot();
    // Dereferences withCertificate's result unchecked, presuming the issued certificate fits the
    // key.
    return {*key.withCertificate(authority.issue(profile).der()), authority.certificate().pem()};
}

TEST_F(NssRegistration, AFreshHomeGetsASharedDatabaseWhereNssSignsWithTheUserCertificate) {
    const IssuedKey issued = issuedKey();
    publish(issued.signer);
    // A fresh home has no profiles, so exactly one outcome, for the shared database, is expected.
    const QList<Outcome> outcomes = databases->registerModule(modulePath);
    ASSERT_EQ(outcomes.size(), 1);
    EXPECT_EQ(outcomes.front().directory, shared());
    // On failure the reason's detail is printed, which carries what a tool said.
    EXPECT_EQ(outcomes.front().result, Result::registered) << outcomes.front().reason.detail.toStdString();
    EXPECT_EQ(registeredLibrary(shared()), modulePath);

    // The token's certificate with its key: a user certificate.
    const ToolRun listed = run(QStringLiteral("certutil"), {QStringLiteral("-L"), QStringLiteral("-d"),
                                                            QStringLiteral("sql:") + shared(), QStringLiteral("-h"),
                                                            QStringLiteral("all")});
    ASSERT_EQ(listed.exitCode, 0) << listed.output.toStdString();
    // The trust flags u,u,u mark a certificate whose private key is on the token; the newlines on
    // both sides make the nickname match a whole line.
    EXPECT_TRUE(listed.output.contains(QRegularExpression(QStringLiteral("\\nkorvalith:test-signer +u,u,u\\n"))))
        << listed.output.toStdString();
    // The token must present itself as ready, not as one that still needs initializing.
    EXPECT_FALSE(listed.output.contains(QStringLiteral("needs user init"))) << listed.output.toStdString();

    // A CMS signature made by NSS through the module and the agent, with no
    // password asked (standard input is closed), verified by OpenSSL. NSS
    // signs only for a certificate whose issuer it trusts.
    const QString keyPath = scratch.file(QStringLiteral("key.pem"));
    const QString authorityPath = scratch.file(QStringLiteral("authority.pem"));
    const QString documentPath = scratch.file(QStringLiteral("document"));
    const QString signaturePath = scratch.file(QStringLiteral("document.p7s"));
    testsupport::writeAll(keyPath, issued.signer.privateKeyPem());
    testsupport::writeAll(authorityPath, issued.authorityPem);
    testsupport::writeAll(documentPath, document);
    // Trusts the test CA with C,C,C in the shared database, as the comment above requires for
    // signing.
    const ToolRun trusted = run(QStringLiteral("certutil"),
                                {QStringLiteral("-A"), QStringLiteral("-n"), QStringLiteral("Test Root CA"),
                                 QStringLiteral("-t"), QStringLiteral("C,C,C"), QStringLiteral("-i"), authorityPath,
                                 QStringLiteral("-d"), QStringLiteral("sql:") + shared()});
    ASSERT_EQ(trusted.exitCode, 0) << trusted.output.toStdString();
    // The agent starts only now, right before cmsutil, which is the first tool that needs it to
    // sign.
    startAgent(keyPath);
    // -T leaves the content out of the signature, which is why OpenSSL gets the document
    // separately with -content below.
    const ToolRun signing = run(QStringLiteral("cmsutil"),
                                {QStringLiteral("-S"), QStringLiteral("-N"), QStringLiteral("korvalith:test-signer"),
                                 QStringLiteral("-H"), QStringLiteral("SHA256"), QStringLiteral("-T"),
                                 QStringLiteral("-Y"), QStringLiteral("NONE"), QStringLiteral("-i"), documentPath,
                                 QStringLiteral("-o"), signaturePath, QStringLiteral("-d"),
                                 QStringLiteral("sql:") + shared()});
    ASSERT_EQ(signing.exitCode, 0) << signing.output.toStdString();
    // The line the agent prints for each signature it is asked for; the trailing space keeps a
    // longer container name from matching.
    const QByteArray request = "request test-signer 2.16.840.1.101.3.4.2.1 ";
    while (!agentOutput.contains(request) && agent.waitForReadyRead(5000)) agentOutput += agent.readAllStandardOutput();
    EXPECT_TRUE(agentOutput.contains(request)) << agentOutput.toStdString();
    // -binary keeps OpenSSL from changing the document's line ending before hashing, and -purpose
    // any skips a purpose check the test certificate is not made for.
    const ToolRun verified = run(QStringLiteral("openssl"),
                                 {QStringLiteral("cms"), QStringLiteral("-verify"), QStringLiteral("-binary"),
                                  QStringLiteral("-inform"), QStringLiteral("DER"), QStringLiteral("-in"), signaturePath,
                                  QStringLiteral("-content"), documentPath, QStringLiteral("-CAfile"), authorityPath,
                                  QStringLiteral("-purpose"), QStringLiteral("any"), QStringLiteral("-out"),
                                  QStringLiteral("/dev/null")});
    EXPECT_EQ(verified.exitCode, 0) << verified.output.toStdString();
    EXPECT_TRUE(verified.output.contains(QStringLiteral("Verification successful"))) << verified.output.toStdString();
}

// The pdfsig commands the README gives sign a PDF through the shared
// database and the agent, and check the signature.
TEST_F(NssRegistration, TheReadmesPdfsigCommandsSignThroughTheToken) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("pdfsig")).isEmpty());
    // Takes the README's lines that mention pdfsig, so editing the README changes what this test
    // runs.
    const QStringList commands = testsupport::readme::commandLines(QStringLiteral(KORVALITH_SOURCE_DIR "/README.md"),
                                                                   QStringLiteral("pdfsig"));
    // The three are used in order: the first lists certificates, the second writes
    // document-signed.pdf, the third checks it.
    ASSERT_EQ(commands.size(), 3) << commands.join(QLatin1Char('\n')).toStdString();
    const IssuedKey issued = issuedKey();
    publish(issued.signer);
    // On a fresh home the first outcome is the shared database's, the one the README's commands
    // use.
    ASSERT_EQ(databases->registerModule(modulePath).value(0).result, Result::registered);
    const QString keyPath = scratch.file(QStringLiteral("key.pem"));
    testsupport::writeAll(keyPath, issued.signer.privateKeyPem());
    startAgent(keyPath);
    const QString folder = scratch.file(QStringLiteral("documents"));
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        QPdfWriter writer(folder + QStringLiteral("/document.pdf"));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QString::fromUtf8(document));
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // HOME is the scratch home, so the README's paths below ~ reach the test's shared database.
    environment.insert(QStringLiteral("HOME"), home);
    QStringList said;
    for (QString command : commands) {
        // The README's placeholder becomes the container's name.
        command.replace(QStringLiteral("<certificate name>"), QStringLiteral("test-signer"));
        const testsupport::ToolRun ran =
            testsupport::runTool(QStringLiteral("bash"), {QStringLiteral("-c"), command}, environment, folder);
        said << ran.output;
        EXPECT_EQ(ran.exitCode, 0) << command.toStdString() << "\n" << ran.output.toStdString();
    }
    ASSERT_EQ(said.size(), 3);
    EXPECT_TRUE(said[0].contains(QStringLiteral("korvalith:test-signer"))) << said[0].toStdString();
    // The signing command's output is printed if its file is missing.
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/document-signed.pdf"))) << said[1].toStdString();
    EXPECT_TRUE(said[2].contains(QStringLiteral("Signature Validation: Signature is Valid."))) << said[2].toStdString();
    while (agent.waitForReadyRead(1000)) agentOutput += agent.readAllStandardOutput();
    agentOutput += agent.readAllStandardOutput();
    // pdfsig asks for the signature twice; the README tells the user to
    // authorise both.
    EXPECT_EQ(agentOutput.count("request test-signer 2.16.840.1.101.3.4.2.1 "), 2) << agentOutput.toStdString();
}

// A TLS log-in with a client certificate through NSS's own client: the
// module's answer to a signature that cannot be had (no agent, or the user
// cancelled) ends the handshake at once with NSS's error for it.
TEST_F(NssRegistration, AnNssTlsClientEndsAtOnceWithoutAnAgentAndWhenTheUserCancels) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("tstclnt")).isEmpty());
    const TestSigningKey client = TestSigningKey::generate(2048);
    // The server's key has the name localhost for its certificate.
    const TestSigningKey server = TestSigningKey::generate(2048, QStringLiteral("localhost"));
    publish(client);
    ASSERT_EQ(databases->registerModule(modulePath).value(0).result, Result::registered);
    const QString keyPath = scratch.file(QStringLiteral("client.pem"));
    testsupport::writeAll(keyPath, client.privateKeyPem());
    // s_server reads key and certificate from this one file.
    testsupport::writeAll(scratch.file(QStringLiteral("server.pem")), server.privateKeyPem() + server.certificatePem());

    // The server insists on a client certificate (TLS 1.2: the token does not sign with PSS).
    QProcess tlsServer;
    // Merged so the ACCEPT line is seen on whichever channel it comes.
    tlsServer.setProcessChannelMode(QProcess::MergedChannels);
    // Port 0 lets the system pick a free port; -Verify 1 makes a client certificate required.
    tlsServer.start(QStringLiteral("openssl"), {QStringLiteral("s_server"), QStringLiteral("-accept"),
                                                QStringLiteral("127.0.0.1:0"), QStringLiteral("-cert"),
                                                scratch.file(QStringLiteral("server.pem")), QStringLiteral("-Verify"),
                                                QStringLiteral("1"), QStringLiteral("-tls1_2"), QStringLiteral("-www")});
    // A port of its own: it says which on its "ACCEPT 127.0.0.1:<port>" line.
    QByteArray serverOutput;
    while (!serverOutput.contains("ACCEPT") || !serverOutput.mid(serverOutput.indexOf("ACCEPT")).contains('\n')) {
        ASSERT_TRUE(tlsServer.waitForReadyRead(20000)) << "the TLS server did not start: " << serverOutput.toStdString();
        serverOutput += tlsServer.readAll();
    }
    const QByteArray acceptLine = serverOutput.mid(serverOutput.indexOf("ACCEPT")).split('\n').first().trimmed();
    const QString port = QString::fromLatin1(acceptLine.mid(acceptLine.lastIndexOf(':') + 1));
    // toInt() gives 0 for anything not a number, so this catches a line that did not parse.
    ASSERT_GT(port.toInt(), 0) << acceptLine.toStdString();
    auto logIn = [&] {
        return run(QStringLiteral("tstclnt"),
                   {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port,
                    QStringLiteral("-d"), QStringLiteral("sql:") + shared(), QStringLiteral("-n"),
                    QStringLiteral("korvalith:test-signer"), QStringLiteral("-V"), QStringLiteral("tls1.2:tls1.2"),
                    QStringLiteral("-o"), QStringLiteral("-Q")});
    };
    struct Row {
        const char* name;
        const char* reply;  // nullptr: no agent
        const char* error;  // nullptr: logged in
    };
    // NoAgent comes first, when no agent runs; each later row starts its own agent and stops it at
    // the row's end.
    const Row rows[] = {
        {"NoAgent", nullptr, "SEC_ERROR_PKCS11_FUNCTION_FAILED"},
        {"Cancelled", "cancel", "SSL_ERROR_SIGN_HASHES_FAILURE"},
        {"Signed", "sign", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        agentOutput.clear();
        // Only rows with a reply start an agent.
        if (row.reply) startAgent(keyPath, QString::fromLatin1(row.reply));
        const ToolRun loggedIn = logIn();
        if (row.error) {
            // -1: still waiting after a minute.
            EXPECT_NE(loggedIn.exitCode, -1) << loggedIn.output.toStdString();
            // A failed handshake must also end with a nonzero exit code, not only print the error.
            EXPECT_NE(loggedIn.exitCode, 0) << loggedIn.output.toStdString();
            EXPECT_TRUE(loggedIn.output.contains(QString::fromLatin1(row.error))) << loggedIn.output.toStdString();
        } else {
            EXPECT_EQ(loggedIn.exitCode, 0) << loggedIn.output.toStdString();
        }
        if (row.reply) {
            // Even a cancelled request must have reached the agent; it is then stopped, since
            // startAgent cannot start a QProcess that is still running.
            while (!agentOutput.contains("request test-signer") && agent.waitForReadyRead(5000))
                agentOutput += agent.readAllStandardOutput();
            EXPECT_TRUE(agentOutput.contains("request test-signer ")) << agentOutput.toStdString();
            agent.terminate();
            agent.waitForFinished();
        }
    }
    // Killed and reaped so the server does not outlive the test.
    tlsServer.kill();
    tlsServer.waitForFinished();
}

// The agent keeps what it registered in its data folder: a FIFO there is no
// record, and reading it does not hold the registration.
TEST_F(NssRegistration, AFifoInTheRecordsPlaceDoesNotHoldTheRegistration) {
    const QString state = scratch.file(QStringLiteral("fifo-state.json"));
    // Plants a FIFO at the state path; made() tells whether that worked and sprung() whether
    // something opened it.
    const FifoTrap fifo(state);
    ASSERT_TRUE(fifo.made());
    // A second TokenDatabases that keeps its record at the FIFO's path, over the same home.
    const auto withFifo = TokenDatabases::create(home, state, runner);
    EXPECT_EQ(withFifo->registerModule(modulePath).value(0).result, Result::registered);
    EXPECT_FALSE(fifo.sprung()) << "the registration waited for a writer";
    // After registering, a regular file must stand where the FIFO was.
    EXPECT_TRUE(QFileInfo(state).isFile()) << "the record replaced the FIFO";
}

TEST_F(NssRegistration, IsIdempotentReplacesAChangedLibraryAndIsRemovedCleanly) {
    // NSS's module list for the shared database, compared byte for byte below.
    const QString pkcs11txt = shared() + QStringLiteral("/pkcs11.txt");
    ASSERT_EQ(databases->registerModule(modulePath).value(0).result, Result::registered);
    // The module list as the first registration left it.
    const QByteArray registered = testsupport::readAll(pkcs11txt);

    // Unchanged: not one tool run, not one byte.
    runner.runs = 0;
    // With the state file in place an unchanged registration is answered from it, so no tool runs
    // at all.
    EXPECT_EQ(databases->registerModule(modulePath).value(0).result, Result::unchanged);
    EXPECT_EQ(runner.runs, 0);
    // Without what was last seen, NSS is asked, and still nothing changes.
    QFile::remove(scratch.file(QStringLiteral("state.json")));
    EXPECT_EQ(databases->registerModule(modulePath).value(0).result, Result::unchanged);
    EXPECT_GT(runner.runs, 0);
    EXPECT_EQ(testsupport::readAll(pkcs11txt), registered);

    // Taken out behind our back (the user, or another tool): back at the next start.
    ASSERT_EQ(run(QStringLiteral("modutil"), {QStringLiteral("-dbdir"), QStringLiteral("sql:") + shared(),
                                              QStringLiteral("-delete"), QStringLiteral("Korvalith"), QStringLiteral("-force")})
                  .exitCode,
              0);
    // The module removed by modutil is put back, so the result is registered again.
    EXPECT_EQ(databases->registerModule(modulePath).value(0).result, Result::registered);

    // Installed elsewhere: the one registration names the new library.
    const QString moved = scratch.file(QStringLiteral("elsewhere/libkorvalith-pkcs11.so"));
    QDir().mkpath(QFileInfo(moved).absolutePath());
    ASSERT_TRUE(QFile::copy(modulePath, moved));
    EXPECT_EQ(databases->registerModule(moved).value(0).result, Result::replaced);
    EXPECT_EQ(registeredLibrary(shared()), moved);
    // Exactly one module entry remains, so the old entry is not left beside the new.
    EXPECT_EQ(QString::fromUtf8(testsupport::readAll(pkcs11txt)).count(QStringLiteral("name=Korvalith")), 1);

    const QList<Outcome> removed = databases->unregisterModule();
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed.front().result, Result::removed);
    EXPECT_TRUE(registeredLibrary(shared()).isEmpty());
    EXPECT_FALSE(testsupport::readAll(pkcs11txt).contains("Korvalith"));
    // A second removal finds nothing and says absent.
    EXPECT_EQ(databases->unregisterModule().value(0).result, Result::absent);
}

TEST_F(NssRegistration, AProfileGetsTheModuleOnceItsApplicationHasMadeItsDatabase) {
    // Two profiles are listed, but only the first has a database.
    listFirefoxProfiles({QStringLiteral("a.default-release"), QStringLiteral("b.new")});
    makeDatabase(firefoxProfile(QStringLiteral("a.default-release")));
    QDir().mkpath(firefoxProfile(QStringLiteral("b.new")));  // never started

    QList<Outcome> outcomes = databases->registerModule(modulePath);
    EXPECT_EQ(outcomes.size(), 3);  // each database considered has its line
    EXPECT_EQ(resultFor(outcomes, firefoxProfile(QStringLiteral("a.default-release"))), Result::registered);
    EXPECT_EQ(registeredLibrary(firefoxProfile(QStringLiteral("a.default-release"))), modulePath);
    Outcome::Reason reason;
    EXPECT_EQ(resultFor(outcomes, firefoxProfile(QStringLiteral("b.new")), &reason), Result::skipped);
    EXPECT_EQ(reason.kind, Outcome::Reason::Kind::noDatabaseYet);
    // Nothing was created in the profile without a database.
    EXPECT_TRUE(snapshot(firefoxProfile(QStringLiteral("b.new"))).isEmpty());
    // Nothing to take out of it either; then everything back as it was.
    EXPECT_EQ(resultFor(databases->unregisterModule(), firefoxProfile(QStringLiteral("b.new"))), Result::absent);
    // Registers again so everything is as before the second step.
    ASSERT_EQ(databases->registerModule(modulePath).size(), 3);

    // The application started once since: the next start registers it there.
    makeDatabase(firefoxProfile(QStringLiteral("b.new")));
    outcomes = databases->registerModule(modulePath);
    EXPECT_EQ(resultFor(outcomes, firefoxProfile(QStringLiteral("b.new"))), Result::registered);
    // The profile registered earlier is left as it was.
    EXPECT_EQ(resultFor(outcomes, firefoxProfile(QStringLiteral("a.default-release"))), Result::unchanged);
}

TEST_F(NssRegistration, DatabasesInUseReadOnlyOrCorruptAreSkippedAndLeftAsTheyWere) {
    struct Row {
        const char* name;
        std::function<void(const QString& folder)> spoil;
        Outcome::Reason::Kind why;
    };
    // Shared by reference with the first row's lambda, and closed after each row.
    int heldLock = -1;
    const Row rows[] = {
        {"InUseByARunningFirefox",
         [&](const QString& folder) {
             // Firefox holds a POSIX lock on .parentlock while it runs.
             testsupport::writeAll(folder + QStringLiteral("/.parentlock"), QByteArray());
             // O_CLOEXEC keeps the locked descriptor out of any tool started meanwhile.
             heldLock = ::open(QFile::encodeName(folder + QStringLiteral("/.parentlock")).constData(), O_RDWR | O_CLOEXEC);
             // Zeroed, so l_start and l_len are 0 and the lock covers the whole file.
             struct flock lock {};
             lock.l_type = F_WRLCK;
             lock.l_whence = SEEK_SET;
             // An open file description lock conflicts even with this same process's later lock
             // attempts, so the registration running in-process sees the file as held.
             ASSERT_EQ(::fcntl(heldLock, F_OFD_SETLK, &lock), 0);
         },
         Outcome::Reason::Kind::inUse},
        {"ReadOnly",
         [](const QString& folder) {
             // Database files readable only, and the folder without write permission, so nothing
             // can be written or made in it.
             for (const char* name : {"cert9.db", "key4.db", "pkcs11.txt"})
                 QFile::setPermissions(folder + QLatin1Char('/') + QLatin1String(name), QFile::ReadOwner);
             QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
         },
         Outcome::Reason::Kind::readOnly},
        {"Corrupt",
         [](const QString& folder) {
             // A cert9.db that is not a valid database, so NSS's tool fails and its words become
             // the reason's detail.
             testsupport::writeAll(folder + QStringLiteral("/cert9.db"), QByteArray(4096, '\x5a'));
         },
         Outcome::Reason::Kind::toolSaid},
    };
    // Every row runs under both roots.
    for (const QString& root : {oldFirefoxRoot, newFirefoxRoot}) {
        firefoxRoot = root;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(root.toStdString());
            const QString profile = firefoxProfile(QString::fromLatin1(row.name));
            // profiles.ini names only this row's profile, so earlier rows' profiles are not
            // considered.
            listFirefoxProfiles({QString::fromLatin1(row.name)});
            makeDatabase(profile);
            row.spoil(profile);
            const auto before = snapshot(profile);

            Outcome::Reason reason;
            EXPECT_EQ(resultFor(databases->registerModule(modulePath), profile, &reason), Result::skipped);
            EXPECT_EQ(reason.kind, row.why);
            // A detail is expected only when a tool spoke; the other kinds carry none.
            EXPECT_EQ(reason.detail.isEmpty(), row.why != Outcome::Reason::Kind::toolSaid) << reason.detail.toStdString();
            // Removal skips the database too.
            EXPECT_EQ(resultFor(databases->unregisterModule(), profile), Result::skipped);
            EXPECT_EQ(snapshot(profile), before);
            EXPECT_TRUE(registeredLibrary(profile).isEmpty());
            // Gives the folder write permission back so later rows and cleanup can work in it;
            // harmless for other rows.
            QFile::setPermissions(profile, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            // Releases the lock from the in-use row.
            if (heldLock >= 0) ::close(heldLock);
            heldLock = -1;
        }
        // Clears this root's list so the next root's pass does not also find these profiles.
        QFile::remove(root + QStringLiteral("/profiles.ini"));
    }
}

// A FIFO that nobody feeds where the application or NSS keeps one of its files
// holds whoever opens it, NSS's own tools too: such a database is left as it
// is, at once, and nothing opens the odd file.
TEST_F(NssRegistration, ADatabaseWithAnOddFileIsLeftAloneWithoutWaiting) {
    struct Row {
        const char* name;
        bool shared;       // else a Firefox profile
        const char* file;  // a FIFO in its place
    };
    const Row rows[] = {
        {"TheSharedDatabasesLock", true, ".parentlock"},
        {"AProfilesLock", false, ".parentlock"},
        {"TheSharedDatabasesModuleList", true, "pkcs11.txt"},
        {"AProfilesKeys", false, "key4.db"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A shared row works on the shared database, any other on a profile named after the row.
        const QString folder = row.shared ? shared() : firefoxProfile(QString::fromLatin1(row.name));
        if (!row.shared) listFirefoxProfiles({QString::fromLatin1(row.name)});
        QDir(folder).removeRecursively();  // an earlier row's registration made the shared one
        makeDatabase(folder);
        const QString odd = folder + QLatin1Char('/') + QLatin1String(row.file);
        // Removes the file makeDatabase made, so the FIFO takes its place.
        QFile::remove(odd);
        const FifoTrap fifo(odd);
        ASSERT_TRUE(fifo.made());
        const auto before = snapshot(folder);

        // The expected reason names the odd file, which both registering and removing must report.
        const Outcome::Reason oddFile{Outcome::Reason::Kind::oddFile, QString::fromLatin1(row.file)};
        Outcome::Reason reason;
        EXPECT_EQ(resultFor(databases->registerModule(modulePath), folder, &reason), Result::skipped);
        EXPECT_EQ(reason, oddFile);
        EXPECT_EQ(resultFor(databases->unregisterModule(), folder, &reason), Result::skipped);
        EXPECT_EQ(reason, oddFile);
        // Neither call opened the FIFO and waited on it.
        EXPECT_FALSE(fifo.sprung()) << "the odd file was opened and waited on";
        EXPECT_EQ(snapshot(folder), before);
    }
}

// A new user's Firefox lists its profiles below $XDG_CONFIG_HOME (default
// ~/.config), an older user's below ~/.mozilla; a home may hold both.
TEST_F(NssRegistration, FirefoxProfilesInTheOldAndTheNewLayoutGetTheModule) {
    // A config folder outside the home, for the rows that set XDG_CONFIG_HOME.
    const QString elsewhere = scratch.file(QStringLiteral("xdg-config"));
    struct Row {
        const char* name;
        QStringList roots;
        QString configHome;  // empty: the home's ~/.config
    };
    const Row rows[] = {
        {"Old", {oldFirefoxRoot}, {}},
        {"NewDefault", {newFirefoxRoot}, {}},
        {"NewInXdgConfigHome", {elsewhere + QStringLiteral("/mozilla/firefox")}, elsewhere},
        {"Both", {oldFirefoxRoot, elsewhere + QStringLiteral("/mozilla/firefox")}, elsewhere},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty home, no outside config folder and no state file.
        QDir(home).removeRecursively();
        QDir(elsewhere).removeRecursively();
        QFile::remove(scratch.file(QStringLiteral("state.json")));
        QDir().mkpath(home);
        // An empty configHome leaves the default, the home's ~/.config.
        const auto inHome =
            TokenDatabases::create(home, scratch.file(QStringLiteral("state.json")), runner, row.configHome);
        QStringList profiles;
        // Each root gets a profiles.ini with one profile, which gets a database.
        for (const QString& root : row.roots) {
            firefoxRoot = root;
            listFirefoxProfiles({QStringLiteral("p.default-release")});
            profiles << firefoxProfile(QStringLiteral("p.default-release"));
            makeDatabase(profiles.back());
        }

        const QList<Outcome> outcomes = inHome->registerModule(modulePath);
        // One outcome for the shared database plus one per profile: 2 for the first three rows, 3
        // for Both.
        EXPECT_EQ(outcomes.size(), 1 + profiles.size());
        for (const QString& profile : profiles) {
            EXPECT_EQ(resultFor(outcomes, profile), Result::registered);
            EXPECT_EQ(registeredLibrary(profile), modulePath);
        }
        const QList<Outcome> removed = inHome->unregisterModule();
        for (const QString& profile : profiles) {
            EXPECT_EQ(resultFor(removed, profile), Result::removed);
            EXPECT_TRUE(registeredLibrary(profile).isEmpty());
        }
    }
}

// The install into a home folder registers the installed module in that
// user's shared database; the program's uninstall option takes it out. Both
// say on the terminal what they did with each database, in the interface
// language, reasons included.
TEST_F(NssRegistration, AUserInstallRegistersTheInstalledModuleAndUninstallingRemovesIt) {
    // The prefix lies inside the scratch home, so the install touches only test folders.
    const QString prefix = home + QStringLiteral("/.local");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    // With DESTDIR set, files would land below it, not at the prefix the module path is checked
    // against.
    environment.remove(QStringLiteral("DESTDIR"));
    // Without XDG_CONFIG_HOME the program looks below the home's ~/.config, where the new-layout
    // root below lies.
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    // Clearing LC_ALL and LC_MESSAGES leaves LANG and LANGUAGE to choose the language.
    environment.remove(QStringLiteral("LC_ALL"));
    environment.remove(QStringLiteral("LC_MESSAGES"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("ro_RO.UTF-8"));
    // A copy of the environment with LANGUAGE set, so each run chooses its own language.
    const auto speaking = [&](const char* language) {
        QProcessEnvironment spoken = environment;
        spoken.insert(QStringLiteral("LANGUAGE"), QString::fromLatin1(language));
        return spoken;
    };
    QProcess install;
    install.setProcessEnvironment(speaking("en"));
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(KORVALITH_CMAKE),
                  {QStringLiteral("--install"), QStringLiteral(KORVALITH_BUILD_DIR), QStringLiteral("--prefix"), prefix});
    // Up to two minutes for the install.
    ASSERT_TRUE(install.waitForFinished(120000));
    const QString installed = QString::fromUtf8(install.readAll());
    ASSERT_EQ(install.exitCode(), 0) << installed.toStdString();
    const QString installedModule = prefix + QStringLiteral("/lib/pkcs11/libkorvalith-pkcs11.so");
    ASSERT_TRUE(QFile::exists(installedModule));
    // The install registered the installed module's path, not the build's.
    EXPECT_EQ(registeredLibrary(shared()), installedModule);
    EXPECT_TRUE(installed.contains(QStringLiteral("\nNSS: the Korvalith module was added to ") + shared() + QLatin1Char('\n')))
        << installed.toStdString();

    // The new layout, matching the XDG_CONFIG_HOME removed above.
    firefoxRoot = newFirefoxRoot;
    listFirefoxProfiles({QStringLiteral("made"), QStringLiteral("never-started")});
    makeDatabase(firefoxProfile(QStringLiteral("made")));
    // Runs the installed program with one option, expects exit code 0 within 60 s, and returns its
    // non-empty output lines.
    auto program = [&](const QString& option, const char* language) {
        QProcess korvalith;
        korvalith.setProcessEnvironment(speaking(language));
        korvalith.start(prefix + QStringLiteral("/bin/Korvalith"), {option});
        EXPECT_TRUE(korvalith.waitForFinished(60000));
        EXPECT_EQ(korvalith.exitCode(), 0);
        return QString::fromUtf8(korvalith.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    // The install already registered the shared database, the profile with a database gets the
    // module, and the other is reported as not ready.
    EXPECT_EQ(program(QStringLiteral("--register-nss"), "en"),
              (QStringList{QStringLiteral("NSS: the Korvalith module was already in ") + shared(),
                           QStringLiteral("NSS: the Korvalith module was added to ") + firefoxProfile(QStringLiteral("made")),
                           QStringLiteral("NSS: the profile %1 has no database yet (its application has not used it): "
                                          "the module is added at the first start after that")
                               .arg(firefoxProfile(QStringLiteral("never-started")))}));
    EXPECT_EQ(registeredLibrary(firefoxProfile(QStringLiteral("made"))), installedModule);
    // Run again in Romanian: everything is reported as already in place, the unready profile as
    // before.
    EXPECT_EQ(program(QStringLiteral("--register-nss"), "ro"),
              (QStringList{QStringLiteral("NSS: modulul Korvalith era deja în ") + shared(),
                           QStringLiteral("NSS: modulul Korvalith era deja în ") + firefoxProfile(QStringLiteral("made")),
                           QStringLiteral("NSS: profilul %1 nu are încă bază de date (aplicația lui nu l-a folosit): "
                                          "modulul se adaugă la prima pornire de după aceea")
                               .arg(firefoxProfile(QStringLiteral("never-started")))}));

    // Removes the module from both databases that had it; the profile without a database never had
    // it.
    EXPECT_EQ(program(QStringLiteral("--unregister-nss"), "en"),
              (QStringList{QStringLiteral("NSS: the Korvalith module was taken out of ") + shared(),
                           QStringLiteral("NSS: the Korvalith module was taken out of ") + firefoxProfile(QStringLiteral("made")),
                           QStringLiteral("NSS: the Korvalith module was not in ") +
                               firefoxProfile(QStringLiteral("never-started"))}));
    // A second removal finds it nowhere.
    EXPECT_EQ(program(QStringLiteral("--unregister-nss"), "ro"),
              (QStringList{QStringLiteral("NSS: modulul Korvalith nu era în ") + shared(),
                           QStringLiteral("NSS: modulul Korvalith nu era în ") + firefoxProfile(QStringLiteral("made")),
                           QStringLiteral("NSS: modulul Korvalith nu era în ") +
                               firefoxProfile(QStringLiteral("never-started"))}));
    EXPECT_TRUE(registeredLibrary(shared()).isEmpty());
    EXPECT_TRUE(registeredLibrary(firefoxProfile(QStringLiteral("made"))).isEmpty());
    // Removing the module leaves the database itself in place.
    EXPECT_TRUE(QFile::exists(shared() + QStringLiteral("/cert9.db"))) << "the database itself stays";
}
