// The signing calls of RestService: authorise hashes for a credential, then
// have them signed with the activation data that authorisation returned.
#include "agent/service/RestService.h"

#include "agent/service/RestWire.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// Decodes each entry with decodeLooseBase64 and keeps the service's order; the first entry that
// fails throws parseError carrying the given text, so the caller gets every signature or none, and
// an empty list yields an empty result.
QList<QByteArray> decodeSignatures(const QStringList& encoded, const QString& failure) {
    QList<QByteArray> signatures;
    for (const QString& text : encoded) {
        auto bytes = restwire::decodeLooseBase64(text);
        if (!bytes) throw RestService::RestError::parseError(failure);
        signatures.append(std::move(*bytes));
    }
    return signatures;
}

}  // namespace

// Sends the PIN, and an SMS code when one is given, for the listed hashes, and returns the SAD
// string the service issues for them; signHash and signDoc take that string as their sad argument.
QCoro::Task<QString> RestService::authorize(QString credentialID, QStringList hashesBase64, QString hashAlgorithmOID,
                                            QString pin, std::optional<QString> otp,
                                            std::optional<QString> challenge, int numSignatures) {
    // The PIN entry is always first in authData, even when the PIN is empty.
    QJsonArray authData{QJsonObject{{QStringLiteral("id"), QStringLiteral("PIN")}, {QStringLiteral("value"), pin}}};
    // An empty OTP string is treated exactly like no OTP, so no SMS entry is sent.
    if (otp && !otp->isEmpty())
        authData.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("SMS")}, {QStringLiteral("value"), *otp}});
    // The challenge key is always present; without a challenge it carries an empty string.
    const QJsonObject body{{QStringLiteral("credentialID"), credentialID},
                           {QStringLiteral("numSignatures"), numSignatures},
                           {QStringLiteral("hashes"), QJsonArray::fromStringList(hashesBase64)},
                           {QStringLiteral("hashAlgorithmOID"), hashAlgorithmOID},
                           {QStringLiteral("challenge"), challenge.value_or(QString())},
                           {QStringLiteral("authData"), authData}};
    const QByteArray answer = co_await post(QStringLiteral("/v2/credentials/authorize"), body, true);
    const auto response = restwire::AuthorizeResponse::decode(answer);
    // Decoding fails when the body is not a JSON object or SAD is missing or not a string, because
    // AuthorizeResponse requires SAD.
    if (!response) throw RestError::parseError(QStringLiteral("credentials/authorize"));
    co_return response->SAD;
}

// Returns the decoded signatures in the service's order; it fails unless at least one arrives and
// the first decodes to non-empty bytes.
QCoro::Task<QList<QByteArray>> RestService::signHash(QString credentialID, QString sad, QStringList hashesBase64,
                                                     QString hashAlgorithmOID, QString signAlgo) {
    const QJsonObject body{{QStringLiteral("credentialID"), credentialID},
                           {QStringLiteral("SAD"), sad},
                           {QStringLiteral("hashes"), QJsonArray::fromStringList(hashesBase64)},
                           {QStringLiteral("hashAlgorithmOID"), hashAlgorithmOID},
                           {QStringLiteral("signAlgo"), signAlgo},
                           {QStringLiteral("operationMode"), QStringLiteral("S")}};
    const QByteArray answer = co_await post(QStringLiteral("/v2/signatures/signHash"), body, true);
    const auto response = restwire::SignHashResponse::decode(answer);
    if (!response) throw RestError::parseError(QStringLiteral("signatures/signHash"));
    // A missing or null signatures key and an empty array are refused with the same error.
    if (!response->signatures || response->signatures->isEmpty())
        throw RestError::parseError(QStringLiteral("signatures/signHash (empty)"));
    QList<QByteArray> signatures = decodeSignatures(*response->signatures, QStringLiteral("signature base64"));
    // The caller signs with the first: an empty one is no signature.
    if (signatures.front().isEmpty()) throw RestError::parseError(QStringLiteral("signatures/signHash (empty)"));
    co_return signatures;
}

// All hashes travel in one documentDigests entry together with their algorithm, unlike signHash,
// which sends them at the top level.
QCoro::Task<QList<QByteArray>> RestService::signDoc(QString credentialID, QString sad, QStringList hashesBase64,
                                                    QString hashAlgorithmOID, QString signAlgo) {
    const QJsonObject digests{{QStringLiteral("hashes"), QJsonArray::fromStringList(hashesBase64)},
                              {QStringLiteral("hashAlgorithmOID"), hashAlgorithmOID}};
    const QJsonObject body{{QStringLiteral("credentialID"), credentialID},
                           {QStringLiteral("SAD"), sad},
                           {QStringLiteral("documentDigests"), QJsonArray{digests}},
                           {QStringLiteral("signAlgo"), signAlgo},
                           {QStringLiteral("signature_format"), QStringLiteral("C")},
                           {QStringLiteral("conformance_level"), QStringLiteral("AdES-B-B")},
                           {QStringLiteral("signed_envelope_property"), QStringLiteral("DETACHED")},
                           {QStringLiteral("operationMode"), QStringLiteral("S")}};
    const QByteArray answer = co_await post(QStringLiteral("/v2/signatures/signDoc"), body, true);
    const auto response = restwire::SignDocResponse::decode(answer);
    if (!response) throw RestError::parseError(QStringLiteral("signatures/signDoc"));
    // "SignatureObject" wins whenever it is there, even empty.
    const auto& chosen = response->SignatureObject ? response->SignatureObject : response->DocumentWithSignature;
    // An empty SignatureObject therefore throws even when DocumentWithSignature holds entries.
    if (!chosen || chosen->isEmpty()) throw RestError::parseError(QStringLiteral("signatures/signDoc (empty)"));
    // Unlike signHash, this does not check whether the first decoded signature is empty.
    co_return decodeSignatures(*chosen, QStringLiteral("signDoc base64"));
}
