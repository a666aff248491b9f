/*
 * Keeps the remembered sign-in values as separate secret-store items that share the service name
 * kService and differ only in their account name, reaching them through KeychainItem. Writes
 * replace an item whole and log any non-zero status, and reads give nullopt for a value that is
 * absent or malformed. The legacy credentials are one compact JSON object of two strings, and the
 * Touch ID marker is a separate item whose presence alone is checked. A previous user's items that
 * the store will not delete are remembered in a process-wide atomic flag and retried by
 * finishHeldClearing. The one-time PIN purge instead records that it is done in a preference.
 */
#include "agent/foundation/CredentialStore.h"

#include "agent/foundation/KeychainItem.h"
#include "agent/foundation/LogUtils.h"
#include "platform/settings/Preferences.h"

#include <atomic>

namespace {

// Each helper below builds a fresh item from the same service and a fixed account, so the four
// helpers address four distinct items.
KeychainItem item(const char* account) {
    return KeychainItem(QString::fromUtf8(CredentialStore::kService), QString::fromUtf8(account));
}

KeychainItem userItem() { return item("korvalith-user"); }
KeychainItem lastUsernameItem() { return item("korvalith-last-username"); }
KeychainItem biometricFlagItem() { return item("korvalith-user-biometric-flag"); }
KeychainItem accountPasswordItem() { return item("korvalith-account-password"); }

QString statusText(qint32 status) { return QStringLiteral(" (OSStatus %1)").arg(status); }

// The previous user's remembered items, to be deleted at the store's next answer.
std::atomic<bool> clearingHeld{false};

// True only when both items are reported gone; remove is true when no such item is left, so an
// item that was already absent counts as removed.
bool removePreviousUsersItems() {
    // Both deletes run: one the store refuses leaves the other done.
    const bool userRemoved = userItem().remove();
    const bool flagRemoved = biometricFlagItem().remove();
    return userRemoved && flagRemoved;
}

}  // namespace

void CredentialStore::saveUsername(const QString& username) {
    // replace gives 0 on success; any other status is appended to the log line as its code.
    const qint32 status = lastUsernameItem().replace(username.toUtf8());
    if (status != 0) LogUtils::error(QStringLiteral("Keychain: salvare CNP eșuată") + statusText(status));
}

std::optional<QString> CredentialStore::loadUsername() { return lastUsernameItem().readText(); }

void CredentialStore::save(const QString& cnp, const QString& pin) {
    // Serialising an object of two strings cannot fail here.
    const QByteArray payload = KeychainItem::serialize({{QStringLiteral("cnp"), cnp}, {QStringLiteral("pin"), pin}});
    const qint32 status = userItem().replace(payload);
    if (status != 0) LogUtils::error(QStringLiteral("Keychain: salvare credențiale eșuată") + statusText(status));
    else LogUtils::info(QStringLiteral("Keychain: credențiale salvate"));
}

// Gives nullopt when the item is absent, unreadable, not a JSON object of strings only, or lacks
// either key, and extra keys are ignored; for example {"cnp":"x"} with no "pin" gives nullopt.
std::optional<CredentialStore::Credentials> CredentialStore::load() {
    const auto object = userItem().readStringObject();
    if (!object || !object->contains(QStringLiteral("cnp")) || !object->contains(QStringLiteral("pin")))
        return std::nullopt;
    return Credentials{object->value(QStringLiteral("cnp")), object->value(QStringLiteral("pin"))};
}

// The result of remove is not checked, so a refused delete leaves the item in place with no log
// line.
void CredentialStore::clear() { userItem().remove(); }

void CredentialStore::saveBiometric(const QString& cnp, const QString& pin) {
    // save reports no status, so the marker below is written whether or not the credentials were
    // stored.
    save(cnp, pin);
    const qint32 status = biometricFlagItem().replace("1");
    if (status != 0) LogUtils::error(QStringLiteral("Keychain: salvare flag Touch ID eșuată") + statusText(status));
    else LogUtils::info(QStringLiteral("Keychain: flag Touch ID salvat"));
}

// Only the marker's presence is checked, not its value or whether the credentials item exists.
bool CredentialStore::hasBiometricCredentials() { return biometricFlagItem().exists(); }

void CredentialStore::clearBiometric() { biometricFlagItem().remove(); }

void CredentialStore::saveAccountPassword(const QString& password) {
    const qint32 status = accountPasswordItem().replace(password.toUtf8());
    if (status != 0) LogUtils::error(QStringLiteral("Keychain: salvare parolă cont eșuată") + statusText(status));
}

std::optional<QString> CredentialStore::loadAccountPassword() { return accountPasswordItem().readText(); }

void CredentialStore::clearAccountPassword() { accountPasswordItem().remove(); }

void CredentialStore::forgetRememberedPINOnce() {
    // Once the preference flag is true, every later call returns at once. The remember-PIN
    // preference is removed on each attempt, whatever the deletes report.
    const auto preferences = platform::preferences();
    if (preferences->value(QStringLiteral("KorvalithRememberedPINPurged"), false).toBool()) return;
    // Both deletes run; the purge counts as done only when both items are gone,
    // so a keyring that refused to unlock is purged at a later start-up.
    const bool userRemoved = userItem().remove();
    const bool flagRemoved = biometricFlagItem().remove();
    preferences->remove(QStringLiteral("KorvalithRememberPIN"));
    if (userRemoved && flagRemoved) preferences->setValue(QStringLiteral("KorvalithRememberedPINPurged"), true);
}

void CredentialStore::clearPreviousUser() {
    // Success also drops any clearing held from an earlier call, because the same two items are
    // now gone.
    if (removePreviousUsersItems()) {
        clearingHeld = false;
        return;
    }
    clearingHeld = true;
    LogUtils::error(QStringLiteral("Keychain: credențialele utilizatorului anterior nu au putut fi șterse — le șterg la "
                                   "următorul răspuns al depozitului de secrete"));
}

void CredentialStore::finishHeldClearing() {
    // exchange clears the flag before the deletes, so of two concurrent callers only one runs
    // them. On failure the flag is set again, and the next answer of the store retries.
    if (!clearingHeld.exchange(false)) return;
    if (removePreviousUsersItems()) {
        LogUtils::info(QStringLiteral("Keychain: credențialele utilizatorului anterior au fost șterse"));
        return;
    }
    clearingHeld = true;
}

// Reflects the outcome of the latest clearPreviousUser or finishHeldClearing call.
bool CredentialStore::holdsClearing() { return clearingHeld; }
