#pragma once

#include <QString>
#include <optional>

// The remembered sign-in values: the last user name, the legacy credentials
// (personal numeric code and PIN) with their Touch ID marker, and the account
// password of the password sign-in window. Stateless; the secret store items
// and two preferences are the whole state.
class CredentialStore {
public:
    struct Credentials {
        QString cnp;  // personal numeric code, or the account e-mail
        QString pin;
        friend bool operator==(const Credentials&, const Credentials&) = default;
    };

    static void saveUsername(const QString& username);
    static std::optional<QString> loadUsername();

    static void save(const QString& cnp, const QString& pin);
    static std::optional<Credentials> load();
    static void clear();

    static void saveBiometric(const QString& cnp, const QString& pin);
    static bool hasBiometricCredentials();
    static void clearBiometric();

    static void saveAccountPassword(const QString& password);
    static std::optional<QString> loadAccountPassword();
    static void clearAccountPassword();

    // Removes a remembered PIN once per user account, at start-up.
    static void forgetRememberedPINOnce();

    // A new user signed in: the previous one's remembered legacy credentials
    // and their Touch ID marker go. Those the store does not delete now (no
    // answer, locked, a dismissed prompt) are held, logged, and deleted by
    // finishHeldClearing.
    static void clearPreviousUser();
    // Deletes what clearPreviousUser held, if anything; called where the
    // store has just answered.
    static void finishHeldClearing();
    static bool holdsClearing();

    static constexpr const char* kService = "ro.mirovance.korvalith.helper.credentials";

    CredentialStore() = delete;
};
