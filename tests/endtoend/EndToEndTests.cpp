// The whole agent from outside, as a person and an application meet it: the
// real program in a fresh home, on a private X display with a window manager
// and a tray, with a session bus and an unlocked keyring of its own, against
// the fake signing service running as a program. An application signs with
// pkcs11-tool through the built module; the PIN and the SMS code are typed
// into the real panel with xdotool; OpenSSL checks the signature.
#include "tests/support/Desktop.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Desktop;
using testsupport::readAll;
using testsupport::spinUntil;
using testsupport::ToolRun;
using testsupport::writeAll;

namespace {

const QString label = QStringLiteral("Ana Popescu");  // the installed certificate's container
const QString pin = QStringLiteral("1234");
const QString panelTitle = QStringLiteral("Korvalith — Authorization");
const QString readyLine = QStringLiteral("[INFO] KorvalithHelper gata — XPC pe ro.mirovance.korvalith.helper.xpc");
const QString uncleanLine = QStringLiteral("[INFO] Sesiunea anterioară nu s-a închis curat — curăț certificatele rămase");
const QByteArray document = "Contract nr. 7 din 16.12.2026\n";

QString hex(const QString& text) { return QString::fromLatin1(text.toUtf8().toHex()); }

// One user's world: a fresh home, the desktop, a session bus with its
// keyring, the fake signing service, and the agent once started. Everything
// ends with it.
class World {
public:
    ~World() {
        for (QProcess* process : {agent_, service_}) {
            if (!process || process->state() == QProcess::NotRunning) continue;
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // Empty when everything is up; else what failed.
    QString start(bool tray, testsupport::PrivateSessionBus::Activation activation =
                                 testsupport::PrivateSessionBus::Activation::standard) {
        if (QString failure = desktop.start(); !failure.isEmpty()) return failure;
        if (tray) desktop.startTray();
        for (const char* folder : {"config", "data", "state", "cache", "runtime", "bin"})
            QDir().mkpath(home.file(QString::fromLatin1(folder)));
        QFile::setPermissions(home.file(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        environment_ = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"KORVALITH_AGENT", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL",
                                 "SSH_AUTH_SOCK", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "LISTEN_FDS", "LISTEN_PID"})
            environment_.remove(QString::fromLatin1(name));
        environment_.insert(QStringLiteral("HOME"), home.path());
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home.file(QStringLiteral("config")));
        environment_.insert(QStringLiteral("XDG_DATA_HOME"), home.file(QStringLiteral("data")));
        environment_.insert(QStringLiteral("XDG_STATE_HOME"), home.file(QStringLiteral("state")));
        environment_.insert(QStringLiteral("XDG_CACHE_HOME"), home.file(QStringLiteral("cache")));
        environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.file(QStringLiteral("runtime")));
        environment_.insert(QStringLiteral("DISPLAY"), desktop.display());
        environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment_.insert(QStringLiteral("LANGUAGE"), QString());
        environment_.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // The desktop's opener of web addresses, as Qt calls it: a headless Chromium.
        environment_.insert(QStringLiteral("PATH"), home.file(QStringLiteral("bin")) + QLatin1Char(':') +
                                                        environment_.value(QStringLiteral("PATH")));
        writeBrowser();

        if (QString failure = startBus(activation); !failure.isEmpty()) return failure;
        if (QString failure = startService(); !failure.isEmpty()) return failure;
        // The token driver: our module, registered for this user.
        const QString modules = home.file(QStringLiteral("config/pkcs11/modules"));
        QDir().mkpath(modules);
        writeAll(modules + QStringLiteral("/ro.mirovance.korvalith.tokenextension.module"),
                 "module: " KORVALITH_PKCS11_MODULE "\n");
        return {};
    }

    // --- the user's home -----------------------------------------------------

    // Signed in and the certificate installed and published, as an import leaves it.
    void signInBeforehand(bool staySignedIn) {
        QStringList arguments{QStringLiteral("sign-in")};
        if (staySignedIn) arguments << QStringLiteral("--stay-signed-in");
        const ToolRun prepared = testsupport::runTool(QStringLiteral(KORVALITH_E2E_HOME), arguments, environment_);
        ASSERT_EQ(prepared.exitCode, 0) << prepared.output.toStdString();
        ASSERT_EQ(prepared.output.trimmed(), label);
    }
    // "<e-mail> <credential> <0|1>" of the remembered session, or "none".
    QString storedSession() const {
        return testsupport::runTool(QStringLiteral(KORVALITH_E2E_HOME), {QStringLiteral("session")}, environment_).output.trimmed();
    }
    QStringList storedCertificates() const {
        return QDir(home.file(QStringLiteral("data/Korvalith/certificate"))).entryList({QStringLiteral("*.cer")}, QDir::Files);
    }
    QString certificateFile() const { return home.file(QStringLiteral("data/Korvalith/certificate/")) + label + QStringLiteral(".cer"); }
    bool markerExists() const { return QFile::exists(home.file(QStringLiteral("data/Korvalith/.session-active"))); }
    QString socketPath() const { return home.file(QStringLiteral("runtime/ro.mirovance.korvalith.helper.xpc")); }

    // What a session keeps while the user stays signed in: the certificate
    // files by name, and the token's configuration.
    struct Kept {
        QMap<QString, QByteArray> certificates;
        QByteArray token;
        friend bool operator==(const Kept&, const Kept&) = default;
    };
    Kept kept() const {
        Kept kept;
        const QDir folder(home.file(QStringLiteral("data/Korvalith/certificate")));
        for (const QString& name : folder.entryList(QDir::Files)) kept.certificates.insert(name, readAll(folder.filePath(name)));
        kept.token = readAll(home.file(QStringLiteral("data/Korvalith/korvalith.token")));
        return kept;
    }

    // --- the keyring ---------------------------------------------------------------

    bool stopKeyring() { return bus_.stopKeyring(); }
    QString startKeyringAgain() { return bus_.startKeyring(environment_); }
    testsupport::PrivateSessionBus& bus() { return bus_; }
    // The login keyring locked as a desktop's session leaves it: killed, so
    // that the bus starts it again (locked) at the next call, or started again
    // without its password, as automatic log-in does. True once it is.
    bool lockKeyring(bool killed) {
        if (killed) return bus_.killKeyring();
        return bus_.stopKeyring() &&
               bus_.startKeyring(environment_, testsupport::PrivateSessionBus::Unlocked::no).isEmpty();
    }
    // The keyring's own unlock prompt, once it shows; empty when it does not come.
    QString awaitUnlockPrompt() const {
        QString window;
        spinUntil([&] {
            window = desktop.windowsTitled(unlockPromptTitle).value(0);
            return !window.isEmpty();
        }, 30s);
        return window;
    }
    // The person closes the keyring's prompt without its password; true when one showed.
    bool dismissUnlockPrompt() const {
        const QString prompt = awaitUnlockPrompt();
        if (prompt.isEmpty()) return false;
        desktop.activate(prompt);
        desktop.keys({QStringLiteral("Escape")});
        return desktop.awaitHidden(prompt);
    }
    static inline const QString unlockPromptTitle = QStringLiteral("Unlock Login Keyring");

    // --- the agent ---------------------------------------------------------------

    QProcess& startAgent() {
        QProcessEnvironment environment = environment_;
        environment.insert(QStringLiteral("KORVALITH_AGENT"), QStringLiteral("1"));
        agent_ = &desktop.launch(QStringLiteral(KORVALITH_BINARY), {}, environment, QProcess::ForwardedChannels);
        return *agent_;
    }
    // As the user's socket unit does: the socket is bound first, and the
    // first connection starts the agent, which inherits it.
    QProcess& startSocketActivatedAgent() {
        QStringList arguments{QStringLiteral("--listen=") + socketPath(), QStringLiteral("--setenv=KORVALITH_AGENT=1")};
        for (const QString& name : environment_.keys()) arguments << QStringLiteral("-E") << name;
        arguments << QStringLiteral(KORVALITH_BINARY);
        agent_ = &desktop.launch(QStringLiteral("systemd-socket-activate"), arguments, environment_, QProcess::ForwardedChannels);
        spinUntil([&] { return QFile::exists(socketPath()) || agent_->state() == QProcess::NotRunning; });
        return *agent_;
    }
    bool awaitAgentEnd() { return agent_->waitForFinished(30000); }
    // The agent killed, as a crash ends it; nothing when it has ended already.
    void killAgent() {
        if (!agent_ || agent_->state() == QProcess::NotRunning) return;
        agent_->kill();
        agent_->waitForFinished(10000);
    }

    QStringList logLines() const {
        static const QRegularExpression stamp(QStringLiteral(R"(^\[[^\]]*\] )"));
        QStringList lines;
        for (QString line : QString::fromUtf8(readAll(home.file(QStringLiteral("state/Korvalith/helper.log"))))
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << line.remove(stamp);
        return lines;
    }
    // The line, among those after the first `since`.
    bool awaitLog(const QString& line, qsizetype since = 0, std::chrono::milliseconds timeout = 30s) const {
        return spinUntil([&] { return logLines().mid(since).contains(line); }, timeout);
    }
    QString log() const { return logLines().join(QLatin1Char('\n')); }

    // --- an application signing through the token -------------------------

    // pkcs11-tool signing the document with the certificate's key; it waits
    // for the agent's answer.
    QProcess& startSigning() {
        writeAll(home.file(QStringLiteral("document")), document);
        QFile::remove(home.file(QStringLiteral("signature")));
        QProcess& tool = desktop.launch(
            QStringLiteral("pkcs11-tool"),
            {QStringLiteral("--module"), QStringLiteral(KORVALITH_PKCS11_MODULE), QStringLiteral("--sign"), QStringLiteral("-m"),
             QStringLiteral("SHA256-RSA-PKCS"), QStringLiteral("--id"), hex(label), QStringLiteral("-i"),
             home.file(QStringLiteral("document")), QStringLiteral("-o"), home.file(QStringLiteral("signature"))},
            environment_, QProcess::MergedChannels);
        return tool;
    }
    ToolRun pkcs11Tool(const QStringList& arguments) const {
        return testsupport::runTool(QStringLiteral("pkcs11-tool"),
                                    QStringList{QStringLiteral("--module"), QStringLiteral(KORVALITH_PKCS11_MODULE)} + arguments,
                                    environment_);
    }
    // OpenSSL's verdict on the signature, with the stored certificate's key.
    ToolRun verifySignature() const {
        const QString key = home.file(QStringLiteral("public.pem"));
        testsupport::runTool(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), certificateFile(),
                                                         QStringLiteral("-pubkey"), QStringLiteral("-noout"), QStringLiteral("-out"), key});
        return testsupport::runTool(QStringLiteral("openssl"),
                                    {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-verify"), key,
                                     QStringLiteral("-signature"), home.file(QStringLiteral("signature")),
                                     home.file(QStringLiteral("document"))});
    }

    // The signature panel once it shows; empty when it does not come.
    QString awaitPanel() const {
        QString window;
        spinUntil([&] {
            const QStringList found = desktop.windowsTitled(panelTitle);
            window = found.size() == 1 ? found.first() : QString();
            return !window.isEmpty();
        }, 30s);
        return window;
    }

    // The code the service sent by SMS, once it has sent one after `after`.
    QString awaitSmsCode(const QString& after = {}) {
        QString code;
        spinUntil([&] {
            QNetworkRequest request(QUrl(serviceUrl_ + QStringLiteral("/_control/sms")));
            QNetworkReply* reply = network_.get(request);
            spinUntil([&] { return reply->isFinished(); });
            code = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("code")).toString();
            reply->deleteLater();
            return !code.isEmpty() && code != after;
        }, 30s);
        return code;
    }

    // --- the tray ---------------------------------------------------------------

    // The agent's icon in trayer's panel, once it shows there.
    std::optional<QRect> trayIcon() const {
        std::optional<QRect> icon;
        spinUntil([&] {
            for (const QString& window : desktop.windowsOfClass(QStringLiteral("Korvalith"))) {
                if (!desktop.ancestorNames(window).contains(QStringLiteral("\"panel\""))) continue;
                icon = desktop.viewableGeometry(window);
                if (icon) return true;
            }
            return false;
        }, 30s);
        return icon;
    }
    // The welcome window once it shows (the icon in the tray bears the same title).
    QString welcomeWindow() const {
        QString window;
        spinUntil([&] {
            for (const QString& candidate : desktop.windowsTitled(QStringLiteral("Korvalith"))) {
                if (desktop.ancestorNames(candidate).contains(QStringLiteral("\"panel\""))) continue;
                window = candidate;
                return true;
            }
            return false;
        }, 30s);
        return window;
    }
    // The welcome window shows again at the next start, as for a user who
    // never ticked "don't show this again".
    void showWelcomeAgain() const {
        QSettings(home.file(QStringLiteral("config/ro.mirovance/korvalith.conf")), QSettings::IniFormat)
            .remove(QStringLiteral("KorvalithSuppressWelcome"));
    }

    // Opens the menu with a click on the icon and picks the item that is
    // `fromBottom` items up from its end (1: "Quit Korvalith"), with the keys.
    // The update feed the agent checks from now on (any signing key: the
    // feeds used here never answer).
    void useUpdateFeed(const QUrl& feed) {
        const QString path = home.file(QStringLiteral("Info.json"));
        QJsonObject info = QJsonDocument::fromJson(readAll(path)).object();
        info.insert(QStringLiteral("KorvalithUpdateFeedURL"), feed.toString());
        info.insert(QStringLiteral("KorvalithUpdatePublicEDKey"), QString::fromLatin1(QByteArray(32, 'k').toBase64()));
        writeAll(path, QJsonDocument(info).toJson());
    }

    bool pickFromMenu(int fromBottom) const {
        const auto icon = trayIcon();
        if (!icon) return false;
        const QStringList before = visibleAgentWindows();
        desktop.click(icon->center(), 1);
        if (!spinUntil([&] { return visibleAgentWindows().size() > before.size(); })) return false;
        QStringList keys;
        for (int step = 0; step < fromBottom; ++step) keys << QStringLiteral("Up");
        desktop.keys(keys << QStringLiteral("Return"));
        return true;
    }
    QStringList visibleAgentWindows() const {
        const ToolRun found = desktop.run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                     QStringLiteral("--class"), QStringLiteral("Korvalith")});
        return found.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    Desktop desktop;
    testsupport::ScratchDir home;

private:
    QString startBus(testsupport::PrivateSessionBus::Activation activation) {
        // The bus starts the keyring and its prompter in the user's environment, on the user's display.
        if (QString failure = bus_.start(activation, environment_); !failure.isEmpty()) return failure;
        environment_ = bus_.on(environment_);
        return bus_.startKeyring(environment_);
    }

    QString startService() {
        service_ = &desktop.launch(QStringLiteral(FAKE_SIGNING_SERVICE), {});
        QByteArray said;
        spinUntil([&] {
            said += service_->readAllStandardOutput();
            return said.contains('\n') || service_->state() == QProcess::NotRunning;
        });
        if (!said.contains('\n')) return QStringLiteral("the fake signing service did not start");
        serviceUrl_ = QString::fromUtf8(said.trimmed());
        const QJsonObject info{{QStringLiteral("CFBundleIdentifier"), QStringLiteral("ro.mirovance.korvalith")},
                               {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0.0")},
                               {QStringLiteral("CFBundleVersion"), QStringLiteral("100")},
                               {QStringLiteral("KorvalithApiBaseURL"), serviceUrl_},
                               {QStringLiteral("KorvalithAuthURL"), serviceUrl_},
                               {QStringLiteral("KorvalithOAuthClientID"), QStringLiteral("jnezmxym-atgxplu")}};
        writeAll(home.file(QStringLiteral("Info.json")), QJsonDocument(info).toJson());
        environment_.insert(QStringLiteral("KORVALITH_INFO_JSON"), home.file(QStringLiteral("Info.json")));
        return {};
    }

    // xdg-open for this home: the page in a headless Chromium, which follows
    // the service's redirect to the agent's loopback listener and ends.
    void writeBrowser() {
        const QString opener = home.file(QStringLiteral("bin/xdg-open"));
        writeAll(opener, ("#!/bin/sh\n"
                          "exec timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                          "--disable-background-networking --disable-component-update --disable-sync "
                          "--user-data-dir='" + home.file(QStringLiteral("chromium")) + "' --dump-dom \"$1\" "
                          ">> '" + home.file(QStringLiteral("chromium.log")) + "' 2>&1\n")
                             .toUtf8());
        QFile::setPermissions(opener, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QProcessEnvironment environment_;
    testsupport::PrivateSessionBus bus_;
    QProcess* service_ = nullptr;
    QProcess* agent_ = nullptr;
    QString serviceUrl_;
    QNetworkAccessManager network_;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::sanitizedBuild) GTEST_SKIP() << "pkcs11-tool cannot load a sanitized module";
        const QString missing = Desktop::missingTools();
        ASSERT_TRUE(missing.isEmpty()) << missing.toStdString() << " missing: run scripts/install-deps";
        for (const char* tool : {"pkcs11-tool", "openssl", "chromium", "dbus-daemon", "gnome-keyring-daemon",
                                 "systemd-socket-activate"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool << " is missing";
    }

    // The person signs with PIN and SMS code in the panel; the application
    // gets a signature that verifies with the certificate.
    void signWithPinAndSmsCode() {
        QProcess& application = world.startSigning();
        const QString panel = world.awaitPanel();
        ASSERT_FALSE(panel.isEmpty()) << world.log().toStdString();
        world.desktop.typeInto(panel, pin);
        world.desktop.keys({QStringLiteral("Return")});  // Sign: the service sends the code
        const QString code = world.awaitSmsCode(lastCode);
        ASSERT_FALSE(code.isEmpty()) << world.log().toStdString();
        lastCode = code;
        world.desktop.typeInto(panel, code);
        world.desktop.keys({QStringLiteral("Return")});  // Authorise
        ASSERT_TRUE(application.waitForFinished(60000)) << world.log().toStdString();
        const QString said = QString::fromUtf8(application.readAll());
        ASSERT_EQ(application.exitCode(), 0) << said.toStdString() << world.log().toStdString();
        const ToolRun verified = world.verifySignature();
        EXPECT_EQ(verified.exitCode, 0) << verified.output.toStdString();
        EXPECT_TRUE(verified.output.contains(QStringLiteral("Verified OK"))) << verified.output.toStdString();
        EXPECT_TRUE(world.desktop.awaitHidden(panel));
    }

    // Whether the user stays signed in was not known at the session's end
    // (`after`: the lines since): the certificates, the token, the marker and
    // the stored session are as they were.
    void expectNothingDeletedOnAGuess(const QStringList& after, const World::Kept& before) {
        EXPECT_TRUE(after.filter(QStringLiteral("Ștergere certificate")).isEmpty()) << world.log().toStdString();
        EXPECT_FALSE(after.contains(uncleanLine));
        EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
        EXPECT_TRUE(world.markerExists());
        EXPECT_EQ(world.storedSession(), QStringLiteral("unanswered"));
    }

    World world;
    QString lastCode;
};

}  // namespace

// Road 1: an application signs with the remembered session's certificate; a
// cancel in the panel reaches it as CKR_FUNCTION_CANCELED; an application that
// is killed while the panel waits closes the panel, which says why.
TEST_F(EndToEnd, AnApplicationSignsThroughThePanelAndCancelsAndGivesUp) {
    ASSERT_EQ(world.start(true), QString());
    world.signInBeforehand(false);
    QProcess& agent = world.startSocketActivatedAgent();
    ASSERT_EQ(agent.state(), QProcess::Running);
    EXPECT_FALSE(world.log().contains(QStringLiteral("KorvalithHelper pornit"))) << "the agent starts with the first request";

    {
        SCOPED_TRACE("signed");
        signWithPinAndSmsCode();
        EXPECT_TRUE(world.logLines().contains(QStringLiteral("[INFO] Semnare reușită: 256 bytes"))) << world.log().toStdString();
    }
    {
        SCOPED_TRACE("cancelled in the panel");
        QProcess& application = world.startSigning();
        // pkcs11-tool asks once more, in several parts, when the one-part
        // signature fails: the person cancels both.
        for (int request = 1; request <= 2; ++request) {
            const QString panel = world.awaitPanel();
            ASSERT_FALSE(panel.isEmpty()) << "request " << request;
            world.desktop.activate(panel);
            world.desktop.keys({QStringLiteral("Escape")});
            ASSERT_TRUE(spinUntil([&] {
                return world.logLines().count(QStringLiteral("[INFO] Semnare anulată de utilizator")) == request;
            })) << "request " << request;
        }
        ASSERT_TRUE(application.waitForFinished(60000)) << world.log().toStdString();
        EXPECT_NE(application.exitCode(), 0);
        EXPECT_TRUE(application.readAll().contains("CKR_FUNCTION_CANCELED"));
        EXPECT_EQ(world.logLines().count(QStringLiteral("[INFO] Semnare anulată de utilizator")), 2);
    }
    {
        SCOPED_TRACE("the application killed while the panel waits");
        QProcess& application = world.startSigning();
        const QString panel = world.awaitPanel();
        ASSERT_FALSE(panel.isEmpty());
        application.kill();
        application.waitForFinished(10000);
        EXPECT_TRUE(world.desktop.awaitHidden(panel)) << "the panel stays";
        EXPECT_TRUE(world.awaitLog(QStringLiteral("[ERROR] XPC: extensia a renunțat la cererea de semnare — închid panoul")));
        EXPECT_TRUE(world.awaitLog(QStringLiteral("[INFO] Semnare anulată — aplicația solicitantă nu mai așteaptă")));
        // What is left under the panel's title is the message saying why.
        QStringList shown;
        EXPECT_TRUE(spinUntil([&] {
            shown = world.desktop.windowsTitled(panelTitle);
            return shown.size() == 1 && shown.first() != panel;
        })) << shown.join(u' ').toStdString();
    }

    // The socket belongs to its owner (here the activator, at log-in the
    // service manager): a stop leaves it where it is.
    ::kill(pid_t(agent.processId()), SIGTERM);
    ASSERT_TRUE(world.awaitAgentEnd());
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_TRUE(QFile::exists(world.socketPath()));
}

// Road 2: a first run. Sign in from the tray menu in the browser, and sign
// with the certificate that brings.
TEST_F(EndToEnd, AFirstRunSignsInFromTheTrayMenuAndThenSigns) {
    ASSERT_EQ(world.start(true), QString());
    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    EXPECT_TRUE(world.storedCertificates().isEmpty());

    // Signed out the menu ends: Sign in…, Language, Start at login, Check for Updates…, Quit.
    ASSERT_TRUE(world.pickFromMenu(5)) << "no tray icon or no menu";

    ASSERT_TRUE(spinUntil([&] { return !world.storedCertificates().isEmpty(); }, 90s))
        << world.log().toStdString() << readAll(world.home.file(QStringLiteral("chromium.log"))).toStdString();
    EXPECT_EQ(world.storedCertificates(), QStringList{label + QStringLiteral(".cer")});
    EXPECT_TRUE(spinUntil([&] {
        return world.pkcs11Tool({QStringLiteral("-O")}).output.contains(QStringLiteral("label:      ") + label);
    })) << "not published";
    EXPECT_EQ(world.storedSession(), QStringLiteral("ana.popescu@example.test cred-ana-1 0"));

    signWithPinAndSmsCode();
}

// Quit without stay-signed-in: the certificate, the token and the session go.
TEST_F(EndToEnd, QuitFromTheMenuEndsTheSession) {
    ASSERT_EQ(world.start(true), QString());
    world.signInBeforehand(false);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(world.pkcs11Tool({QStringLiteral("-L")}).output.contains(QStringLiteral("token label        : korvalith")));

    ASSERT_TRUE(world.pickFromMenu(1)) << "no tray icon or no menu";

    ASSERT_TRUE(world.awaitAgentEnd()) << world.log().toStdString();
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    const QStringList lines = world.logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[INFO] Ștergere certificate (închidere helper): 1 certificat(e)"))) << world.log().toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("[INFO] KorvalithHelper oprit"));
    EXPECT_TRUE(world.storedCertificates().isEmpty());
    EXPECT_FALSE(world.pkcs11Tool({QStringLiteral("-L")}).output.contains(QStringLiteral("korvalith"))) << "the token stays";
    EXPECT_EQ(world.storedSession(), QStringLiteral("none"));
    EXPECT_FALSE(world.markerExists());
    EXPECT_FALSE(QFile::exists(world.socketPath())) << "the agent's own socket stays behind";
}

// A crash leaves the marker; the next start removes what the session left
// and keeps the stored session record.
TEST_F(EndToEnd, AfterAKillTheNextStartCleansUp) {
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(false);
    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    world.killAgent();
    ASSERT_TRUE(world.markerExists());
    ASSERT_FALSE(world.storedCertificates().isEmpty());
    const qsizetype linesBefore = world.logLines().size();

    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();

    EXPECT_TRUE(world.logLines().mid(linesBefore).contains(uncleanLine));
    EXPECT_TRUE(world.storedCertificates().isEmpty());
    EXPECT_FALSE(world.pkcs11Tool({QStringLiteral("-O")}).output.contains(label)) << "still published";
    EXPECT_EQ(world.storedSession(), QStringLiteral("ana.popescu@example.test cred-ana-1 0"));
    EXPECT_TRUE(world.markerExists()) << "the new run's marker";
}

// Log-out: SIGTERM ends the session the power-off way, then the agent quits.
TEST_F(EndToEnd, SigtermEndsTheSessionThenQuits) {
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(false);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    ASSERT_TRUE(QFile::exists(world.socketPath()));
    const qsizetype linesBefore = world.logLines().size();

    ::kill(pid_t(agent.processId()), SIGTERM);

    ASSERT_TRUE(world.awaitAgentEnd());
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    // The session's end once (the quit after it finds nothing left), then the quit.
    const QStringList after = world.logLines().mid(linesBefore);
    EXPECT_EQ(after.mid(after.size() - 4),
              (QStringList{QStringLiteral("[INFO] Ștergere certificate (logout / oprire sesiune): 1 certificat(e)"),
                           QStringLiteral("[INFO] Removed token configuration 'korvalith'."),
                           QStringLiteral("[INFO] XPC: listener oprit"), QStringLiteral("[INFO] KorvalithHelper oprit")}))
        << world.log().toStdString();
    EXPECT_EQ(after.filter(QStringLiteral("Ștergere certificate")).size(), 1);
    EXPECT_TRUE(world.storedCertificates().isEmpty());
    EXPECT_FALSE(world.markerExists());
    EXPECT_FALSE(QFile::exists(world.socketPath()));
}

// --- the edges of the desktop session -------------------------------------------

namespace {

// When the keyring goes, or comes back locked: before the agent's end of
// session (the menu's Quit, a power-off), or before the start that follows a
// crash.
enum class Moment { quit, powerOff, startAfterACrash };

// The start of the line that says the session was left undecided then; the
// reason follows.
QString undecidedLine(Moment when) {
    switch (when) {
    case Moment::quit:
        return QStringLiteral("[ERROR] Sesiune nedecisă (închidere helper) — depozitul de secrete nu răspunde (");
    case Moment::powerOff:
        return QStringLiteral("[ERROR] Sesiune nedecisă (logout / oprire sesiune) — depozitul de secrete nu răspunde (");
    case Moment::startAfterACrash:
        return QStringLiteral("[ERROR] Sesiunea anterioară nu s-a închis curat, dar depozitul de secrete nu răspunde (");
    }
    return {};
}

struct KeyringCase {
    const char* name;
    Moment when;
    bool staySignedIn;
};

void PrintTo(const KeyringCase& c, std::ostream* os) { *os << c.name; }

class KeyringGone : public EndToEnd, public ::testing::WithParamInterface<KeyringCase> {};

class DisplayGone : public EndToEnd, public ::testing::WithParamInterface<bool> {};

}  // namespace

// The keyring ends before the agent's end of session, or before the start
// that follows a crash: whether the user stays signed in is not known, so the
// certificates, the token and the marker stay as they were. The first start
// after the keyring is back decides as the user chose.
TEST_P(KeyringGone, NothingIsDeletedOnAGuessAndTheNextStartDecides) {
    const KeyringCase& c = GetParam();
    // Without activation the bus does not start a new keyring for the agent.
    ASSERT_EQ(world.start(c.when == Moment::quit, testsupport::PrivateSessionBus::Activation::none), QString());
    world.signInBeforehand(c.staySignedIn);
    QProcess* agent = &world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    ASSERT_EQ(before.certificates.size(), 1);
    ASSERT_FALSE(before.token.isEmpty());
    qsizetype linesBefore = world.logLines().size();

    switch (c.when) {
    case Moment::quit:
        ASSERT_TRUE(world.stopKeyring());
        ASSERT_TRUE(world.pickFromMenu(1)) << "no tray icon or no menu";
        break;
    case Moment::powerOff:
        ASSERT_TRUE(world.stopKeyring());
        ::kill(pid_t(agent->processId()), SIGTERM);
        break;
    case Moment::startAfterACrash:
        world.killAgent();
        ASSERT_TRUE(world.stopKeyring());
        linesBefore = world.logLines().size();
        agent = &world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        break;
    }
    if (c.when != Moment::startAfterACrash) {
        ASSERT_TRUE(world.awaitAgentEnd()) << world.log().toStdString();
        EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agent->exitCode(), 0);
    }

    const QStringList after = world.logLines().mid(linesBefore);
    const QString undecided = undecidedLine(c.when);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const QString& line) { return line.startsWith(undecided); }))
        << world.log().toStdString();
    expectNothingDeletedOnAGuess(after, before);

    world.killAgent();
    ASSERT_EQ(world.startKeyringAgain(), QString());
    linesBefore = world.logLines().size();
    world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();

    EXPECT_EQ(world.logLines().mid(linesBefore).contains(uncleanLine), !c.staySignedIn) << world.log().toStdString();
    EXPECT_EQ(world.storedCertificates().size(), c.staySignedIn ? 1 : 0);
    EXPECT_EQ(world.pkcs11Tool({QStringLiteral("-O")}).output.contains(label), c.staySignedIn);
    EXPECT_EQ(world.storedSession(),
              QStringLiteral("ana.popescu@example.test cred-ana-1 %1").arg(c.staySignedIn ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KeyringGone,
    ::testing::Values(KeyringCase{"BeforeQuitSignedIn", Moment::quit, false},
                      KeyringCase{"BeforeQuitStaysSignedIn", Moment::quit, true},
                      KeyringCase{"BeforePowerOffSignedIn", Moment::powerOff, false},
                      KeyringCase{"BeforePowerOffStaysSignedIn", Moment::powerOff, true},
                      KeyringCase{"BeforeTheStartAfterACrashSignedIn", Moment::startAfterACrash, false},
                      KeyringCase{"BeforeTheStartAfterACrashStaysSignedIn", Moment::startAfterACrash, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The X server ends under the agent before any stop reaches it, as at a
// log-out: the session ends as at quit, and the agent with success.
TEST_P(DisplayGone, TheSessionEndsAsAtQuitAndTheAgentWithSuccess) {
    const bool staySignedIn = GetParam();
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(staySignedIn);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    const qsizetype linesBefore = world.logLines().size();

    ASSERT_TRUE(world.desktop.stopServer());

    ASSERT_TRUE(world.awaitAgentEnd()) << world.log().toStdString();
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    const QStringList after = world.logLines().mid(linesBefore);
    const qsizetype lost = after.indexOf(QStringLiteral("[ERROR] Conexiunea cu ecranul s-a pierdut — închei sesiunea și ies"));
    const qsizetype ended = after.indexOf(
        staySignedIn ? QStringLiteral("[INFO] Rămâne conectat (închidere helper) — păstrez sesiunea și certificatul")
                     : QStringLiteral("[INFO] Ștergere certificate (închidere helper): 1 certificat(e)"));
    EXPECT_GE(lost, 0) << world.log().toStdString();
    EXPECT_GT(ended, lost) << world.log().toStdString();
    EXPECT_EQ(after.value(after.size() - 1), QStringLiteral("[INFO] KorvalithHelper oprit"));
    EXPECT_FALSE(world.markerExists());
    EXPECT_FALSE(QFile::exists(world.socketPath()));
    if (staySignedIn) {
        EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
        EXPECT_EQ(world.storedSession(), QStringLiteral("ana.popescu@example.test cred-ana-1 1"));
    } else {
        EXPECT_TRUE(world.storedCertificates().isEmpty());
        EXPECT_FALSE(world.pkcs11Tool({QStringLiteral("-L")}).output.contains(QStringLiteral("korvalith"))) << "the token stays";
        EXPECT_EQ(world.storedSession(), QStringLiteral("none"));
    }
}

INSTANTIATE_TEST_SUITE_P(StaySignedIn, DisplayGone, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Staying" : "NotStaying"); });

// --- a keyring that comes back locked -----------------------------------------------

namespace {

struct LockedCase {
    const char* name;
    Moment when;
    bool killed;  // killed and started again by the bus; else started again without its password
    bool staySignedIn;
    // At the start after a crash the keyring asks for its password: the
    // person types it, or dismisses the prompt.
    bool passwordAtThePrompt;
};

void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

class KeyringLocked : public EndToEnd, public ::testing::WithParamInterface<LockedCase> {};

// A stop that ends sooner than the unit's stop time-out (15 s): the session's
// end holds it 3 s at most, where one unanswered D-Bus call alone takes 25 s.
constexpr auto stopDeadline = 12s;

}  // namespace

// On a desktop's own session bus the keyring that went comes back locked.
// A stop never prompts for it and deletes nothing on a guess: the
// certificates, the token and the stored session stay as they were, and so
// does the marker. Once the keyring is unlocked, the next start decides as
// the user chose. A start may ask for the keyring's password, once.
TEST_P(KeyringLocked, NothingIsDeletedOnAGuessAndTheUnlockedKeyringDecides) {
    const LockedCase& c = GetParam();
    ASSERT_EQ(world.start(c.when == Moment::quit), QString());
    world.signInBeforehand(c.staySignedIn);
    const QString session = QStringLiteral("ana.popescu@example.test cred-ana-1 %1").arg(c.staySignedIn ? 1 : 0);
    QProcess* agent = &world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    ASSERT_EQ(before.certificates.size(), 1);
    ASSERT_FALSE(before.token.isEmpty());
    qsizetype linesBefore = world.logLines().size();

    switch (c.when) {
    case Moment::quit:
        ASSERT_TRUE(world.lockKeyring(c.killed));
        ASSERT_TRUE(world.pickFromMenu(1)) << "no tray icon or no menu";
        break;
    case Moment::powerOff:
        ASSERT_TRUE(world.lockKeyring(c.killed));
        ::kill(pid_t(agent->processId()), SIGTERM);
        break;
    case Moment::startAfterACrash:
        world.killAgent();
        ASSERT_TRUE(world.lockKeyring(c.killed));
        linesBefore = world.logLines().size();
        agent = &world.startAgent();
        if (c.passwordAtThePrompt) {
            const QString prompt = world.awaitUnlockPrompt();
            ASSERT_FALSE(prompt.isEmpty()) << "the keyring did not ask for its password";
            world.desktop.typeInto(prompt, QString::fromLatin1(testsupport::PrivateSessionBus::password));
            world.desktop.keys({QStringLiteral("Return")});
        } else {
            ASSERT_TRUE(world.dismissUnlockPrompt()) << "the keyring did not ask for its password";
        }
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        EXPECT_TRUE(world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty()) << "the start asked more than once";
        break;
    }
    if (c.when != Moment::startAfterACrash) {
        ASSERT_TRUE(agent->waitForFinished(int(std::chrono::milliseconds(stopDeadline).count()))) << world.log().toStdString();
        EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agent->exitCode(), 0);
        EXPECT_TRUE(world.desktop.windowsTitled(World::unlockPromptTitle).isEmpty()) << "the stop asked for the password";
    }

    QStringList after = world.logLines().mid(linesBefore);
    const bool decidedAtTheStart = c.when == Moment::startAfterACrash && c.passwordAtThePrompt;
    if (!decidedAtTheStart) {
        const QString undecided = undecidedLine(c.when);
        EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const QString& line) { return line.startsWith(undecided); }), 1)
            << world.log().toStdString();
        expectNothingDeletedOnAGuess(after, before);

        world.killAgent();
        ASSERT_EQ(world.bus().unlockLoginKeyring(), QString());
        EXPECT_EQ(world.storedSession(), session) << "the stored session changed";
        linesBefore = world.logLines().size();
        world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        after = world.logLines().mid(linesBefore);
    }

    EXPECT_EQ(after.contains(uncleanLine), !c.staySignedIn) << world.log().toStdString();
    EXPECT_EQ(world.storedCertificates().size(), c.staySignedIn ? 1 : 0);
    if (c.staySignedIn) {
        EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
    }
    EXPECT_EQ(world.pkcs11Tool({QStringLiteral("-O")}).output.contains(label), c.staySignedIn);
    EXPECT_EQ(world.storedSession(), session);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KeyringLocked,
    ::testing::Values(LockedCase{"QuitKilledSignedIn", Moment::quit, true, false, false},
                      LockedCase{"QuitWithoutPasswordStaysSignedIn", Moment::quit, false, true, false},
                      LockedCase{"PowerOffKilledStaysSignedIn", Moment::powerOff, true, true, false},
                      LockedCase{"PowerOffWithoutPasswordSignedIn", Moment::powerOff, false, false, false},
                      LockedCase{"StartAfterACrashKilledSignedInPromptDismissed", Moment::startAfterACrash, true, false,
                                 false},
                      LockedCase{"StartAfterACrashWithoutPasswordStaysSignedInPasswordTyped", Moment::startAfterACrash,
                                 false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A keyring that stops answering (SIGSTOP) before a log-out: the whole stop
// ends within the unit's time-out, with one line for the session's end, and
// nothing the session holds is deleted.
TEST_F(EndToEnd, AKeyringThatStopsAnsweringHoldsTheStopOnlyForItsBudget) {
    ASSERT_EQ(world.start(false), QString());
    world.signInBeforehand(false);
    QProcess& agent = world.startAgent();
    ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
    const World::Kept before = world.kept();
    ASSERT_TRUE(world.bus().pauseKeyring());
    const qsizetype linesBefore = world.logLines().size();

    ::kill(pid_t(agent.processId()), SIGTERM);

    ASSERT_TRUE(agent.waitForFinished(int(std::chrono::milliseconds(stopDeadline).count()))) << world.log().toStdString();
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    const QStringList after = world.logLines().mid(linesBefore);
    // The reason names the step the budget ran out in: the search, or the
    // connection when the agent had none to the keyring yet.
    const QStringList undecided = after.filter(QStringLiteral("Sesiune nedecisă"));
    ASSERT_EQ(undecided.size(), 1) << world.log().toStdString();
    const QString opening = undecidedLine(Moment::powerOff);
    const QString closing = QStringLiteral("); păstrez sesiunea și certificatul");
    const QString& line = undecided.first();
    ASSERT_TRUE(line.startsWith(opening) && line.endsWith(closing)) << line.toStdString();
    const QString reason = line.mid(opening.size(), line.size() - opening.size() - closing.size());
    EXPECT_TRUE(reason.startsWith(QStringLiteral("no answer in time"))) << reason.toStdString();
    EXPECT_EQ(after.mid(after.size() - 2),
              (QStringList{QStringLiteral("[INFO] XPC: listener oprit"), QStringLiteral("[INFO] KorvalithHelper oprit")}))
        << world.log().toStdString();
    EXPECT_TRUE(world.kept() == before) << "the certificates or the token changed";
    EXPECT_TRUE(world.markerExists());
    ASSERT_TRUE(world.bus().resumeKeyring());
    EXPECT_EQ(world.storedSession(), QStringLiteral("ana.popescu@example.test cred-ana-1 0"));
}

// --- every stop ends the agent ------------------------------------------------------

namespace {

// Well inside the time the service manager gives a stop before it kills.
constexpr auto stopBudget = 10s;

// SIGTERM to the agent; true once it has ended within the budget, with success
// and without its socket.
::testing::AssertionResult stopsWithinTheBudget(World& world, QProcess& agent) {
    QElapsedTimer took;
    took.start();
    ::kill(pid_t(agent.processId()), SIGTERM);
    if (!agent.waitForFinished(int(std::chrono::milliseconds(stopBudget).count())))
        return ::testing::AssertionFailure() << "still running " << took.elapsed() << " ms after SIGTERM";
    if (agent.exitStatus() != QProcess::NormalExit || agent.exitCode() != 0)
        return ::testing::AssertionFailure() << "ended with status " << agent.exitCode();
    if (QFile::exists(world.socketPath())) return ::testing::AssertionFailure() << "the socket stays behind";
    return ::testing::AssertionSuccess() << took.elapsed() << " ms";
}

}  // namespace

// Log-out with the welcome window open and the icon in a tray: an X event comes
// just before the stop, as the desktop's own do. Every stop ends the agent.
TEST_F(EndToEnd, SigtermEndsTheAgentWithTheWelcomeWindowOpenEveryTime) {
    ASSERT_EQ(world.start(true), QString());
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        const qsizetype linesBefore = world.logLines().size();
        QProcess& agent = world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        const QString welcome = world.welcomeWindow();
        ASSERT_FALSE(welcome.isEmpty()) << "no welcome window";
        ASSERT_TRUE(world.trayIcon()) << "no icon in the tray";
        const auto shown = world.desktop.viewableGeometry(welcome);
        ASSERT_TRUE(shown);
        world.desktop.movePointer(shown->center());

        EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
        world.killAgent();
        if (HasFailure()) break;
    }
}

// Log-out while the signature panel waits for its PIN and "Check for
// Updates…" waits on a feed server that never answers: the stop ends the
// agent every time, and the application learns that its request ended.
TEST_F(EndToEnd, SigtermEndsTheAgentWithThePanelOpenAndAnUpdateCheckOut) {
    QTcpServer silentFeed;  // takes connections and never answers
    ASSERT_TRUE(silentFeed.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // The checks' connections that have come since the last call, now held.
    const auto newChecks = [&] {
        qsizetype taken = 0;
        while (QTcpSocket* connection = silentFeed.nextPendingConnection()) {
            held.emplace_back(connection);
            ++taken;
        }
        return taken;
    };
    ASSERT_EQ(world.start(true), QString());
    world.useUpdateFeed(QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(silentFeed.serverPort())));
    world.signInBeforehand(true);  // the certificate stays for the next round
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const qsizetype linesBefore = world.logLines().size();
        QProcess& agent = world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        QProcess& application = world.startSigning();
        ASSERT_FALSE(world.awaitPanel().isEmpty()) << world.log().toStdString();
        // The hourly check made at the start holds a connection of its own.
        ASSERT_TRUE(spinUntil([&] { return newChecks() > 0; })) << "no hourly check";
        ASSERT_TRUE(world.pickFromMenu(2)) << "no tray icon or no menu";
        ASSERT_TRUE(spinUntil([&] { return newChecks() > 0; })) << "no update check";

        EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
        EXPECT_TRUE(world.logLines().mid(linesBefore).contains(
            QStringLiteral("[INFO] Semnare anulată — sesiunea se încheie (logout / oprire sesiune)")))
            << world.log().toStdString();
        EXPECT_TRUE(application.waitForFinished(10000)) << "the application still waits";
        application.kill();
        application.waitForFinished(10000);
        world.killAgent();
        newChecks();
        held.clear();
        if (HasFailure()) break;
    }
}

// An application gives up while the panel waits, and the stop comes while the
// alert that says so is on screen, one to three seconds later, beside the
// welcome window and the icon in the tray.
TEST_F(EndToEnd, SigtermEndsTheAgentWhileTheAbandonedAlertShows) {
    ASSERT_EQ(world.start(true), QString());
    world.signInBeforehand(true);  // the certificate stays for the next round
    world.showWelcomeAgain();
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        const qsizetype linesBefore = world.logLines().size();
        QProcess& agent = world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine, linesBefore)) << world.log().toStdString();
        ASSERT_FALSE(world.welcomeWindow().isEmpty()) << "no welcome window";
        ASSERT_TRUE(world.trayIcon()) << "no icon in the tray";
        QProcess& application = world.startSigning();
        const QString panel = world.awaitPanel();
        ASSERT_FALSE(panel.isEmpty()) << world.log().toStdString();
        application.kill();
        application.waitForFinished(10000);
        QStringList shown;
        ASSERT_TRUE(spinUntil([&] {
            shown = world.desktop.windowsTitled(panelTitle);
            return shown.size() == 1 && shown.first() != panel;
        })) << "no alert";
        QThread::msleep(1000 * (1 + (round - 1) % 3));

        EXPECT_TRUE(stopsWithinTheBudget(world, agent)) << world.log().toStdString();
        world.killAgent();
        if (HasFailure()) break;
    }
}
