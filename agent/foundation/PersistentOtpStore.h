#pragma once

#include "platform/clock/Clock.h"

#include <QDateTime>
#include <QString>
#include <optional>

// A one-time code the legacy service keeps valid for a while, sealed under a
// key derived from the user's PIN: only the right PIN opens it, and only
// before it expires.
class PersistentOtpStore {
public:
    struct Unlocked {
        QString username;
        QString otp;
        friend bool operator==(const Unlocked&, const Unlocked&) = default;
    };

    // True when the record is in the store; a failure is logged and leaves
    // the previous record as it was.
    static bool save(const QString& username, const QString& otp, const QString& pin, const QDateTime& expiresAt);
    // The user name and code when the record opens with `pin` and expires
    // strictly after the clock's now; none otherwise. Never changes the record.
    static std::optional<Unlocked> unlock(const QString& pin, const platform::Clock& clock = platform::Clock::system());
    // The record's expiry, read without the PIN and without any other check.
    static std::optional<QDateTime> expiry();
    static void clear();

    static constexpr const char* kService = "ro.mirovance.korvalith.helper.persistent-otp";
    static constexpr const char* kAccount = "korvalith-user";
    static constexpr int kVersion = 2;
    static constexpr int kIterations = 200'000;
    static constexpr int kSaltLength = 16;
    static constexpr int kKeyLength = 32;

    PersistentOtpStore() = delete;
};
