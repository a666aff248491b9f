// The tray menu on a real X display: Xvfb with openbox and trayer, an XEmbed
// tray host from Debian. The agent side is korvalith-tray-probe on the xcb
// platform, on a session bus of its own without a status-notifier watcher, so
// Qt docks its icon by XEmbed; this process finds the icon with the X tools and
// clicks it as a person would.
#include "agent/core/MenuBarController.h"
#include "tests/support/Desktop.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Desktop;
using testsupport::spinUntil;

namespace {

struct Shown {
    QString window;
    QRect geometry;
};

// The agent's tray menu in korvalith-tray-probe, with what it reported so far.
class Probe {
public:
    explicit Probe(Desktop& desktop)
        : Probe(desktop.launch(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), QStringLiteral(KORVALITH_TRAY_PROBE)})) {}
    // On the session bus of `environment`, with that bus's secret service.
    Probe(Desktop& desktop, const QProcessEnvironment& environment)
        : Probe(desktop.launch(QStringLiteral(KORVALITH_TRAY_PROBE), {QStringLiteral("--secret-service")}, environment)) {}
    ~Probe() {
        process_.write("quit\n");
        process_.closeWriteChannel();
        process_.waitForFinished(5000);
    }

    void send(const char* command) {
        process_.write(command);
        process_.write("\n");
    }
    // The first report starting with `word` after the first `after` of them.
    std::optional<QStringList> await(const QString& word, int after = 0) {
        std::optional<QStringList> found;
        spinUntil(
            [&] {
                int seen = 0;
                for (const QString& line : lines_) {
                    const QStringList fields = line.split(u' ');
                    if (fields.first() == word && seen++ == after) found = fields;
                }
                return found.has_value() || process_.state() == QProcess::NotRunning;
            },
            20s);
        return found;
    }
    std::optional<Shown> awaitMenu(int after = 0) {
        const auto fields = await(QStringLiteral("menu"), after);
        if (!fields || fields->size() != 6) return std::nullopt;
        return Shown{fields->at(1), QRect(fields->at(2).toInt(), fields->at(3).toInt(), fields->at(4).toInt(),
                                          fields->at(5).toInt())};
    }
    QString report() const {
        return lines_.join(QStringLiteral(" | ")) + QStringLiteral(" || ") + QString::fromUtf8(process_.readAllStandardError());
    }
    // What the showing after the first `after` cost: the secret-store calls
    // and the milliseconds since the click (-1: no click opened it).
    struct Opened {
        int reads;
        qint64 milliseconds;
    };
    std::optional<Opened> awaitOpened(int after = 0) {
        const auto fields = await(QStringLiteral("opened"), after);
        if (!fields || fields->size() != 3) return std::nullopt;
        return Opened{fields->at(1).section(u'=', 1).toInt(), fields->at(2).section(u'=', 1).toLongLong()};
    }

private:
    explicit Probe(QProcess& process) : process_(process) {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) lines_ << QString::fromUtf8(process_.readLine()).trimmed();
        });
    }

    QProcess& process_;
    QStringList lines_;
};

class TrayMenu : public testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            GTEST_SKIP() << "Xvfb is not installed: no X display for the tray test (scripts/deps/desktop.txt)";
        const QString missing = Desktop::missingTools();
        ASSERT_TRUE(missing.isEmpty()) << missing.toStdString() << " missing: run scripts/install-deps (scripts/deps/desktop.txt)";
        const QString failure = desktop.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }

    // Waits for the icon, checks that the tray holds it and is showing it,
    // and gives its place on the screen.
    std::optional<QRect> dockedIcon(Probe& probe) {
        const auto icon = probe.await(QStringLiteral("icon"));
        if (!icon) {
            ADD_FAILURE() << "no tray icon: " << probe.report().toStdString();
            return std::nullopt;
        }
        const QString window = icon->value(1);
        EXPECT_TRUE(desktop.ancestorNames(window).contains(QStringLiteral("\"panel\"")))
            << "not inside trayer's panel: " << desktop.ancestorNames(window).join(u',').toStdString();
        const auto geometry = desktop.viewableGeometry(window);
        EXPECT_TRUE(geometry) << "the icon's window is not viewable";
        return geometry;
    }

    Desktop desktop;
};

TEST_F(TrayMenu, ClickingTheIconOpensTheMenu) {
    struct Row {
        const char* name;
        int button;
        bool belowTheIcon;  // the left click is ours; the right one is Qt's own context menu at the pointer
    } const rows[] = {{"left click", 1, true}, {"right click", 3, false}};
    desktop.startTray();
    Probe probe(desktop);
    const auto icon = dockedIcon(probe);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->top(), 1) << "in the panel at the top edge";

    int shown = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        desktop.click(icon->center(), row.button);
        const auto menu = probe.awaitMenu(shown++);
        ASSERT_TRUE(menu) << probe.report().toStdString();
        const auto onScreen = desktop.viewableGeometry(menu->window);
        ASSERT_TRUE(onScreen) << "the menu's window is not viewable";
        EXPECT_EQ(*onScreen, menu->geometry);
        if (row.belowTheIcon) {
            EXPECT_EQ(menu->geometry.top(), icon->bottom() + 1);
        }
        EXPECT_EQ(menu->geometry.right(), 1279) << "kept on the screen beside the icon at its right edge";
        desktop.run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(probe.await(QStringLiteral("hidden"), shown - 1)) << probe.report().toStdString();
    }
}

TEST_F(TrayMenu, OpenMenuPlacesTheMenuUnderTheIcon) {
    desktop.startTray();
    Probe probe(desktop);
    const auto icon = dockedIcon(probe);
    ASSERT_TRUE(icon);
    desktop.movePointer(QPoint(200, 500));  // far from the icon: the icon decides
    probe.send("open");
    const auto menu = probe.awaitMenu();
    ASSERT_TRUE(menu) << probe.report().toStdString();
    EXPECT_TRUE(desktop.viewableGeometry(menu->window));
    EXPECT_EQ(menu->geometry.top(), icon->bottom() + 1);
    EXPECT_GE(menu->geometry.left(), 1280 - menu->geometry.width() - icon->width());
}

TEST_F(TrayMenu, TheIconAppearsWhenTheTrayStartsAfterTheAgent) {
    Probe probe(desktop);
    const auto ready = probe.await(QStringLiteral("ready"));
    ASSERT_TRUE(ready) << probe.report().toStdString();
    EXPECT_EQ(ready->value(1), QStringLiteral("tray=0")) << "the agent is up before any tray";
    desktop.startTray();
    EXPECT_TRUE(dockedIcon(probe));
}

TEST_F(TrayMenu, WithoutATrayOpenMenuShowsTheMenuAtThePointer) {
    Probe probe(desktop);
    desktop.movePointer(QPoint(300, 200));
    probe.send("open");
    const auto menu = probe.awaitMenu();
    ASSERT_TRUE(menu) << probe.report().toStdString();
    EXPECT_TRUE(desktop.viewableGeometry(menu->window));
    EXPECT_EQ(menu->geometry.topLeft(), QPoint(300, 200));
    EXPECT_FALSE(probe.report().contains(QStringLiteral("welcome")));
}

// Each opening reads the stored session once, however it was opened: the
// menu is built once for it, and a keyring that does not answer holds the
// opening for one read's budget, not for several.
TEST_F(TrayMenu, EveryOpeningReadsTheSessionOnce) {
    struct Row {
        const char* name;
        int button;  // 0: openMenu, as a second launch of the program asks
    } const rows[] = {{"left click", 1}, {"right click", 3}, {"openMenu", 0}};
    desktop.startTray();
    Probe probe(desktop);
    const auto icon = dockedIcon(probe);
    ASSERT_TRUE(icon);
    int shown = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.button == 0) probe.send("open");
        else desktop.click(icon->center(), row.button);
        const auto opened = probe.awaitOpened(shown++);
        ASSERT_TRUE(opened) << probe.report().toStdString();
        EXPECT_EQ(opened->reads, 1);
        desktop.run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(probe.await(QStringLiteral("hidden"), shown - 1)) << probe.report().toStdString();
    }
}

// A keyring that has stopped answering (SIGSTOP): the click opens the menu
// once the menu's budget for reading the session is spent, not later.
TEST_F(TrayMenu, AKeyringThatDoesNotAnswerHoldsTheMenuForOneBudgetAtMost) {
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"})
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool << " is missing";
    const testsupport::ScratchDir home;
    for (const char* folder : {"data", "runtime"}) ASSERT_TRUE(QDir().mkpath(home.file(QString::fromLatin1(folder))));
    QFile::setPermissions(home.file(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("DISPLAY"), desktop.display());
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.file(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.file(QStringLiteral("runtime")));
    testsupport::PrivateSessionBus bus;
    ASSERT_EQ(bus.start(testsupport::PrivateSessionBus::Activation::standard, environment), QString());
    environment = bus.on(environment);
    ASSERT_EQ(bus.startKeyring(environment), QString());
    desktop.startTray();
    Probe probe(desktop, environment);
    const auto icon = dockedIcon(probe);
    ASSERT_TRUE(icon);
    ASSERT_TRUE(bus.pauseKeyring());

    desktop.click(icon->center(), 1);

    const auto opened = probe.awaitOpened();
    ASSERT_TRUE(opened) << probe.report().toStdString();
    EXPECT_EQ(opened->reads, 1);
    // One budget and what building and showing the menu take; a second read
    // would add a whole budget.
    EXPECT_GE(opened->milliseconds, MenuBarController::sessionReadBudget.count()) << "the keyring did answer";
    EXPECT_LT(opened->milliseconds, MenuBarController::sessionReadBudget.count() * 3 / 2);
    ASSERT_TRUE(bus.resumeKeyring());
}

}  // namespace
