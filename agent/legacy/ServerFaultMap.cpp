/*
 * Maps a raw fault text from the legacy service to one localized message by trying three tables in
 * a fixed order. First come self-contained anchors that settle the whole text by how it starts.
 * Next come wrapper prefixes that name the failed operation and leave an inner detail. Last come
 * keyword rules, applied to that detail or to the whole text. Every comparison runs on fold()ed
 * text, so case and diacritics never decide a match, while the detail is cut from the unfolded
 * text by counting grapheme clusters through lengthOfCharacters. Anything unmatched ends up inside
 * the generic server-error message.
 */
#include "agent/legacy/ServerFaultMap.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/util/TextFormat.h"

#include <QList>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <algorithm>

namespace {

// A fault fully described by how it begins.
struct SelfContained {
    QString key;
    // Stored already folded, so localize compares it with the folded text directly.
    QString anchor;  // folded
};

// An operation's wrapper sentence around the service's own detail.
struct WrapperPrefix {
    // Kept unfolded: localize folds it for the comparison and also measures it to know how much of
    // the original text to cut.
    QString prefix;  // as the service writes it
    // Used when the inner detail matches no rule; it receives the detail, or the whole text when
    // the detail is empty, as its one argument.
    QString fallbackKey;
};

// A rule matches when every one of its keywords, folded, occurs anywhere in the folded text, in
// any order; several rules share one key to offer alternative keyword sets.
struct Rule {
    QString key;
    QStringList keywords;
};

// Built once on first call and tried in order; the first anchor the text starts with wins, before
// any wrapper is looked at.
const QList<SelfContained>& anchors() {
    static const QList<SelfContained> table{
        {QStringLiteral("error.fault.md5NotSupported"), ServerFaultMap::fold(QStringLiteral("Algoritmul MD5 nu este suportat"))},
        {QStringLiteral("error.fault.appTokenRejected"), ServerFaultMap::fold(QStringLiteral("Autentificarea a esuat"))},
    };
    return table;
}

const QList<WrapperPrefix>& prefixes() {
    static const QList<WrapperPrefix> table{
        {QStringLiteral("Autentificarea nu s-a putut realiza: "), QStringLiteral("error.fault.op.validateCredentials")},
        {QStringLiteral("Codul OTP nu a putut fi trimis: "), QStringLiteral("error.fault.op.requestOtp")},
        {QStringLiteral("Codul OTP nu a putut fi validat: "), QStringLiteral("error.fault.op.validateOtp")},
        {QStringLiteral("Operația nu a putut fi efectuată: "), QStringLiteral("error.fault.op.markOtpPersistent")},
        {QStringLiteral("Numărul de semnături rămase nu a putut fi obținut: "), QStringLiteral("error.fault.op.remainingSignatures")},
        {QStringLiteral("Numărul total de semnături rămase nu a putut fi obținut: "), QStringLiteral("error.fault.op.totalSignatures")},
        {QStringLiteral("Numărul de telefon nu a putut fi obținut: "), QStringLiteral("error.fault.op.phoneNumber")},
        {QStringLiteral("Emailul nu a putut fi obținut: "), QStringLiteral("error.fault.op.email")},
        {QStringLiteral("Metoda OTP nu a putut fi obținută: "), QStringLiteral("error.fault.op.otpMethod")},
        {QStringLiteral("Certificatul nu a putut fi obținut: "), QStringLiteral("error.fault.op.getCertificate")},
        {QStringLiteral("Certificatul nu a putut fi validat: "), QStringLiteral("error.fault.op.validateCertificate")},
        {QStringLiteral("Semnătura nu a putut fi realizată: "), QStringLiteral("error.fault.op.signHash")},
    };
    return table;
}

// Tried in list order, first full match wins: a text holding "otp", "expirat" and "invalid" yields
// expiredOtp. Since "corect" is a substring of "incorect", the third rule matches every text the
// second does.
const QList<Rule>& rules() {
    static const QList<Rule> table{
        {QStringLiteral("error.fault.expiredOtp"), {QStringLiteral("otp"), QStringLiteral("expirat")}},
        {QStringLiteral("error.fault.invalidOtp"), {QStringLiteral("otp"), QStringLiteral("incorect")}},
        {QStringLiteral("error.fault.invalidOtp"), {QStringLiteral("otp"), QStringLiteral("corect")}},
        {QStringLiteral("error.fault.invalidOtp"), {QStringLiteral("otp"), QStringLiteral("invalid")}},
        // The service fails to decrypt what was encrypted under the wrong code.
        {QStringLiteral("error.fault.invalidOtp"), {QStringLiteral("padding is invalid")}},
        {QStringLiteral("error.fault.invalidCredentials"), {QStringLiteral("parol"), QStringLiteral("incorect")}},
        {QStringLiteral("error.fault.invalidCredentials"), {QStringLiteral("autentificare"), QStringLiteral("esuat")}},
        {QStringLiteral("error.fault.invalidCredentials"),
         {QStringLiteral("date"), QStringLiteral("autentificare"), QStringLiteral("validate")}},
        {QStringLiteral("error.fault.smsRateLimit"), {QStringLiteral("sms"), QStringLiteral("deja")}},
        {QStringLiteral("error.fault.certificateRevoked"), {QStringLiteral("certificat"), QStringLiteral("revocat")}},
        {QStringLiteral("error.fault.certificateRevoked"), {QStringLiteral("certificat"), QStringLiteral("suspendat")}},
        {QStringLiteral("error.fault.accountLocked"), {QStringLiteral("cont"), QStringLiteral("blocat")}},
    };
    return table;
}

// Expects text that is already folded; each keyword is folded here before the substring test, and
// nullopt means no rule had all its keywords present.
std::optional<QString> matchRule(const QString& folded) {
    for (const Rule& rule : rules()) {
        const bool all = std::all_of(rule.keywords.begin(), rule.keywords.end(), [&](const QString& keyword) {
            return folded.contains(ServerFaultMap::fold(keyword));
        });
        if (all) return L(rule.key);
    }
    return std::nullopt;
}

}  // namespace

// NFD splits a letter such as "ş" into its base letter plus a combining mark; dropping the
// non-spacing marks leaves the base letter, and case folding then lowers it. Working on code
// points keeps surrogate pairs whole.
QString ServerFaultMap::fold(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString bare;
    bare.reserve(decomposed.size());
    for (const char32_t codePoint : decomposed.toUcs4())
        if (QChar::category(codePoint) != QChar::Mark_NonSpacing) bare.append(QChar::fromUcs4(codePoint));
    return bare.toCaseFolded();
}

// Each grapheme boundary the finder reaches is a UTF-16 offset, so asking for 0 characters returns
// 0. Example: "ă" written as "a" plus a combining breve is one character of 2 units, giving 2 for
// characters = 1.
qsizetype ServerFaultMap::lengthOfCharacters(const QString& text, qsizetype characters) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (qsizetype i = 0; i < characters; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) return text.size();
        position = next;
    }
    return position;
}

QString ServerFaultMap::localize(const QString& faultText) {
    // Trimmed first so leading blanks do not defeat the startsWith checks; the unfolded text is
    // what gets cut and what is shown in fallbacks.
    const QString whole = faultText.trimmed();
    const QString foldedWhole = fold(whole);

    for (const SelfContained& entry : anchors())
        if (foldedWhole.startsWith(entry.anchor)) return L(entry.key);

    // Longest first, so a wrapper that extends another is tried before it.
    QList<WrapperPrefix> byLength = prefixes();
    // Sorts a copy on each call, leaving the static table in declaration order; stable_sort keeps
    // that order among prefixes of equal length.
    std::stable_sort(byLength.begin(), byLength.end(), [](const WrapperPrefix& a, const WrapperPrefix& b) {
        return characterCount(a.prefix) > characterCount(b.prefix);
    });
    for (const WrapperPrefix& wrapper : byLength) {
        // The loop ends at the first wrapper that matches, since both branches below return.
        if (!foldedWhole.startsWith(fold(wrapper.prefix))) continue;
        // The cut is counted in characters and converted to UTF-16 units of the original text,
        // because folding drops marks and the same letters may take a different number of units in
        // the text than in the prefix, so an offset taken from the folded text would not line up.
        const QString inner = whole.mid(lengthOfCharacters(whole, characterCount(wrapper.prefix))).trimmed();
        // A recognized detail wins over the operation's generic sentence.
        if (const auto message = matchRule(fold(inner))) return *message;
        return formatText(L(wrapper.fallbackKey), {inner.isEmpty() ? whole : inner});
    }

    // Neither anchor nor wrapper matched: the rules run on the whole text.
    if (const auto message = matchRule(foldedWhole)) return *message;
    return formatText(L(QStringLiteral("error.serverGeneric")), {whole});
}
