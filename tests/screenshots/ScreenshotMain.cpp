// Renders every registered window state to PNG:
//   korvalith-screenshots --out DIR [--only TEXT] [--check]
// Offscreen (QT_QPA_PLATFORM=offscreen) the window's own pixels are grabbed,
// with the menus opened in it; on X11 the screen area of its frame, so the
// window manager's frame shows.
// --check fails when a state cannot be made or a label or button shows less
// than its text needs; a widget with the property "korvalithElides" is exempt.
#include "tests/screenshots/Screenshots.h"
#include "agent/foundation/Localizer.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTextStream>
#include <QWindow>

namespace screenshots {

std::vector<State>& registry() {
    static std::vector<State> states;
    return states;
}

Registrar::Registrar(QString window, QString name, Maker make) {
    registry().push_back({std::move(window), std::move(name), std::move(make)});
}

}  // namespace screenshots

namespace {

QStringList clippedTexts(QWidget* window) {
    QStringList problems;
    const auto check = [&](QWidget* widget, const QString& text, int needed) {
        if (!widget->isVisible() || text.isEmpty() || widget->property("korvalithElides").toBool()) return;
        if (widget->width() < needed)
            problems << QStringLiteral("%1 (%2): %3 px wide, needs %4")
                            .arg(widget->objectName(), text.left(40))
                            .arg(widget->width())
                            .arg(needed);
    };
    for (QLabel* label : window->findChildren<QLabel*>())
        if (!label->wordWrap() && label->pixmap().isNull()) check(label, label->text(), label->minimumSizeHint().width());
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        check(button, button->text(), button->sizeHint().width());
    return problems;
}

QPixmap capture(QWidget* window) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QPixmap picture = window->grab();
        // A menu opened in the window is a window of its own: painted over it where it stands.
        QPainter painter(&picture);
        for (QWidget* popup : QApplication::topLevelWidgets()) {
            if (popup->windowType() != Qt::Popup || !popup->isVisible() || !popup->windowHandle() ||
                popup->windowHandle()->transientParent() != window->windowHandle())
                continue;
            painter.drawPixmap(popup->geometry().topLeft() - window->geometry().topLeft(), popup->grab());
        }
        return picture;
    }
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const QRect frame = window->frameGeometry();
    return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
}

}  // namespace

int shoot(int argc, char** argv, const QString& home) {
    // The same screen as under Xvfb: windows are fitted to the screen they are on.
    testsupport::useOffscreenScreens(home, {{QString(), {0, 0, 1600, 1200}}});
    QApplication app(argc, argv);
    QString out = QStringLiteral("screenshots");
    QString only;
    bool checkOnly = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--out") && i + 1 < args.size()) out = args[++i];
        else if (args[i] == QLatin1String("--only") && i + 1 < args.size()) only = args[++i];
        else if (args[i] == QLatin1String("--check")) checkOnly = true;
    }
    QDir().mkpath(out);
    const QString scale = QString::number(qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble());
    QTextStream err(stderr);
    int failures = 0;
    int rendered = 0;
    for (AppLanguage language : allAppLanguages) {
        Localizer::shared().setLanguageOverride(language);
        for (const screenshots::State& state : screenshots::registry()) {
            const QString name = QStringLiteral("%1-%2-%3@%4x").arg(state.window, state.name, rawValue(language), scale);
            if (!only.isEmpty() && !name.contains(only)) continue;
            screenshots::Shot shot = state.make();
            if (!shot.window) {
                err << name << ": the state could not be made\n";
                ++failures;
                continue;
            }
            shot.window->show();
            shot.window->raise();
            const bool ready = testsupport::spinUntil([&] { return !shot.ready || shot.ready(); });
            // Let the window manager map and frame the window, and layouts settle.
            testsupport::spinUntil([] { return false; }, std::chrono::milliseconds(
                QGuiApplication::platformName() == QLatin1String("offscreen") ? 50 : 400));
            if (!ready) {
                err << name << ": not ready after 10 s\n";
                ++failures;
            }
            for (const QString& problem : clippedTexts(shot.window)) {
                err << name << ": clipped " << problem << "\n";
                ++failures;
            }
            if (!checkOnly && !capture(shot.window).save(out + QLatin1Char('/') + name + QStringLiteral(".png"))) {
                err << name << ": cannot write the picture\n";
                ++failures;
            }
            ++rendered;
            shot.window->hide();
            shot = {};
            // An alert that deletes itself when closed has no other owner: it
            // goes with its state, not with the process.
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->testAttribute(Qt::WA_DeleteOnClose)) widget->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
    Localizer::shared().setLanguageOverride(std::nullopt);
    err << rendered << " states rendered, " << failures << " problems\n";
    err.flush();
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    return testsupport::runInProcessHome([&](const QString& home) { return shoot(argc, argv, home); });
}
