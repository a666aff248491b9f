// The world of the end-to-end tests: a fresh home, a private X display with
// a window manager and a tray, a session bus with its keyring, the fake
// signing service as a program, and the real agent; the fixture that holds it.
#pragma once

#include "tests/support/Desktop.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrlQuery>
#include <QtEndian>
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

namespace endtoend {

const QString label = QStringLiteral("Ana Popescu");  // the installed certificate's container
const QString pin = QStringLiteral("1234");
const QString panelTitle = QStringLiteral("Korvalith — Authorization");
const QString readyLine = QStringLiteral("[INFO] KorvalithHelper gata — XPC pe ro.mirovance.korvalith.helper.xpc");
const QString uncleanLine = QStringLiteral("[INFO] Sesiunea anterioară nu s-a închis curat — curăț certificatele rămase");
const QByteArray document = "Contract nr. 7 din 16.12.2026\n";

inline QString hex(const QString& text) { return QString::fromLatin1(text.toUtf8().toHex()); }

// One user's world: a fresh home, the desktop, a session bus with its
// keyring, the fake signing service, and the agent once started. Everything
// ends with it.
class World {
public:
    ~World() {
        for (QProcess* process : {agent_, service_, fingerprintReader_}) {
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

    // What the agent, the tools and the keyring run in: this home, the bus, the service.
    const QProcessEnvironment& environment() const { return environment_; }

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
    // Whether the keyring holds the session's item, "present", "absent" or
    // "unanswered", read past the agent's rules (and without deleting it).
    QString storedSessionItem() const {
        return testsupport::runTool(QStringLiteral(KORVALITH_E2E_HOME), {QStringLiteral("session-item")}, environment_)
            .output.trimmed();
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

    // A fingerprint reader on a system bus of this world's own, whose every
    // verification matches: the agents started from now on unlock a session
    // that stays signed in with it. Empty once it serves; else what failed.
    QString addFingerprintReader() {
        if (QString failure = systemBus_.start(testsupport::PrivateSessionBus::Activation::none); !failure.isEmpty())
            return failure;
        environment_.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus_.address());
        fingerprintReader_ = &desktop.launch(QStringLiteral(FAKE_FINGERPRINT_READER), {}, environment_);
        QByteArray said;
        spinUntil([&] {
            said += fingerprintReader_->readAllStandardOutput();
            return said.contains('\n') || fingerprintReader_->state() == QProcess::NotRunning;
        });
        return said.startsWith("ready") ? QString() : QStringLiteral("the fingerprint reader did not start");
    }

    // From now on a page the agent opens is not shown but noted, and waits
    // until the test opens it in the browser.
    void holdBrowser() {
        writeScript(home.file(QStringLiteral("bin/xdg-open")),
                    "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + home.file(QStringLiteral("opened.tmp")).toUtf8() + "' && mv '" +
                        home.file(QStringLiteral("opened.tmp")).toUtf8() + "' '" + home.file(QStringLiteral("opened")).toUtf8() +
                        "'\n");
    }
    // The page the agent opened while the browser was held; empty when none came.
    QUrl awaitOpenedPage() const {
        const QString noted = home.file(QStringLiteral("opened"));
        if (!spinUntil([&] { return QFile::exists(noted); }, 30s)) return {};
        return QUrl(QString::fromUtf8(readAll(noted).trimmed()));
    }
    // Opens `page` in the browser, as xdg-open would have.
    void openInBrowser(const QUrl& page) { desktop.launch(browser(), {page.toString(QUrl::FullyEncoded)}, environment_); }

    // The agent's TCP sockets that listen: those of its network namespace in
    // the LISTEN state that are its own descriptors.
    struct Listening {
        QHostAddress address;
        quint16 port = 0;
    };
    QList<Listening> agentListeningTcp() const {
        const QString process = QStringLiteral("/proc/%1").arg(agent_->processId());
        QSet<QString> sockets;
        for (const QFileInfo& descriptor : QDir(process + QStringLiteral("/fd")).entryInfoList(QDir::System | QDir::Files))
            sockets.insert(descriptor.symLinkTarget().section(u'/', -1));
        QList<Listening> listening;
        for (const char* table : {"tcp", "tcp6"}) {
            const QList<QByteArray> lines = readAll(process + QStringLiteral("/net/") + QLatin1String(table)).split('\n');
            for (const QByteArray& line : lines.mid(1)) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
                if (fields.size() < 10 || fields[3] != "0A" || !sockets.contains(QStringLiteral("socket:[%1]").arg(fields[9])))
                    continue;
                const QList<QByteArray> local = fields[1].split(':');
                const QByteArray address = QByteArray::fromHex(local.first());
                QByteArray networkOrder;
                // The kernel writes each 32-bit word of the address in host order.
                for (qsizetype word = 0; word + 4 <= address.size(); word += 4)
                    for (qsizetype byte = 3; byte >= 0; --byte) networkOrder.append(address[word + byte]);
                Listening entry;
                if (networkOrder.size() == 4) entry.address = QHostAddress(qFromBigEndian<quint32>(networkOrder.constData()));
                else entry.address = QHostAddress(reinterpret_cast<const quint8*>(networkOrder.constData()));
                entry.port = local.last().toUShort(nullptr, 16);
                listening.append(entry);
            }
        }
        return listening;
    }

    // The remembered session marked stay-signed-in from now on, as "Remember
    // me" does; a running agent keeps the tokens it holds.
    void rememberMe() {
        const ToolRun marked = testsupport::runTool(QStringLiteral(KORVALITH_E2E_HOME), {QStringLiteral("remember-me")}, environment_);
        ASSERT_EQ(marked.exitCode, 0) << marked.output.toStdString();
    }

    Desktop desktop;
    testsupport::ScratchDir home;
    // The fake signing service's options, set before start().
    QStringList serviceArguments;

private:
    QString startBus(testsupport::PrivateSessionBus::Activation activation) {
        // The bus starts the keyring and its prompter in the user's environment, on the user's display.
        if (QString failure = bus_.start(activation, environment_); !failure.isEmpty()) return failure;
        environment_ = bus_.on(environment_);
        return bus_.startKeyring(environment_);
    }

    QString startService() {
        service_ = &desktop.launch(QStringLiteral(FAKE_SIGNING_SERVICE), serviceArguments);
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
        writeScript(browser(), ("#!/bin/sh\n"
                                "exec timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --password-store=basic "
                                "--disable-background-networking --disable-component-update --disable-sync "
                                "--user-data-dir='" + home.file(QStringLiteral("chromium")) + "' --dump-dom \"$1\" "
                                ">> '" + home.file(QStringLiteral("chromium.log")) + "' 2>&1\n")
                                   .toUtf8());
        writeScript(home.file(QStringLiteral("bin/xdg-open")), "#!/bin/sh\nexec '" + browser().toUtf8() + "' \"$1\"\n");
    }
    QString browser() const { return home.file(QStringLiteral("bin/browser")); }
    static void writeScript(const QString& path, const QByteArray& script) {
        writeAll(path, script);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QProcessEnvironment environment_;
    testsupport::PrivateSessionBus bus_;
    testsupport::PrivateSessionBus systemBus_;
    QProcess* service_ = nullptr;
    QProcess* fingerprintReader_ = nullptr;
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

    // Signed in, the agent started and ready, then killed as a crash ends it:
    // its marker stays for the next start.
    void crashAfterSigningIn(bool staySignedIn) {
        world.signInBeforehand(staySignedIn);
        world.startAgent();
        ASSERT_TRUE(world.awaitLog(readyLine)) << world.log().toStdString();
        world.killAgent();
    }

    // The display went under the agent, which has ended (`after`: the lines
    // since): it said so, then ended the session as at quit, and ended with
    // success, its socket and marker gone; a user who stays signed in keeps
    // what `before` held, any other is signed out and the token unpublished.
    void expectTheSessionEndedAsAtQuit(const QProcess& agent, const QStringList& after, bool staySignedIn,
                                       const World::Kept& before) {
        EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agent.exitCode(), 0);
        const qsizetype lost = after.indexOf(QStringLiteral("[ERROR] Conexiunea cu ecranul s-a pierdut — închei sesiunea și ies"));
        const qsizetype ended = after.indexOf(
            staySignedIn ? QStringLiteral("[INFO] Rămâne conectat (închidere helper) — păstrez sesiunea și certificatul")
                         : QStringLiteral("[INFO] Ștergere certificate (închidere helper): 1 certificat(e)"));
        EXPECT_GE(lost, 0) << world.log().toStdString();
        EXPECT_GT(ended, lost) << world.log().toStdString();
        EXPECT_EQ(after.value(after.size() - 1), QStringLiteral("[INFO] KorvalithHelper oprit")) << world.log().toStdString();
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

    World world;
    QString lastCode;
};


// --- shared by the rows on the edges of the desktop session ---------------------------

// When the keyring goes, or comes back locked: before the agent's end of
// session (the menu's Quit, a power-off), or before the start that follows a
// crash.
enum class Moment { quit, powerOff, startAfterACrash };

// The start of the line that says the session was left undecided then; the
// reason follows.
inline QString undecidedLine(Moment when) {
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

// How the keyring goes away while the agent runs.
enum class Away {
    killed,              // killed: the bus starts it again, locked, at the next call
    withoutItsPassword,  // stopped and started again without its password
    silent,              // stopped with SIGSTOP: it answers nothing
};

struct AwayCase {
    const char* name;
    Away away;
};

inline void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

inline const AwayCase awayCases[] = {
    {"Killed", Away::killed}, {"WithoutItsPassword", Away::withoutItsPassword}, {"Silent", Away::silent}};

// True once the keyring is away as `away` says.
inline bool sendAway(World& world, Away away) {
    if (away == Away::silent) return world.bus().pauseKeyring();
    return world.lockKeyring(away == Away::killed);
}

// The keyring back: unlocked with its password (as for another program), or
// going on after the SIGSTOP. Empty once it is; else what failed.
inline QString bringBack(World& world, Away away) {
    if (away == Away::silent) return world.bus().resumeKeyring() ? QString() : QStringLiteral("the keyring did not go on");
    return world.bus().unlockLoginKeyring();
}

// Well inside the time the service manager gives a stop before it kills.
constexpr auto stopBudget = 10s;

// SIGTERM to the agent; true once it has ended within the budget, with success
// and without its socket.
inline ::testing::AssertionResult stopsWithinTheBudget(World& world, QProcess& agent) {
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


}  // namespace endtoend
