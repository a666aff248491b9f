#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <optional>

// The one record of a signing credential of the remote service. RestService
// names it RestService::CredentialInfo and RestService::authFactors; the
// credential list cache and the installer hold it too.
namespace rest {

// The factor names of an authorisation expression such as "(PIN AND sms)":
// parentheses and the operators AND, OR, XOR, NOT are dropped, names are
// upper-cased.
inline QSet<QString> authFactors(const QString& expression) {
    QSet<QString> factors;
    QString word;
    const auto finish = [&] {
        if (word.isEmpty()) return;
        const QString name = word.toUpper();
        word.clear();
        if (name != u"AND" && name != u"OR" && name != u"XOR" && name != u"NOT") factors.insert(name);
    };
    for (const QChar c : expression) {
        // Blanks, tabs and line feeds separate; a carriage return does not.
        if (c == u'(' || c == u')' || c == u' ' || c == u'\t' || c == u'\n') finish();
        else word.append(c);
    }
    finish();
    return factors;
}

struct CredentialInfo {
    QString credentialID;
    std::optional<QByteArray> certificateDER;  // end-entity certificate, DER
    std::optional<QString> subjectDN;
    std::optional<QString> authExpression;
    std::optional<QString> mediumType;
    // Until when the service takes the PIN alone, the session's second factor
    // being confirmed.
    std::optional<QDateTime> sessionSecondFactorValidUntil;

    bool isCloud() const { return mediumType && mediumType->toUpper() == u"CLOUD"; }
    // A credential that states no expression is taken to ask for SMS.
    bool usesSMS() const { return !authExpression || authFactors(*authExpression).contains(QStringLiteral("SMS")); }

    friend bool operator==(const CredentialInfo&, const CredentialInfo&) = default;
};

}  // namespace rest
