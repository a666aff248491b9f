#pragma once

#include "agent/foundation/CredentialInfo.h"
#include "agent/foundation/Localizer.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

// What the certificate chooser shows, worked out without any widget: the
// order of the cards, each card's content and the state of the choose button.
namespace certificateselection {

enum class CardBadge { inUse, expiresSoon, none };

struct CardRow {
    QString label;
    QString value;
    bool highlighted = false;
    bool operator==(const CardRow&) const = default;
};

struct CardContent {
    QString title;
    CardBadge badge = CardBadge::none;
    QList<CardRow> rows;  // expiry, holder, serial; any may be missing
    bool operator==(const CardContent&) const = default;
};

// Drops the expired credentials (unless that leaves none) and sorts by
// expiry, latest first, those without a date last; the sort is stable.
QList<rest::CredentialInfo> prepare(const QList<rest::CredentialInfo>& credentials, const QDateTime& now);

// The attributes of a subject DN in their order: a backslash takes the next
// character literally, an unescaped comma ends an attribute, names are
// trimmed and upper-cased, values trimmed; attributes without "=" or with an
// empty name or value are skipped.
QList<QPair<QString, QString>> dnComponents(const QString& subjectDN);
// The value of the first attribute named exactly `name`.
std::optional<QString> dnAttribute(const QList<QPair<QString, QString>>& components, const QString& name);

// "01:A3:…:FF": every byte as two upper-case hex digits joined by ":"; from 9
// bytes on, the first 4 groups, "…" and the last 3.
QString serialNumberText(const QByteArray& serial);

// Whole days from `now` to `expiry` in the local calendar, cut towards zero.
int wholeDays(const QDateTime& now, const QDateTime& expiry);
// Fewer than 30 whole days left, also when already past.
bool expiresSoon(const QDateTime& now, const QDateTime& expiry);
// The medium date and the time left, "16 Dec 2026 · in 4 weeks", in the
// locale "ro_RO" or "en_GB" after the interface language.
QString expiryText(const QDateTime& expiry, const QDateTime& now, AppLanguage language);

// One card's content; `isCurrent` marks the credential now installed. The
// title is the first of the DN's common name, the certificate's and the
// credential's identifier that shows something, on one line and shortened as
// any outside name (else "cert.unnamed"); the holder ID is shown so too.
CardContent cardModel(const rest::CredentialInfo& credential, bool isCurrent, const QDateTime& now,
                      AppLanguage language);

// The selected card is the installed credential.
bool selectionIsCurrent(const QList<rest::CredentialInfo>& credentials, int selectedIndex,
                        const std::optional<QString>& currentCredentialID);

struct ChooseButton {
    QString titleKey;
    bool enabled = false;
    bool operator==(const ChooseButton&) const = default;
};
ChooseButton chooseButton(const QList<rest::CredentialInfo>& credentials, int selectedIndex,
                          const std::optional<QString>& currentCredentialID, bool isLoading);

// What choosing the selection does: end without a credential, nothing (the
// installed one is selected), or end with the selected credential.
enum class ChooseAction { completeWithNone, stayOpen, completeWithSelected };
ChooseAction chooseAction(const QList<rest::CredentialInfo>& credentials, int selectedIndex,
                          const std::optional<QString>& currentCredentialID);

struct ChooserTexts {
    QString windowTitle;
    QString heading;
    QString subtitle;
    QString hint;
};
ChooserTexts chooserTexts(bool hasCurrentCredential, bool isLoading, bool isRefreshing, int credentialCount);

// The index to select in a fresh list: the credential selected before, else
// the installed one, else the first.
int selectionAfterUpdate(const QList<rest::CredentialInfo>& credentials, const std::optional<QString>& selectedID,
                         const std::optional<QString>& currentCredentialID);

}  // namespace certificateselection
