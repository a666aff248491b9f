// The offer to move the predecessor to the Trash, with two installed copies.
#include "agent/core/LegacyCleanup.h"
#include "platform/settings/Preferences.h"
#include "tests/fakes/FakeLaunchctl.h"
#include "tests/fakes/FakeWorkspace.h"
#include "tests/screenshots/Screenshots.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

namespace {

const screenshots::Registrar twoCopies(QStringLiteral("legacy-trash-offer"), QStringLiteral("two-copies"), [] {
    // The fakes live in one shared object that the Shot holds, so they stay alive until the offer
    // has been captured.
    struct Fakes {
        FakeLaunchctl launchctl;
        FakeWorkspace workspace;
    };
    auto fakes = std::make_shared<Fakes>();
    const QString home = testsupport::processHome();
    // Two desktop entries under the process home are created on disk with a minimal header. They
    // are listed as the applications found for the bundle identifier, which produces the two
    // copies.
    const QStringList entries{home + QStringLiteral("/.local/share/applications/ro.mirovance.vqz.desktop"),
                              home + QStringLiteral("/Applications/Tesmerin/share/applications/ro.mirovance.vqz.desktop")};
    for (const QString& entry : entries) {
        QDir().mkpath(QFileInfo(entry).absolutePath());
        testsupport::writeAll(entry, "[Desktop Entry]\n");
    }
    fakes->workspace.applications[LegacyCleanup::bundleIdentifier] = entries;
    platform::preferences()->remove(LegacyCleanup::trashAskedKey);

    LegacyCleanup({&fakes->launchctl, &fakes->workspace}).offerMoveToTrashOnce();
    QMessageBox* alert = nullptr;
    // Takes the last visible QMessageBox among the top-level widgets. If none is open, alert stays
    // null.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) alert = box;
    }
    return screenshots::Shot{alert, fakes, {}};
});

}  // namespace
