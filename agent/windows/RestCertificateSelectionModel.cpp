/*
 * Works out, without widgets, what the certificate chooser shows. prepare filters and orders the
 * service's credentials by the expiry read from each certificate. cardModel turns one credential
 * into a title, a badge and rows, reading the subject DN through dnComponents and the parsed
 * certificate through describe. The remaining functions decide the choose button, what choosing
 * does, the texts and which index to select after a refresh, each from the state passed in and a
 * caller's `now`.
 */
#include "agent/windows/RestCertificateSelectionModel.h"

#include "agent/foundation/CertificateInfo.h"
#include "agent/foundation/TokenProvisioner.h"
#include "agent/foundation/util/TextFormat.h"
#include "agent/windows/BoundedText.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/InterfaceDates.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/ureldatefmt.h>

namespace certificateselection {
namespace {

// Nothing when the credential has no DER bytes or they do not parse; cardModel and expiryDate both
// go through here, so such a credential gets no expiry row, no sort date and no serial row.
std::optional<CertificateInfo> describe(const rest::CredentialInfo& credential) {
    if (!credential.certificateDER) return std::nullopt;
    const TokenProvisioner::Certificate certificate = TokenProvisioner::parseCertificate(*credential.certificateDER);
    if (!certificate) return std::nullopt;
    return CertificateInfo(credential.credentialID, certificate.get());
}

// The distance between two moments as people say it: in the largest calendar
// unit it reaches, rounded to the nearest whole one (half up), so 364 days
// and a few hours are "1 year" and not "11 months". A count that rounds up to
// the next unit is said in that unit.
struct Distance {
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    int value = 0;
};

int rounded(double value) { return int(std::floor(value + 0.5)); }

// Works from the earlier to the later moment in local time and puts the direction back through
// sign. Whole calendar months are stepped down while adding them overshoots, and the rest is the
// fraction of the following month. Example: 15 Jan 2025 to 10 Jan 2026 gives 12, stepped to 11
// because 15 Jan 2026 is later; 26 of the 31 days from 15 Dec make 11.84, which rounds to 12, so
// the answer is 1 year.
Distance roundedDistance(const QDateTime& now, const QDateTime& date) {
    const bool past = date < now;
    const QDateTime from = (past ? date : now).toLocalTime();
    const QDateTime to = (past ? now : date).toLocalTime();
    const int sign = past ? -1 : 1;
    const double seconds = double(from.msecsTo(to)) / 1000;

    // Whole calendar months, then the part of the next month that has passed.
    int months = (to.date().year() - from.date().year()) * 12 + to.date().month() - from.date().month();
    while (months > 0 && from.addMonths(months) > to) --months;
    const QDateTime monthStart = from.addMonths(months);
    const double fraction = double(monthStart.msecsTo(to)) / double(monthStart.msecsTo(from.addMonths(months + 1)));
    const double exactMonths = months + fraction;
    if (rounded(exactMonths) >= 12) return {UDAT_REL_UNIT_YEAR, sign * std::max(1, rounded(exactMonths / 12))};
    if (months > 0) return {UDAT_REL_UNIT_MONTH, sign * rounded(exactMonths)};

    // Under a month each unit moves up once its rounded count reaches the next unit's size: 6 days
    // 14 hours is 6.58 days, rounding to 7, so it becomes rounded(0.94) = 1 week; 23 hours 40
    // minutes rounds to 24 hours and becomes 1 day.
    constexpr double day = 24 * 3600;
    if (rounded(seconds / day) >= 7) return {UDAT_REL_UNIT_WEEK, sign * rounded(seconds / (7 * day))};
    if (rounded(seconds / 3600) >= 24) return {UDAT_REL_UNIT_DAY, sign * rounded(seconds / day)};
    if (rounded(seconds / 60) >= 60) return {UDAT_REL_UNIT_HOUR, sign * rounded(seconds / 3600)};
    if (rounded(seconds) >= 60) return {UDAT_REL_UNIT_MINUTE, sign * rounded(seconds / 60)};
    return {UDAT_REL_UNIT_SECOND, sign * rounded(seconds)};
}

// ICU's relative formatter words the signed count for the interface language, a negative value as
// a past phrase; the unique_ptr closes the formatter on every return, and any ICU failure,
// including text longer than the 128-unit buffer, gives an empty string.
QString relativeText(const QDateTime& date, const QDateTime& now, AppLanguage language) {
    const Distance distance = roundedDistance(now, date);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<URelativeDateTimeFormatter, decltype(&ureldatefmt_close)> format(
        ureldatefmt_open(interfacedates::icuLocale(language), nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE,
                         &status),
        &ureldatefmt_close);
    if (U_FAILURE(status)) return QString();
    UChar text[128];
    const int32_t length =
        ureldatefmt_formatNumeric(format.get(), double(distance.value), distance.unit, text, 128, &status);
    if (U_FAILURE(status)) return QString();
    return QString::fromUtf16(text, length);
}

// The certificate's not-after value; none without a readable certificate.
std::optional<QDateTime> expiryDate(const rest::CredentialInfo& credential) {
    const auto info = describe(credential);
    if (!info) return std::nullopt;
    return info->notAfter;
}

}  // namespace

QList<rest::CredentialInfo> prepare(const QList<rest::CredentialInfo>& credentials, const QDateTime& now) {
    struct Dated {
        rest::CredentialInfo credential;
        std::optional<QDateTime> expiry;
    };
    QList<Dated> all;
    for (const auto& credential : credentials) all.append({credential, expiryDate(credential)});
    QList<Dated> valid;
    for (const auto& dated : all)
        if (!dated.expiry || *dated.expiry >= now) valid.append(dated);
    // When every credential has expired, all of them are offered rather than none; an empty input
    // stays empty.
    if (valid.isEmpty()) valid = all;
    // An undated entry never sorts before anything, so undated ones go last in input order; dated
    // ones go latest first. Example: A (no date), B (2026), C (2027) become C, B, A.
    std::stable_sort(valid.begin(), valid.end(), [](const Dated& a, const Dated& b) {
        if (!a.expiry) return false;
        if (!b.expiry) return true;
        return *a.expiry > *b.expiry;
    });
    QList<rest::CredentialInfo> prepared;
    for (const auto& dated : valid) prepared.append(dated.credential);
    return prepared;
}

// Splitting happens before trimming, so "CN=Doe\, Jane, O=Acme" yields CN "Doe, Jane" and O
// "Acme". A backslash at the very end escapes nothing and is dropped, and the last attribute is
// appended after the loop.
QList<QPair<QString, QString>> dnComponents(const QString& subjectDN) {
    QStringList attributes;
    QString current;
    bool escaped = false;
    for (const QChar c : subjectDN) {
        if (escaped) {
            current.append(c);
            escaped = false;
        } else if (c == u'\\') {
            escaped = true;
        } else if (c == u',') {
            attributes.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    attributes.append(current);

    QList<QPair<QString, QString>> components;
    for (const QString& attribute : attributes) {
        const QString trimmed = certificatewindowstyle::trimmedBlanks(attribute);
        const qsizetype equals = trimmed.indexOf(u'=');
        if (equals < 0) continue;
        const QString name = certificatewindowstyle::trimmedBlanks(trimmed.left(equals)).toUpper();
        const QString value = certificatewindowstyle::trimmedBlanks(trimmed.mid(equals + 1));
        if (name.isEmpty() || value.isEmpty()) continue;
        components.append({name, value});
    }
    return components;
}

std::optional<QString> dnAttribute(const QList<QPair<QString, QString>>& components, const QString& name) {
    for (const auto& [attribute, value] : components)
        if (attribute == name) return value;
    return std::nullopt;
}

// Example: 8 bytes show as 8 groups; 9 bytes show groups 1 to 4, "…" and groups 7 to 9, hiding the
// 2 between.
QString serialNumberText(const QByteArray& serial) {
    const QStringList groups = CertificateInfo::hexBytes(serial);
    if (groups.size() < 9) return groups.join(u':');
    return groups.mid(0, 4).join(u':') + QStringLiteral("…") + groups.mid(groups.size() - 3).join(u':');
}

// Counts days between the local dates, then steps towards zero while adding that many days to
// `now` passes `expiry`, since the time of day may not have come round yet. Example: 1 Mar 18:00
// to 4 Mar 09:00 differ by 3 dates, but 4 Mar 18:00 is later than the expiry, so 2; the reverse
// gives -2.
int wholeDays(const QDateTime& now, const QDateTime& expiry) {
    const QDateTime from = now.toLocalTime();
    const QDateTime to = expiry.toLocalTime();
    int days = int(from.date().daysTo(to.date()));
    if (days > 0)
        while (days > 0 && from.addDays(days) > to) --days;
    else
        while (days < 0 && from.addDays(days) < to) ++days;
    return days;
}

bool expiresSoon(const QDateTime& now, const QDateTime& expiry) { return wholeDays(now, expiry) < 30; }

QString expiryText(const QDateTime& expiry, const QDateTime& now, AppLanguage language) {
    return interfacedates::mediumDate(expiry, language) + QStringLiteral(" · ") + relativeText(expiry, now, language);
}

CardContent cardModel(const rest::CredentialInfo& credential, bool isCurrent, const QDateTime& now,
                      AppLanguage language) {
    const auto components = credential.subjectDN ? dnComponents(*credential.subjectDN) : QList<QPair<QString, QString>>();
    const auto info = describe(credential);

    // The service's and the certificate's texts are outside text: a name that
    // shows nothing gives way to the next, and none at all to the generic one.
    CardContent card;
    for (const std::optional<QString>& name :
         {dnAttribute(components, QStringLiteral("CN")), info ? info->commonName : std::nullopt,
          std::optional(credential.credentialID)}) {
        if (!name) continue;
        card.title = certificatewindowstyle::shownName(*name);
        if (!card.title.isEmpty()) break;
    }
    if (card.title.isEmpty()) card.title = L(QStringLiteral("cert.unnamed"));

    bool soon = false;
    // The same soon flag highlights the expiry row and picks the badge, though the in-use badge
    // below takes precedence over it.
    if (info && info->notAfter) {
        soon = expiresSoon(now, *info->notAfter);
        card.rows.append({L(QStringLiteral("select.expires")), expiryText(*info->notAfter, now, language), soon});
    }
    if (const auto holder = dnAttribute(components, QStringLiteral("SERIALNUMBER"))) {
        if (const QString shown = certificatewindowstyle::shownName(*holder); !shown.isEmpty())
            card.rows.append({L(QStringLiteral("dn.holderID")), shown, false});
    }
    if (info && info->serialNumber && !info->serialNumber->isEmpty()) {
        const QByteArray serial = QByteArray::fromHex(info->serialNumber->toLatin1());
        if (!serial.isEmpty()) card.rows.append({L(QStringLiteral("select.serialNumber")), serialNumberText(serial), false});
    }

    if (isCurrent) card.badge = CardBadge::inUse;
    else if (soon) card.badge = CardBadge::expiresSoon;
    return card;
}

bool selectionIsCurrent(const QList<rest::CredentialInfo>& credentials, int selectedIndex,
                        const std::optional<QString>& currentCredentialID) {
    return selectedIndex >= 0 && selectedIndex < credentials.size() && currentCredentialID &&
           credentials[selectedIndex].credentialID == *currentCredentialID;
}

// Example: two credentials, the second installed and selected, not loading: title
// select.button.inUse and disabled; while loading the title is select.button.choose and the button
// stays disabled.
ChooseButton chooseButton(const QList<rest::CredentialInfo>& credentials, int selectedIndex,
                          const std::optional<QString>& currentCredentialID, bool isLoading) {
    const bool current = selectionIsCurrent(credentials, selectedIndex, currentCredentialID);
    ChooseButton button;
    button.titleKey = current && !isLoading ? QStringLiteral("select.button.inUse") : QStringLiteral("select.button.choose");
    button.enabled = !current && !isLoading && !credentials.isEmpty();
    return button;
}

ChooseAction chooseAction(const QList<rest::CredentialInfo>& credentials, int selectedIndex,
                          const std::optional<QString>& currentCredentialID) {
    if (selectedIndex < 0 || selectedIndex >= credentials.size()) return ChooseAction::completeWithNone;
    if (selectionIsCurrent(credentials, selectedIndex, currentCredentialID)) return ChooseAction::stayOpen;
    return ChooseAction::completeWithSelected;
}

// With an installed credential the window title and heading share the switch text and the subtitle
// counts the credentials offered; the hint prefers loading, then refreshing, then the double-click
// text.
ChooserTexts chooserTexts(bool hasCurrentCredential, bool isLoading, bool isRefreshing, int credentialCount) {
    ChooserTexts texts;
    texts.windowTitle = L(hasCurrentCredential ? QStringLiteral("select.heading.switch") : QStringLiteral("select.window.title"));
    texts.heading = L(hasCurrentCredential ? QStringLiteral("select.heading.switch") : QStringLiteral("select.heading"));
    if (isLoading) texts.subtitle = L(QStringLiteral("select.loading"));
    else if (hasCurrentCredential)
        texts.subtitle = formatText(L(QStringLiteral("select.subtitle.switch")), {QString::number(credentialCount)});
    else texts.subtitle = L(QStringLiteral("select.subtitle"));
    if (isLoading) texts.hint = L(QStringLiteral("select.hint.touchId"));
    else if (isRefreshing) texts.hint = L(QStringLiteral("select.hint.refreshing"));
    else texts.hint = L(QStringLiteral("select.hint.doubleClick"));
    return texts;
}

// The earlier pick is looked up before the installed credential, so a refresh keeps the user's
// selection; when neither is found the result is 0, also for an empty list.
int selectionAfterUpdate(const QList<rest::CredentialInfo>& credentials, const std::optional<QString>& selectedID,
                         const std::optional<QString>& currentCredentialID) {
    for (const auto& wanted : {selectedID, currentCredentialID}) {
        if (!wanted) continue;
        for (int i = 0; i < credentials.size(); ++i)
            if (credentials[i].credentialID == *wanted) return i;
    }
    return 0;
}

}  // namespace certificateselection
