// The welcome window on a desktop with a tray and on one without.
#include "agent/core/WelcomeWindowController.h"
#include "tests/fakes/FakeServiceManagement.h"
#include "tests/fakes/FakeSystemTray.h"
#include "tests/fakes/FakeUrlOpener.h"
#include "tests/screenshots/Screenshots.h"

#include <QDialog>

namespace {

// The controller is declared last, so it is destroyed before the fakes it was given pointers to.
struct WelcomeState {
    FakeServiceManagement serviceManagement;
    FakeUrlOpener urlOpener;
    FakeSystemTray tray;
    std::unique_ptr<WelcomeWindowController> controller;
};

// The fake tray's availability and the login item's state are set before the controller is made,
// so it starts with them.
screenshots::Shot welcome(bool trayAvailable, bool startsAtLogin) {
    auto state = std::make_shared<WelcomeState>();
    state->tray.available = trayAvailable;
    if (startsAtLogin) state->serviceManagement.loginItemState.status = FakeServiceManagement::Status::enabled;
    state->controller = std::make_unique<WelcomeWindowController>(
        WelcomeWindowController::Environment{&state->serviceManagement, &state->urlOpener, &state->tray});
    state->controller->show();
    // The Shot keeps the whole state alive while the window is captured.
    return {state->controller->window(), state, {}};
}

// The tray shot leaves start at login off, while the trayless shot turns it on.
const screenshots::Registrar withTray(QStringLiteral("welcome-window"), QStringLiteral("with-tray"),
                                      [] { return welcome(true, false); });
const screenshots::Registrar withoutTray(QStringLiteral("welcome-window"), QStringLiteral("without-tray"),
                                         [] { return welcome(false, true); });

}  // namespace
