// The eight operations of the legacy service, each in its PIN form and its
// password form. Parameter names and their order are the wire format.
//
// Every parameter list is built before its co_await: GCC 12 rejects a string
// literal inside a co_await expression ("array used as initializer").
#include "agent/legacy/CryptoHelpers.h"
#include "agent/legacy/SoapService.h"

namespace {

// Each operation name is used three ways: as the element of the request body, as the last part of
// the SOAPAction, and, with "Response" and "Result" appended, as the tags searched for in the
// answer.
const QString getApiVersionName = QStringLiteral("GetApiVersion");
const QString validateCredentialsName = QStringLiteral("ValidateCredentials");
const QString getPhoneNumberName = QStringLiteral("GetPhoneNumber");
const QString requestOtpCodeName = QStringLiteral("RequestOtpCode");
const QString validateOtpCodeName = QStringLiteral("ValidateOtpCode");
const QString getClientCertificateName = QStringLiteral("GetClientCertificate");
const QString markOtpCodeAsPersistentName = QStringLiteral("MarkOtpCodeAsPersistent");
const QString signHashName = QStringLiteral("SignHash");
// Sent unchanged as the fileName parameter of every SignHash call.
const QString fileName = QStringLiteral("vqz sign");

// Turns name-value pairs into Parameters in the order given, which is the order their elements
// appear in the envelope.
SoapService::Parameters named(std::initializer_list<std::pair<const char*, QString>> list) {
    SoapService::Parameters parameters;
    for (const auto& [name, value] : list) parameters.append({QString::fromLatin1(name), value});
    return parameters;
}

// Sends the operation with the application token last; returns the body.
QCoro::Task<QString> call(QString operation, SoapService::Parameters parameters, bool retryable) {
    // The token is appended after the operation's own parameters, so every call made through this
    // helper ends with it; GetApiVersion bypasses the helper and carries no token.
    parameters.append({QString::fromLatin1("authenticationToken"), SoapService::appToken()});
    co_return co_await SoapService::perform(operation, SoapService::envelope(operation, parameters), retryable);
}

// In the PIN forms, both the PIN and the one-time code go through this one function, each together
// with the username.
QString hashed(const QString& value, const QString& username) {
    return CryptoHelpers::calculateOtpHash(value, username);
}

}  // namespace

QCoro::Task<QString> SoapService::getApiVersion() {
    // Sent through perform directly, so this is the only request without an authenticationToken;
    // it is retryable because it only reads.
    const QString body = co_await perform(getApiVersionName, envelope(getApiVersionName, {}), true);
    co_return textResult(body, getApiVersionName + QLatin1String("Result"));
}

QCoro::Task<> SoapService::validateCredentials(QString username, QString pin) {
    co_await validateCredentialsWithPassword(username, hashed(pin, username));
}

QCoro::Task<> SoapService::validateCredentialsWithPassword(QString username, QString password) {
    const Parameters parameters = named({{"username", username}, {"password", password}});
    // Operations that only read pass retryable true, so perform may send them up to three times
    // after a transient failure.
    co_await call(validateCredentialsName, parameters, true);
}

QCoro::Task<QString> SoapService::getPhoneNumber(QString username, QString pin) {
    co_return co_await getPhoneNumberWithPassword(username, hashed(pin, username));
}

QCoro::Task<QString> SoapService::getPhoneNumberWithPassword(QString username, QString password) {
    const Parameters parameters = named({{"username", username}, {"password", password}});
    const QString body = co_await call(getPhoneNumberName, parameters, true);
    co_return textResult(body, getPhoneNumberName + QLatin1String("Result"));
}

QCoro::Task<> SoapService::requestOtpCode(QString username, QString pin, int validityMinutes) {
    co_await requestOtpCodeWithPassword(username, hashed(pin, username), validityMinutes);
}

QCoro::Task<> SoapService::requestOtpCodeWithPassword(QString username, QString password, int validityMinutes) {
    const Parameters parameters = named({{"username", username},
                                         {"password", password},
                                         {"validityInMinutes", QString::number(validityMinutes)},
                                         {"isBackupOperator", QString::fromLatin1("false")}});
    // This call is not retryable: a repeat after a lost connection could make the service send a
    // second SMS. isBackupOperator is always sent as false.
    co_await call(requestOtpCodeName, parameters, false);
}

QCoro::Task<> SoapService::validateOtpCode(QString username, QString pin, QString otp) {
    // The code is hashed the same way as the PIN before the password form sends it.
    co_await validateOtpCodeWithPassword(username, hashed(pin, username), hashed(otp, username));
}

QCoro::Task<> SoapService::validateOtpCodeWithPassword(QString username, QString password, QString otpCode) {
    const Parameters parameters = named({{"username", username}, {"password", password}, {"otpCode", otpCode}});
    // Sent once, like every operation that acts on a one-time code.
    co_await call(validateOtpCodeName, parameters, false);
}

QCoro::Task<QByteArray> SoapService::getClientCertificate(QString username, QString pin) {
    co_return co_await getClientCertificateWithPassword(username, hashed(pin, username));
}

QCoro::Task<QByteArray> SoapService::getClientCertificateWithPassword(QString username, QString password) {
    const Parameters parameters = named({{"username", username}, {"password", password}});
    const QString body = co_await call(getClientCertificateName, parameters, true);
    // base64Result throws emptyResponse, rather than returning empty bytes, when the result
    // element is missing or empty.
    co_return base64Result(body, getClientCertificateName + QLatin1String("Result"));
}

QCoro::Task<> SoapService::markOtpCodeAsPersistent(QString username, QString pin, QString otp, int validityMinutes) {
    co_await markOtpCodeAsPersistentWithPassword(username, hashed(pin, username), hashed(otp, username),
                                                 validityMinutes);
}

QCoro::Task<> SoapService::markOtpCodeAsPersistentWithPassword(QString username, QString password, QString otpCode,
                                                               int validityMinutes) {
    const Parameters parameters = named({{"username", username},
                                         {"password", password},
                                         {"otpCode", otpCode},
                                         {"validityInMinutes", QString::number(validityMinutes)}});
    // validityInMinutes goes out as a decimal string; for example, 60 becomes "60". Sent once.
    co_await call(markOtpCodeAsPersistentName, parameters, false);
}

QCoro::Task<QByteArray> SoapService::signHash(QString username, QString pin, QString otp, QByteArray hashBytes,
                                              QString hashOid) {
    // Both values are encrypted, and any failure raised, before anything is sent.
    const std::optional<QString> password = CryptoHelpers::encryptString(otp, pin);
    // An encryption failure is thrown as a parseError with a localized message, so callers handle
    // it through the same SoapError path as an answer that could not be read.
    if (!password) throw SoapError::parseError(L(QString::fromLatin1("error.pinEncryptionFailed")));
    const std::optional<QByteArray> encryptedHash = CryptoHelpers::encryptBytes(otp, hashBytes);
    if (!encryptedHash) throw SoapError::parseError(L(QString::fromLatin1("error.hashEncryptionFailed")));
    // The password form receives the encrypted PIN, the hash of the code and the encrypted digest;
    // the code itself leaves only as that hash.
    co_return co_await signHashWithPassword(username, *password, hashed(otp, username), *encryptedHash, hashOid);
}

QCoro::Task<QByteArray> SoapService::signHashWithPassword(QString username, QString encryptedPin, QString otpHash,
                                                          QByteArray encryptedHash, QString hashOid) {
    // hashToSign is the Base64 of the encrypted digest; xmlEscape replaces none of the Base64
    // characters, so the value reaches the wire unchanged.
    const Parameters parameters = named({{"username", username},
                                         {"password", encryptedPin},
                                         {"otpCode", otpHash},
                                         {"hashToSign", QString::fromLatin1(encryptedHash.toBase64())},
                                         {"hashOid", hashOid},
                                         {"fileName", fileName}});
    const QString body = co_await call(signHashName, parameters, false);
    // The signature arrives as Base64 inside SignHashResult and is returned decoded.
    co_return base64Result(body, signHashName + QLatin1String("Result"));
}
