/*
 * Implements the stateless session second-factor rules declared in the header. parseInstant trims
 * the text and runs a one-shot Rfc3339Reader over it, and the resulting instant feeds mode
 * together with the current time. The error classifiers all go through apiErrorCode, which accepts
 * only a RestService::RestError of kind apiError and compares its lower-cased code. isSameUser
 * compares trimmed subjects first and e-mails second.
 */
#include "agent/service/SessionSecondFactor.h"

#include "agent/foundation/util/TextFormat.h"
#include "agent/service/RestService.h"

#include <QDate>
#include <QTime>

namespace {

// Blank-only text counts as absent, so a subject of "  " never decides whether two users are the
// same.
std::optional<QString> trimmedOrNone(const std::optional<QString>& value) {
    if (!value) return std::nullopt;
    const QString trimmed = trimBlanksAndTabs(*value).toString();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

// Reads the RFC 3339 grammar left to right; every field has a fixed width of
// ASCII digits, so "2026-1-5" or Arabic-Indic digits never pass.
class Rfc3339Reader {
public:
    // The reader holds only a view, so the text must outlive it; pos_ is never reset, so read is
    // meant to be called once.
    explicit Rfc3339Reader(QStringView text) : text_(text) {}

    std::optional<QDateTime> read() {
        int year, month, day, hour, minute, second;
        // literal and digits advance only on success, so a failed alternative such as 'T' leaves
        // the cursor in place for 't'.
        if (!digits(4, year) || !literal(u'-') || !digits(2, month) || !literal(u'-') || !digits(2, day))
            return std::nullopt;
        if (!literal(u'T') && !literal(u't')) return std::nullopt;
        if (!digits(2, hour) || !literal(u':') || !digits(2, minute) || !literal(u':') || !digits(2, second))
            return std::nullopt;

        int milliseconds = 0;
        // Example: ".5" gives count 1 and 5, scaled to 500 ms; ".123456" keeps 123 and consumes
        // the rest of the digits.
        if (literal(u'.')) {
            int count = 0;
            while (pos_ < text_.size() && isDigit(text_[pos_])) {
                // Precision beyond milliseconds is cut off.
                if (count < 3) milliseconds = milliseconds * 10 + digitValue(text_[pos_]);
                ++count;
                ++pos_;
            }
            // A dot with no digits after it is refused.
            if (count == 0) return std::nullopt;
            for (int i = count; i < 3; ++i) milliseconds *= 10;
        }

        int offsetSeconds = 0;
        if (literal(u'Z') || literal(u'z')) {
            offsetSeconds = 0;
        } else if (pos_ < text_.size() && (text_[pos_] == u'+' || text_[pos_] == u'-')) {
            const int sign = text_[pos_] == u'-' ? -1 : 1;
            ++pos_;
            int offsetHours, offsetMinutes;
            if (!digits(2, offsetHours) || !literal(u':') || !digits(2, offsetMinutes)) return std::nullopt;
            // Example: "+05:30" gives 19800 seconds; subtracting it later turns 12:00+05:30 into
            // 06:30Z.
            if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
            offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
        } else {
            return std::nullopt;  // no zone: never guess local time
        }
        // Any trailing characters, such as a second zone or a space, reject the whole text.
        if (pos_ != text_.size()) return std::nullopt;

        const QDate date(year, month, day);
        // QDate rejects impossible dates such as 2025-02-30; a second of 60 is accepted here at
        // any minute.
        if (!date.isValid() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
        // A leap second is the instant one second after :59.
        const int leap = second == 60 ? 1 : 0;
        const QTime time(hour, minute, second - leap, milliseconds);
        if (!time.isValid()) return std::nullopt;
        // Example: 23:59:60Z builds 23:59:59 and adds one second, giving 00:00:00 of the next day;
        // 12:30:60 likewise becomes 12:31:00.
        return QDateTime(date, time, Qt::UTC).addSecs(leap - offsetSeconds);
    }

private:
    static bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }
    static int digitValue(QChar c) { return c.unicode() - u'0'; }

    // The whole field must fit in the remaining text, and every character must be an ASCII digit.
    bool digits(int count, int& value) {
        if (pos_ + count > text_.size()) return false;
        value = 0;
        for (int i = 0; i < count; ++i) {
            const QChar c = text_[pos_ + i];
            if (!isDigit(c)) return false;
            value = value * 10 + digitValue(c);
        }
        pos_ += count;
        return true;
    }

    bool literal(char16_t expected) {
        if (pos_ < text_.size() && text_[pos_] == expected) {
            ++pos_;
            return true;
        }
        return false;
    }

    QStringView text_;
    qsizetype pos_ = 0;
};

// The lower-cased code of an apiError; nothing for any other error.
std::optional<QString> apiErrorCode(const std::exception& error) {
    const auto* restError = dynamic_cast<const RestService::RestError*>(&error);
    if (!restError || restError->kind() != RestService::RestError::Kind::apiError) return std::nullopt;
    return restError->code().toLower();
}

bool isOtpInvalidRequest(const std::exception& error) {
    // A non-API error yields nullopt, which never equals the code; lower-casing lets
    // "INVALID_REQUEST" match too.
    if (apiErrorCode(error) != u"invalid_request") return false;
    // The cast holds because apiErrorCode returns a code only for a RestError.
    const auto description = static_cast<const RestService::RestError&>(error).description();
    // Without a description this is not an OTP refusal; "otp" in any case matches.
    return description && description->contains(QStringLiteral("OTP"), Qt::CaseInsensitive);
}

}  // namespace

std::optional<QDateTime> SessionSecondFactor::parseInstant(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QStringView trimmed = trimBlanksAndTabs(*text);
    if (trimmed.isEmpty()) return std::nullopt;
    return Rfc3339Reader(trimmed).read();
}

SessionSecondFactor::Mode SessionSecondFactor::mode(std::optional<bool> usesSMS,
                                                     const std::optional<QDateTime>& validUntil,
                                                     const QDateTime& now) {
    // Comparing the optional with false is true only when it holds false, so an absent value falls
    // through to the SMS rules.
    if (usesSMS == false) return Mode::pin;
    if (!validUntil) return Mode::pinCode;
    // Example: 45 seconds left exceeds the 30-second margin and gives pinSession; exactly 30 or
    // any negative value gives stale.
    const double remaining = static_cast<double>(now.msecsTo(*validUntil)) / 1000.0;
    return remaining > margin ? Mode::pinSession : Mode::stale;
}

bool SessionSecondFactor::isSameUser(const std::optional<QString>& currentSubject,
                                     const std::optional<QString>& currentEmail,
                                     const std::optional<QString>& newSubject,
                                     const std::optional<QString>& newEmail) {
    const auto oldSub = trimmedOrNone(currentSubject);
    const auto newSub = trimmedOrNone(newSubject);
    // When both subjects are known they decide alone, so differing subjects mean different users
    // even if the e-mails match.
    if (oldSub && newSub) return *oldSub == *newSub;
    const auto oldMail = trimmedOrNone(currentEmail);
    const auto newMail = trimmedOrNone(newEmail);
    if (oldMail && newMail) return oldMail->compare(*newMail, Qt::CaseInsensitive) == 0;
    // With neither pair comparable, the users are treated as different.
    return false;
}

bool SessionSecondFactor::isPinOnlyRefusal(const std::exception& error) {
    return apiErrorCode(error) == u"second_factor_required" || isOtpInvalidRequest(error);
}

bool SessionSecondFactor::isInvalidAuthenticationData(const std::exception& error) {
    return apiErrorCode(error) == u"invalid_authentication_data";
}

// Unlike isPinOnlyRefusal, "second_factor_required" does not count here.
bool SessionSecondFactor::disablesPinOnly(const std::exception& error) { return isOtpInvalidRequest(error); }
