// Real consumers of the module: pkcs11-tool, OpenSSL's pkcs11 engine and
// p11-kit, talking to the test agent (the real SigningXPCService with a test
// key) in another process.
#include "shared/KorvalithSigningXPC.h"
#include "tests/fakes/TestSigningKey.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"
#include "tests/tokenextension/ModuleTestSupport.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <unistd.h>
#include <sys/stat.h>

using namespace moduletest;
using testsupport::ScratchDir;

namespace {

using testsupport::ToolRun;

constexpr bool sanitized = testsupport::sanitizedBuild;

const QString modulePath = QStringLiteral(KORVALITH_PKCS11_MODULE);
const QString containerID = QStringLiteral("test-signer");
const QString containerHex = QString::fromLatin1(containerID.toUtf8().toHex());
const QByteArray document = QByteArrayLiteral("Decizie nr. 12 din 16.12.2026\n");

ToolRun run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    return testsupport::runTool(program, arguments, environment);
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A module built with AddressSanitizer cannot load into these
        // uninstrumented programs.
        if (sanitized) GTEST_SKIP() << "the tools are not instrumented; they cannot load a sanitized module";
        for (const char* tool : {"pkcs11-tool", "openssl"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool;
        testsupport::writeAll(keyPath, key.privateKeyPem());
        testsupport::writeAll(documentPath, document);
        TokenConfiguration configuration;
        configuration.containers = {key.container(containerID.toStdString())};
        publish(configuration);
    }

    void TearDown() override {
        if (agent.state() != QProcess::NotRunning) {
            agent.terminate();
            if (!agent.waitForFinished(10000)) agent.kill();
            agent.waitForFinished();
        }
    }

    // The test agent; returns once it listens.
    void startAgent(const QString& reply = QStringLiteral("sign")) {
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent.start(QStringLiteral(KORVALITH_SIGNING_AGENT), {QStringLiteral("--key"), keyPath, QStringLiteral("--reply"), reply});
        ASSERT_TRUE(agent.waitForStarted());
        while (!agentOutput.contains("listening\n")) {
            ASSERT_TRUE(agent.waitForReadyRead(20000)) << "the agent did not start listening";
            agentOutput += agent.readAllStandardOutput();
        }
    }

    QString agentLog() {
        agent.waitForReadyRead(200);
        agentOutput += agent.readAllStandardOutput();
        return QString::fromUtf8(agentOutput);
    }

    ToolRun pkcs11Tool(QStringList arguments) {
        arguments.prepend(modulePath);
        arguments.prepend(QStringLiteral("--module"));
        return run(QStringLiteral("pkcs11-tool"), arguments, QProcessEnvironment::systemEnvironment());
    }

    ToolRun signWithPkcs11Tool(const QString& mechanism, const QString& inputPath) {
        return pkcs11Tool({QStringLiteral("--sign"), QStringLiteral("-m"), mechanism, QStringLiteral("--id"), containerHex,
                           QStringLiteral("-i"), inputPath, QStringLiteral("-o"), signaturePath});
    }

    ScratchDir dir;
    const TestSigningKey key = TestSigningKey::generate(2048);
    const QString keyPath = dir.file(QStringLiteral("key.pem"));
    const QString documentPath = dir.file(QStringLiteral("document"));
    const QString signaturePath = dir.file(QStringLiteral("signature"));
    QProcess agent;
    QByteArray agentOutput;
};

}  // namespace

TEST_F(ToolTest, Pkcs11ToolShowsTheTokenAndItsThreeObjects) {
    const ToolRun slotListing = pkcs11Tool({QStringLiteral("-L")});
    ASSERT_EQ(slotListing.exitCode, 0) << slotListing.output.toStdString();
    EXPECT_TRUE(slotListing.output.contains(QStringLiteral("token label        : korvalith"))) << slotListing.output.toStdString();

    const ToolRun objects = pkcs11Tool({QStringLiteral("-O")});
    ASSERT_EQ(objects.exitCode, 0) << objects.output.toStdString();
    for (const char* heading : {"Certificate Object; type = X.509 cert", "Private Key Object; RSA",
                                "Public Key Object; RSA 2048 bits"})
        EXPECT_EQ(objects.output.count(QString::fromLatin1(heading)), 1) << heading << "\n" << objects.output.toStdString();
    EXPECT_EQ(objects.output.count(QStringLiteral("label:      ") + containerID), 3);
    EXPECT_EQ(objects.output.count(QStringLiteral("ID:         ") + containerHex), 3);
    EXPECT_TRUE(objects.output.contains(QStringLiteral("never extractable")));
}

TEST_F(ToolTest, Pkcs11ToolSignaturesVerifyAgainstThePublishedCertificate) {
    startAgent();
    const QString digestInfoPath = dir.file(QStringLiteral("digestinfo"));
    testsupport::writeAll(digestInfoPath, digestInfo(QCryptographicHash::Sha256, document));
    const std::pair<QString, QString> rows[] = {
        {QStringLiteral("SHA256-RSA-PKCS"), documentPath},
        {QStringLiteral("RSA-PKCS"), digestInfoPath},
    };
    for (const auto& [mechanism, input] : rows) {
        QFile::remove(signaturePath);
        const ToolRun signing = signWithPkcs11Tool(mechanism, input);
        ASSERT_EQ(signing.exitCode, 0) << mechanism.toStdString() << "\n" << signing.output.toStdString();
        EXPECT_TRUE(key.verify(document, testsupport::readAll(signaturePath), "SHA256")) << mechanism.toStdString();
    }
    EXPECT_EQ(agentLog().count(QStringLiteral("request test-signer 2.16.840.1.101.3.4.2.1 ")), 2) << agentLog().toStdString();
}

// The signatures are the remote service's, not this machine's software:
// pkcs11-tool's self test signs without being told to accept software tokens.
TEST_F(ToolTest, Pkcs11ToolsSelfTestSignsThroughTheAgent) {
    startAgent();
    const ToolRun test = pkcs11Tool({QStringLiteral("--test")});
    EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
    EXPECT_FALSE(test.output.contains(QStringLiteral("Signatures: not implemented"))) << test.output.toStdString();
    for (const char* line : {"RSA-PKCS: OK", "SHA1-RSA-PKCS: OK", "SHA256-RSA-PKCS: OK"})
        EXPECT_TRUE(test.output.contains(QString::fromLatin1(line))) << line << "\n" << test.output.toStdString();
    EXPECT_GE(agentLog().count(QStringLiteral("request test-signer ")), 3) << agentLog().toStdString();
}

TEST_F(ToolTest, OpenSslsPkcs11EngineSignsThroughTheModule) {
    startAgent();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PKCS11_MODULE_PATH"), modulePath);
    const ToolRun signing = run(QStringLiteral("openssl"),
                            {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-engine"),
                             QStringLiteral("pkcs11"), QStringLiteral("-keyform"), QStringLiteral("engine"),
                             QStringLiteral("-sign"),
                             QStringLiteral("pkcs11:token=korvalith;object=%1;type=private").arg(containerID),
                             QStringLiteral("-out"), signaturePath, documentPath},
                            environment);
    ASSERT_EQ(signing.exitCode, 0) << signing.output.toStdString();
    EXPECT_TRUE(key.verify(document, testsupport::readAll(signaturePath), "SHA256"));
}

TEST_F(ToolTest, ACancelledSignatureIsFunctionCanceledForTheApplication) {
    startAgent(QStringLiteral("cancel"));
    const ToolRun signing = signWithPkcs11Tool(QStringLiteral("SHA256-RSA-PKCS"), documentPath);
    EXPECT_NE(signing.exitCode, 0);
    EXPECT_TRUE(signing.output.contains(QStringLiteral("CKR_FUNCTION_CANCELED"))) << signing.output.toStdString();
}

// systemd starts the agent at the first connection and hands it the socket
// (systemd-socket-activate does what the user's socket unit does).
TEST_F(ToolTest, AnAgentStartedBySocketActivationAnswersTheFirstRequest) {
    const QString activator = QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate"));
    ASSERT_FALSE(activator.isEmpty());
    const QString socketPath = QString::fromStdString(KorvalithSigningXPC::socketPath(sharedpaths::processEnvironment()));
    agent.setProcessChannelMode(QProcess::MergedChannels);
    // It passes on only the variables named here.
    agent.start(activator, {QStringLiteral("-E"), QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("-E"),
                            QStringLiteral("XDG_STATE_HOME"), QStringLiteral("-E"), QStringLiteral("QT_QPA_PLATFORM"),
                            QStringLiteral("-l"), socketPath, QStringLiteral(KORVALITH_SIGNING_AGENT),
                            QStringLiteral("--key"), keyPath});
    ASSERT_TRUE(agent.waitForStarted());
    while (!agentOutput.contains("Listening on")) {
        ASSERT_TRUE(agent.waitForReadyRead(20000));
        agentOutput += agent.readAll();
    }
    const ToolRun signing = signWithPkcs11Tool(QStringLiteral("SHA256-RSA-PKCS"), documentPath);
    ASSERT_EQ(signing.exitCode, 0) << signing.output.toStdString() << agentLog().toStdString();
    EXPECT_TRUE(key.verify(document, testsupport::readAll(signaturePath), "SHA256"));
}

// ---- install ---------------------------------------------------------------

namespace {

// A program run as a user other than root: root runs it as nobody (p11-kit
// reads no user folder for root); any other user runs it as itself.
ToolRun runAsAUser(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    if (::geteuid() != 0) return run(program, arguments, environment);
    return run(QStringLiteral("setpriv"),
               QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                           program} +
                   arguments,
               environment);
}

ToolRun install(const QString& prefix, const QProcessEnvironment& environment) {
    return run(QStringLiteral(KORVALITH_CMAKE),
               {QStringLiteral("--install"), QStringLiteral(KORVALITH_BUILD_DIR), QStringLiteral("--component"),
                QStringLiteral("tokenextension"), QStringLiteral("--prefix"), prefix},
               environment);
}

struct InstallCase {
    const char* name;
    QString prefix;            // "~" stands for the installing user's home
    QString xdgConfigHome;     // empty: unset
    QString registrationDir;   // where p11-kit will look
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class InstallDestinations : public ::testing::TestWithParam<InstallCase> {};

}  // namespace

TEST_P(InstallDestinations, PutTheRegistrationWhereP11KitLooksForThatPrefix) {
    const InstallCase& c = GetParam();
    ScratchDir stage;
    const QString home = QStringLiteral("/home/ana");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("DESTDIR"), stage.path());
    if (c.xdgConfigHome.isEmpty()) environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    else environment.insert(QStringLiteral("XDG_CONFIG_HOME"), c.xdgConfigHome);
    QString prefix = c.prefix;
    prefix.replace(QLatin1Char('~'), home);

    const ToolRun installed = install(prefix, environment);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    const QString library = prefix + QStringLiteral("/lib/pkcs11/libkorvalith-pkcs11.so");
    EXPECT_TRUE(QFile::exists(stage.path() + library)) << installed.output.toStdString();
    QString registrationDir = c.registrationDir;
    registrationDir.replace(QLatin1Char('~'), home);
    const QByteArray registration = testsupport::readAll(
        stage.path() + registrationDir + QStringLiteral("/ro.mirovance.korvalith.tokenextension.module"));
    EXPECT_TRUE(registration.contains("\nmodule: " + library.toUtf8() + "\n")) << registration.toStdString()
                                                                                  << installed.output.toStdString();
    // The installed program reads where its registration went.
    EXPECT_EQ(testsupport::readAll(stage.path() + prefix + QStringLiteral("/share/korvalith/p11-kit-registration")),
              registrationDir.toUtf8() + '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, InstallDestinations,
    ::testing::Values(
        InstallCase{"UserPrefix", QStringLiteral("~/.local"), QString(), QStringLiteral("~/.config/pkcs11/modules")},
        InstallCase{"UserPrefixWithXdgConfigHome", QStringLiteral("~/.local"), QStringLiteral("/cfg/ana"),
                    QStringLiteral("/cfg/ana/pkcs11/modules")},
        InstallCase{"SystemPrefix", QStringLiteral("/usr"), QString(), QStringLiteral("/usr/share/p11-kit/modules")},
        InstallCase{"LocalPrefix", QStringLiteral("/usr/local"), QString(), QStringLiteral("/etc/pkcs11/modules")},
        InstallCase{"OptPrefix", QStringLiteral("/opt/korvalith"), QString(), QStringLiteral("/etc/pkcs11/modules")}));

// A real install into a home folder, then p11-kit's own listing as that user.
TEST(Install, P11KitFindsTheModuleOfAUserInstall) {
    if (sanitized) GTEST_SKIP() << "p11-kit would load the sanitized module";
    ScratchDir scratch;
    const QString home = scratch.file(QStringLiteral("home"));
    QDir().mkpath(home);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    const ToolRun installed = install(home + QStringLiteral("/.local"), environment);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();

    if (::geteuid() == 0) {
        for (QString folder = home; folder.startsWith(testsupport::processHome()); folder = QFileInfo(folder).absolutePath())
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0711), 0);
    }
    const ToolRun listed = runAsAUser(QStringLiteral("p11-kit"), {QStringLiteral("list-modules")}, environment);
    ASSERT_EQ(listed.exitCode, 0) << listed.output.toStdString();
    EXPECT_TRUE(listed.output.contains(QStringLiteral("ro.mirovance.korvalith.tokenextension: ") + home +
                                       QStringLiteral("/.local/lib/pkcs11/libkorvalith-pkcs11.so")))
        << listed.output.toStdString();
    EXPECT_TRUE(listed.output.contains(QStringLiteral("library-description: Korvalith token")));
}

namespace {

constexpr uid_t nobody = 65534;
const QString registrationFile = QStringLiteral("ro.mirovance.korvalith.tokenextension.module");

// The token's install run by a user without rights on /etc, into folders of
// its own: root runs it as nobody; any other user is such a user already, and
// runs it as itself. cmake --install also writes a staging folder and its
// manifest into the build tree, which nobody cannot write and which other
// installs share: in a private mount namespace, a folder and a file of the
// installing user's are laid over them, so the manifest of this install is
// ours. A user other than root makes that namespace inside a user namespace
// where it is root, and installs from a second one where it is itself again.
// The trees may sit in a folder nobody may not enter (a clone in a mktemp -d
// folder, 0700): in that namespace the first such folder on the way is
// replaced by an empty one anybody may enter, holding only the way to the
// trees. Trees the installing user still cannot read (their own folders
// closed) are reported with exit status 77, and the test is skipped with
// that reason.
class UnprivilegedInstall {
public:
    static constexpr int unreachable = 77;

    UnprivilegedInstall() {
        for (const QString& folder : {home, outside, staging}) {
            QDir().mkpath(folder);
            handToTheInstaller(folder);
        }
        QDir().mkpath(keep);
        testsupport::writeAll(manifestPath, {});
        handToTheInstaller(manifestPath);
        for (QString folder = scratch.path(); folder.startsWith(testsupport::processHome());
             folder = QFileInfo(folder).absolutePath())
            ::chmod(QFile::encodeName(folder).constData(), 0711);
    }

    ToolRun run(const QString& prefix, QProcessEnvironment environment) const {
        environment.insert(QStringLiteral("HOME"), home);
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        const QString build = QStringLiteral(KORVALITH_BUILD_DIR);
        const QString source = QStringLiteral(KORVALITH_SOURCE_DIR);
        const QString installer =
            ::geteuid() == 0 ? QStringLiteral("setpriv --reuid=%1 --regid=%1 --clear-groups").arg(nobody)
                             : QStringLiteral("unshare --map-user=%1 --map-group=%2").arg(::geteuid()).arg(::getegid());
        const QString script = QStringLiteral(
            "set -e\n"
            "build=$1 source=$2 trees=$3 keep=$4 staging=$5 manifest=$6 installer=$7\n"
            "shift 7\n"
            "asInstaller() { $installer \"$@\"; }\n"
            "closed= at= rest=${trees#/}\n"
            "while [ -n \"$rest\" ] && [ -z \"$closed\" ]; do\n"
            "  at=$at/${rest%%/*}\n"
            "  case $rest in */*) rest=${rest#*/} ;; *) rest= ;; esac\n"
            "  asInstaller test -x \"$at\" || closed=$at\n"
            "done\n"
            "if [ -n \"$closed\" ] && [ \"$closed\" != \"$trees\" ]; then\n"
            "  mount --bind \"$trees\" \"$keep\"\n"
            "  mount -t tmpfs -o mode=0755 tmpfs \"$closed\"\n"
            "  mkdir -p \"$trees\"\n"
            "  mount --bind \"$keep\" \"$trees\"\n"
            "fi\n"
            "for file in \"$build/cmake_install.cmake\" \"$build/tokenextension/cmake_install.cmake\" \\\n"
            "            \"$source/tokenextension/InstallRegistration.cmake\"; do\n"
            "  asInstaller test -r \"$file\" || { echo \"the installing user cannot read $file\"; exit 77; }\n"
            "done\n"
            "mkdir -p \"$build/tokenextension/registration\"\n"
            "[ -e \"$build/install_manifest_tokenextension.txt\" ] || : > \"$build/install_manifest_tokenextension.txt\"\n"
            "mount --bind \"$staging\" \"$build/tokenextension/registration\"\n"
            "mount --bind \"$manifest\" \"$build/install_manifest_tokenextension.txt\"\n"
            "asInstaller \"$@\"\n");
        return testsupport::runTool(
            QStringLiteral("unshare"),
            {::geteuid() == 0 ? QStringLiteral("-m") : QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
             script, QStringLiteral("sh"), build, source, commonFolder(build, source), keep, staging, manifestPath, installer,
             QStringLiteral(KORVALITH_CMAKE), QStringLiteral("--install"), build, QStringLiteral("--component"),
             QStringLiteral("tokenextension"), QStringLiteral("--prefix"), prefix},
            environment);
    }

    QStringList manifest() const {
        return QString::fromUtf8(testsupport::readAll(manifestPath)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Root gives the installing user its folders; any other user is it.
    static void handToTheInstaller(const QString& path) {
        if (::geteuid() != 0) return;
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody, nobody), 0) << path.toStdString();
    }

    // The deepest folder holding both.
    static QString commonFolder(const QString& a, const QString& b) {
        QString folder = QDir::cleanPath(a);
        const QString other = QDir::cleanPath(b) + QLatin1Char('/');
        while (!(other.startsWith(folder + QLatin1Char('/')) || folder == QStringLiteral("/")))
            folder = QFileInfo(folder).absolutePath();
        return folder;
    }

    ScratchDir scratch;
    const QString home = scratch.file(QStringLiteral("home"));
    const QString outside = scratch.file(QStringLiteral("opt"));  // a prefix's parent outside the home
    const QString staging = scratch.file(QStringLiteral("staging"));
    const QString manifestPath = scratch.file(QStringLiteral("manifest"));
    const QString keep = scratch.file(QStringLiteral("keep"));  // the trees, while their way is replaced
};

void skipWhenUnreachable(const ToolRun& installed) {
    if (installed.exitCode == UnprivilegedInstall::unreachable)
        GTEST_SKIP() << "the installing user cannot read the trees: " << installed.output.trimmed().toStdString();
}

}  // namespace

// No rights on /etc: the install still finishes, registers the module for
// the installing user, says so, and p11-kit finds it for that user.
TEST(Install, AnUnprivilegedInstallOutsideTheHomeRegistersForThatUser) {
    if (sanitized) GTEST_SKIP() << "p11-kit would load the sanitized module";
    UnprivilegedInstall install;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DESTDIR"));
    const QString prefix = install.outside + QStringLiteral("/korvalith");

    const ToolRun installed = install.run(prefix, environment);
    skipWhenUnreachable(installed);
    if (IsSkipped()) return;
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    const QString userFolder = install.home + QStringLiteral("/.config/pkcs11/modules");
    EXPECT_TRUE(installed.output.contains(QStringLiteral("registered for this user only, in ") + userFolder))
        << installed.output.toStdString();
    const QString library = prefix + QStringLiteral("/lib/pkcs11/libkorvalith-pkcs11.so");
    EXPECT_TRUE(testsupport::readAll(userFolder + QLatin1Char('/') + registrationFile)
                    .contains("\nmodule: " + library.toUtf8() + "\n"));
    EXPECT_TRUE(install.manifest().contains(userFolder + QLatin1Char('/') + registrationFile))
        << install.manifest().join(QLatin1Char('\n')).toStdString();

    environment.insert(QStringLiteral("HOME"), install.home);
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    const ToolRun listed = runAsAUser(QStringLiteral("p11-kit"), {QStringLiteral("list-modules")}, environment);
    ASSERT_EQ(listed.exitCode, 0) << listed.output.toStdString();
    EXPECT_TRUE(listed.output.contains(QStringLiteral("ro.mirovance.korvalith.tokenextension: ") + library))
        << listed.output.toStdString();
}

// A package being staged: every file below DESTDIR, the registration in the
// administrator's folder there, and nothing in the packager's home, even
// without the rights to write the real administrator's folder.
TEST(Install, AStagedInstallWritesOnlyBelowDestdir) {
    UnprivilegedInstall install;
    const QString stage = install.outside + QStringLiteral("/stage");
    QDir().mkpath(stage);
    UnprivilegedInstall::handToTheInstaller(stage);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), stage);

    const ToolRun installed = install.run(QStringLiteral("/opt/korvalith"), environment);
    skipWhenUnreachable(installed);
    if (IsSkipped()) return;
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    // The manifest names the files as installed, without DESTDIR.
    const QStringList manifest = install.manifest();
    ASSERT_EQ(manifest, (QStringList{QStringLiteral("/opt/korvalith/lib/pkcs11/libkorvalith-pkcs11.so"),
                                     QStringLiteral("/etc/pkcs11/modules/") + registrationFile,
                                     QStringLiteral("/opt/korvalith/share/korvalith/p11-kit-registration")}))
        << installed.output.toStdString();
    for (const QString& file : manifest) EXPECT_TRUE(QFile::exists(stage + file)) << file.toStdString();
    EXPECT_TRUE(testsupport::readAll(stage + manifest[1])
                    .contains("\nmodule: /opt/korvalith/lib/pkcs11/libkorvalith-pkcs11.so\n"));
    EXPECT_EQ(testsupport::readAll(stage + manifest[2]), "/etc/pkcs11/modules\n");
    EXPECT_TRUE(QDir(install.home).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}
