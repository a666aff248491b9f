#pragma once

#include <QDateTime>
#include <QString>
#include <exception>
#include <optional>

// The pure rules for signing with the PIN alone while the user's session
// carries a recently confirmed second factor. No state, no network, no UI.
class SessionSecondFactor {
public:
    SessionSecondFactor() = delete;

    // A session second factor that expires within this many seconds is stale.
    static constexpr double margin = 30.0;

    enum class Mode {
        pin,         // SMS is not one of the credential's factors
        pinSession,  // the session's second factor outlives the margin
        stale,       // it expires within the margin or has expired
        pinCode,     // no session second factor known: PIN and SMS code
    };

    // An RFC 3339 instant ("2026-12-16T12:00:00Z", optional fraction, "Z" or
    // "+hh:mm"), blanks and tabs around it allowed. A time without a zone,
    // a date alone or an impossible date gives nothing.
    static std::optional<QDateTime> parseInstant(const std::optional<QString>& text);

    // usesSMS absent counts as true.
    static Mode mode(std::optional<bool> usesSMS, const std::optional<QDateTime>& validUntil,
                     const QDateTime& now);

    // The service refused an attempt with the PIN alone: "second_factor_required",
    // or "invalid_request" whose description mentions an OTP.
    static bool isPinOnlyRefusal(const std::exception& error);
    static bool isInvalidAuthenticationData(const std::exception& error);
    // The "invalid_request" form of a PIN-only refusal.
    static bool disablesPinOnly(const std::exception& error);

    // Subjects decide when both are known; else the e-mails, ignoring case.
    static bool isSameUser(const std::optional<QString>& currentSubject,
                           const std::optional<QString>& currentEmail,
                           const std::optional<QString>& newSubject,
                           const std::optional<QString>& newEmail);
};
