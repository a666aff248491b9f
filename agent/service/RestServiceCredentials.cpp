// The credentials calls of RestService: listing, one credential's details and
// the request that has the service send an SMS code.
#include "agent/service/RestService.h"

#include "agent/service/LeafCertificate.h"
#include "agent/service/RestWire.h"
#include "agent/service/SessionSecondFactor.h"

#include <QJsonObject>
#include <QPointer>
#include <algorithm>

namespace {

using Wire = restwire::CredentialsListResponse;

// Fills only what the answer carries: a missing cert, auth or mirovance part leaves those fields
// at their defaults, and the DER comes from leafCertificateDER only when a certificate list is
// present.
RestService::CredentialInfo makeCredentialInfo(const QString& credentialID,
                                               const std::optional<Wire::Cert>& cert,
                                               const std::optional<Wire::Auth>& auth,
                                               const std::optional<Wire::Mirovance>& mirovance) {
    RestService::CredentialInfo info;
    info.credentialID = credentialID;
    if (cert && cert->certificates) info.certificateDER = leafCertificateDER(*cert->certificates);
    if (cert) info.subjectDN = cert->subjectDN;
    if (auth) info.authExpression = auth->expression;
    if (mirovance) info.mediumType = mirovance->mediumType;
    return info;
}

// True only for an entry whose certificate list is present and holds at least one certificate.
bool carriesCertificates(const Wire::Info& entry) {
    return entry.cert && entry.cert->certificates && !entry.cert->certificates->isEmpty();
}

}  // namespace

QCoro::Task<QList<RestService::CredentialInfo>> RestService::listCredentials(const QObject* owner) {
    // The owner may end while a call below waits: only a living one is passed on.
    const QPointer<const QObject> watched(owner);
    const QByteArray answer = co_await post(QStringLiteral("/v2/credentials/list"), QJsonObject{}, true, owner);
    const auto list = Wire::decode(answer);
    if (!list) throw RestError::parseError(QStringLiteral("credentials/list"));

    QList<CredentialInfo> credentials;
    // One entry with certificates is enough to take the whole list as it stands, with no further
    // requests; entries that are not cloud credentials are left out, so the result may be shorter
    // than the list or empty.
    if (list->credentialInfos && std::any_of(list->credentialInfos->begin(), list->credentialInfos->end(),
                                             carriesCertificates)) {
        for (const Wire::Info& entry : *list->credentialInfos) {
            CredentialInfo info = makeCredentialInfo(entry.credentialID, entry.cert, entry.auth, entry.mirovance);
            if (info.isCloud()) credentials.append(std::move(info));
        }
        co_return credentials;
    }

    // The list named the credentials only: ask for each one's details.
    QStringList ids;
    // An explicit ID list wins over the IDs of the info entries; when the answer has neither, no
    // request follows and the result is empty.
    if (list->credentialIDs) {
        ids = *list->credentialIDs;
    } else if (list->credentialInfos) {
        for (const Wire::Info& entry : *list->credentialInfos) ids.append(entry.credentialID);
    }
    for (const QString& id : ids) {
        // An owner destroyed between two info requests ends the listing the way an aborted
        // transfer does, as a canceled network error; credentials already collected are dropped
        // with it.
        if (owner && !watched)
            throw RestError::networkError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        // Requests go one after another in list order, and the first thrown error ends the
        // listing.
        CredentialInfo info = co_await credentialInfo(id, watched.data());
        if (info.isCloud()) credentials.append(std::move(info));
    }
    co_return credentials;
}

QCoro::Task<RestService::CredentialInfo> RestService::credentialInfo(QString credentialID, const QObject* owner) {
    // Asks for the whole certificate chain and for the certificate and authorisation details that
    // makeCredentialInfo reads.
    const QJsonObject body{{QStringLiteral("credentialID"), credentialID},
                           {QStringLiteral("certificates"), QStringLiteral("chain")},
                           {QStringLiteral("certInfo"), true},
                           {QStringLiteral("authInfo"), true}};
    const QByteArray answer = co_await post(QStringLiteral("/v2/credentials/info"), body, true, owner);
    co_return parseCredentialInfo(credentialID, answer);
}

RestService::CredentialInfo RestService::parseCredentialInfo(const QString& credentialID, const QByteArray& answer) {
    const auto response = restwire::CredentialInfoResponse::decode(answer);
    if (!response) throw RestError::parseError(QStringLiteral("credentials/info"));
    CredentialInfo info = makeCredentialInfo(credentialID, response->cert, response->auth, response->mirovance);
    // The session second factor's end is taken only when the answer carries that block; otherwise
    // the field keeps its default.
    if (response->sessionSecondFactor)
        info.sessionSecondFactorValidUntil = SessionSecondFactor::parseInstant(response->sessionSecondFactor->validUntil);
    return info;
}

QCoro::Task<std::optional<QString>> RestService::getChallenge(QString credentialID, QString authObjectID,
                                                             const QObject* owner) {
    const QJsonObject body{{QStringLiteral("credentialID"), credentialID},
                           {QStringLiteral("authObjectID"), authObjectID}};
    const QByteArray answer = co_await post(QStringLiteral("/v2/credentials/getChallenge"), body, true, owner);
    // An empty body or one that cannot be decoded yields no challenge instead of a parse error,
    // since the code is sent either way.
    if (answer.isEmpty()) co_return std::nullopt;
    const auto response = restwire::ChallengeResponse::decode(answer);
    if (!response) co_return std::nullopt;
    co_return response->challenge;
}
