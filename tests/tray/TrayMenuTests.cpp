// The tray menu on a real X display: Xvfb with openbox and trayer, an XEmbed
// tray host from Debian. The agent side is korvalith-tray-probe on the xcb
// platform, on a session bus of its own without a status-notifier watcher, so
// Qt docks its icon by XEmbed; this process finds the icon with the X tools and
// clicks it as a person would.
#include "tests/support/Desktop.h"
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
        : process_(desktop.launch(QStringLiteral("dbus-run-session"),
                                  {QStringLiteral("--"), QStringLiteral(KORVALITH_TRAY_PROBE)})) {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) lines_ << QString::fromUtf8(process_.readLine()).trimmed();
        });
    }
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

private:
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

}  // namespace
