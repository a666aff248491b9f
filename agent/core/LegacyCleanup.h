#pragma once

#include "platform/files/RemoveTree.h"
#include "platform/secrets/SecretStore.h"

#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <stop_token>

namespace platform {
class Launchctl;
class Workspace;
}  // namespace platform

// Clears away the predecessor application, Tesmerin: carries two of its
// preferences over once, stops its user service and removes its secret items
// and folders at every launch, and offers once to move its desktop entry to
// the Trash (while it stays installed it starts again at the next log-in);
// accepted, its service and autostart entry are switched off as well.
class LegacyCleanup {
public:
    // Its application identifier, also the name of its preference suite.
    static inline const QString bundleIdentifier = QStringLiteral("ro.mirovance.vqz");
    static inline const QString agentLabel = QStringLiteral("ro.mirovance.helper");
    static inline const QString prefsCopiedKey = QStringLiteral("KorvalithLegacyPrefsCopied");
    static inline const QString trashAskedKey = QStringLiteral("KorvalithLegacyTrashAsked");

    struct PreferenceCopy {
        const char* legacyKey;
        const char* newKey;
    };
    static constexpr std::array<PreferenceCopy, 2> copiedPreferences{{
        {"TesmerinLanguageOverride", "KorvalithLanguageOverride"},
        {"TesmerinSuppressWelcome", "KorvalithSuppressWelcome"},
    }};

    struct SecretItem {
        const char* service;
        const char* account;
    };
    // Deleted in this order at every launch.
    static constexpr std::array<SecretItem, 7> secretItems{{
        {"ro.mirovance.helper.credentials", "tesmerin-user"},
        {"ro.mirovance.helper.credentials", "tesmerin-last-username"},
        {"ro.mirovance.helper.credentials", "tesmerin-account-password"},
        {"ro.mirovance.helper.credentials", "tesmerin-user-biometric-flag"},
        {"ro.mirovance.helper.remote-session", "tesmerin-session"},
        {"ro.mirovance.helper.persistent-otp", "tesmerin-user"},
        {"ro.mirovance.helper.history-device-key", "tesmerin-history"},
    }};
    // At most this many items of one service and account go per launch.
    static constexpr int maxDeletionsPerItem = 10;
    // What the secret-store calls of one launch's cleanup may take together.
    static constexpr std::chrono::milliseconds secretStoreBudget{5000};

    struct Folder {
        QString (*root)();  // the XDG folder that stands for the Library folder named below
        const char* name;
        const char* libraryPath;  // relative to the Library folder, for the log line
    };
    static const std::array<Folder, 2> folders;

    struct Environment {
        platform::Launchctl* launchctl;
        platform::Workspace* workspace;

        static Environment system();
    };

    LegacyCleanup();
    explicit LegacyCleanup(Environment environment);

    // At most once per user, before anything reads the two preferences.
    void copyLegacyPreferencesOnce();
    // Synchronous, on any thread; safe to run on every launch. It waits on
    // nobody: the secret items are taken without a prompt (locked ones wait
    // for a launch where the keyring is open) and within secretStoreBudget,
    // and `stop` ends it at once.
    void runEveryLaunch(std::stop_token stop = {});
    // At most once per user, and only once an installed copy is found. The
    // alert is asynchronous: this returns while it is open.
    void offerMoveToTrashOnce();

    // True when the predecessor's service is running.
    bool isLegacyAgentLoaded();
    struct KeychainDeletion {
        int deleted = 0;
        platform::SecretStore::OneRemoval last;  // of the last removal: why the row ended
    };
    // Deletes up to maxDeletionsPerItem items of this service and account:
    // how many went, and what the store said last.
    KeychainDeletion deleteLegacyKeychainItems(const QString& service, const QString& account);
    // Its desktop entries that exist and could be moved, in lookup order.
    QStringList installedLegacyApplications();

    // Removes `name` inside `root` when it lies inside the home folder
    // (symbolic links resolved), never following a link and never changing a
    // permission. Nothing existed when there is nothing there, no home, or
    // the place lies outside it.
    static platform::files::TreeRemoval removeInsideHome(const QString& root, const QString& name);

private:
    void deleteLegacySecretItems();

    Environment environment_;
};
