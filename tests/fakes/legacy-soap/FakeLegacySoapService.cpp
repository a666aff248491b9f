/*
 * Emulates a SOAP 1.1 signing service for tests, answering requests that a FakeHttpServer receives
 * directly or through a TLS front end. Each request passes through handle, which has answerFor
 * record it, apply any reaction a test set for its operation, and check path, method, content
 * type, envelope and parameter list before dispatch hands it to the operation's handler; handle
 * may then turn the answer into a held one. Users, OTP states, the SMS log and the signature count
 * live in the service's members and are shared by all operations. A test therefore calls
 * RequestOtpCode before ValidateOtpCode, MarkOtpCodeAsPersistent or SignHash can succeed.
 */
#include "tests/fakes/legacy-soap/FakeLegacySoapService.h"

#include "tests/fakes/signing-service/FakeSigningKeys.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <functional>
#include <memory>
#include <openssl/evp.h>

namespace fakes {

// A parsed request: the operation element and its children, in order.
struct FakeLegacySoapService::Call {
    QString operation;
    QList<QPair<QString, QString>> parameters;

    // Returns the first parameter of that name. An absent parameter and an empty one both give an
    // empty string.
    QString value(const QString& name) const {
        for (const auto& [key, text] : parameters)
            if (key == name) return text;
        return {};
    }
};

namespace {

// signHash refuses this hash OID with a fault before it checks anything else in the call.
const QString md5Oid = QStringLiteral("1.2.840.113549.2.5");

// What the service expects of each operation: the parameter names in order
// and the sentence its faults are wrapped in.
struct Operation {
    // answerFor compares the request's names with this list by list equality, so a reordered,
    // missing or repeated parameter is a fault.
    QStringList parameters;
    // Put in front of each fault sentence the operation's handlers return. GetApiVersion's is
    // empty because it never faults through a wrapper.
    QString wrapper;
};

// A function-local static, built once on first use and shared by answerFor and the handlers.
const QHash<QString, Operation>& operations() {
    static const QHash<QString, Operation> table{
        {QStringLiteral("GetApiVersion"), {{}, {}}},
        {QStringLiteral("ValidateCredentials"),
         {{QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("authenticationToken")},
          QStringLiteral("Autentificarea nu s-a putut realiza: ")}},
        {QStringLiteral("GetPhoneNumber"),
         {{QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("authenticationToken")},
          QStringLiteral("Numărul de telefon nu a putut fi obținut: ")}},
        {QStringLiteral("RequestOtpCode"),
         {{QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("validityInMinutes"),
           QStringLiteral("isBackupOperator"), QStringLiteral("authenticationToken")},
          QStringLiteral("Codul OTP nu a putut fi trimis: ")}},
        {QStringLiteral("ValidateOtpCode"),
         {{QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("otpCode"),
           QStringLiteral("authenticationToken")},
          QStringLiteral("Codul OTP nu a putut fi validat: ")}},
        {QStringLiteral("GetClientCertificate"),
         {{QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("authenticationToken")},
          QStringLiteral("Certificatul nu a putut fi obținut: ")}},
        {QStringLiteral("MarkOtpCodeAsPersistent"),
         {{QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("otpCode"),
           QStringLiteral("validityInMinutes"), QStringLiteral("authenticationToken")},
          QStringLiteral("Operația nu a putut fi efectuată: ")}},
        {QStringLiteral("SignHash"),
         {{QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("otpCode"),
           QStringLiteral("hashToSign"), QStringLiteral("hashOid"), QStringLiteral("fileName"),
           QStringLiteral("authenticationToken")},
          QStringLiteral("Semnătura nu a putut fi realizată: ")}},
    };
    return table;
}

// Two bytes per UTF-16 code unit, low byte first: "12" becomes four bytes.
QByteArray utf16le(const QString& text) {
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return encoder.encode(text);
}

QByteArray sha1(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha1); }

// What the service stores to compare a PIN or a code with.
QString protectedValue(const QString& value, const QString& username) {
    // For the default user "1850101123456" and "1234" the text is "18501011234561234", with any
    // spaces dropped. Its UTF-16LE bytes are hashed with SHA-512, and the 64-byte digest is
    // returned as 88 Base64 characters. A client must send this same value for password and
    // otpCode to pass.
    QString text = username + value;
    text.remove(u' ');
    return QString::fromLatin1(QCryptographicHash::hash(utf16le(text), QCryptographicHash::Sha512).toBase64());
}

// The service's own key schedule, written from the .NET documentation of
// PasswordDeriveBytes: blocks of SHA-1 over a counter and the PBKDF1 value,
// GetBytes(32) then GetBytes(16), which restarts inside block 0.
std::pair<QByteArray, QByteArray> keyAndIV(const QString& code) {
    // The seed is the code's UTF-8 bytes followed by its UTF-16LE bytes. This line and the loop's
    // 98 rounds make 99 SHA-1 passes in all.
    QByteArray base = sha1(code.toUtf8() + utf16le(code));
    for (int i = 1; i < 99; ++i) base = sha1(base);
    const QByteArray block0 = sha1(base);
    const QByteArray block1 = sha1("1" + base);
    const QByteArray block2 = sha1("2" + base);
    // The key is block0's 20 bytes plus block1's first 12, which gives 32 bytes for AES-256. The
    // IV is block0's bytes 8 to 15 plus block2's first 8, which gives 16 bytes, one AES block.
    return {block0 + block1.left(12), block0.mid(8, 8) + block2.left(8)};
}

std::optional<QByteArray> decrypt(const QByteArray& cipher, const std::pair<QByteArray, QByteArray>& keyIv) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // One block of room past the input, because OpenSSL's decrypt calls may write up to one block
    // more than they read.
    QByteArray plain(cipher.size() + 16, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.constData());
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // Final checks the CBC padding. A failure at any step, such as padding that does not check out
    // under another code's key, gives nullopt rather than plain text.
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(keyIv.first.constData()),
                           reinterpret_cast<const unsigned char*>(keyIv.second.constData())) != 1 ||
        EVP_DecryptUpdate(context.get(), out, &written, in, int(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + written, &last) != 1)
        return std::nullopt;
    // written plus last is the plain text with its padding already removed.
    plain.resize(written + last);
    return plain;
}

std::optional<QByteArray> base64(const QString& text) {
    // Any character outside Base64 aborts decoding.
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Empty text is refused even though it decodes to an empty array, so an empty password or hash
    // faults as invalid Base64.
    if (!result || text.isEmpty()) return std::nullopt;
    return *result;
}

QString randomDigits(int count) {
    QString code;
    // Each digit is drawn uniformly from 0 to 9, and leading zeros stay in the string.
    for (int i = 0; i < count; ++i) code += QChar(u'0' + QRandomGenerator::system()->bounded(10));
    return code;
}

HttpResponse xmlAnswer(int status, const std::function<void(QXmlStreamWriter&)>& body) {
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument();
    // These namespaces are declared before the root element, so Envelope carries the soap, xsi and
    // xsd declarations.
    xml.writeNamespace(FakeLegacySoapService::envelopeNamespace, QStringLiteral("soap"));
    xml.writeNamespace(QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"), QStringLiteral("xsi"));
    xml.writeNamespace(QStringLiteral("http://www.w3.org/2001/XMLSchema"), QStringLiteral("xsd"));
    xml.writeStartElement(FakeLegacySoapService::envelopeNamespace, QStringLiteral("Envelope"));
    xml.writeStartElement(FakeLegacySoapService::envelopeNamespace, QStringLiteral("Body"));
    // The callback writes inside Body. The two end elements after it close Body and then Envelope.
    body(xml);
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return HttpResponse::text(status, out, "text/xml; charset=utf-8");
}

// Reads an envelope with an XML parser; nullopt (and why) when it is not one
// the service accepts.
std::optional<QPair<QString, QList<QPair<QString, QString>>>> parseEnvelope(const QByteArray& body, QString& why) {
    QXmlStreamReader xml(body);
    // Prefers the parser's own error over the given reason, so a malformed document reports what
    // the parser found.
    const auto fail = [&](const QString& reason) {
        why = xml.hasError() ? xml.errorString() : reason;
        return std::nullopt;
    };
    // The document's first element must be the SOAP 1.1 Envelope.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("Envelope") ||
        xml.namespaceUri() != FakeLegacySoapService::envelopeNamespace)
        return fail(QStringLiteral("no SOAP 1.1 envelope"));
    bool inBody = false;
    // Children of Envelope before Body, such as a Header, are skipped whole.
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("Body") && xml.namespaceUri() == FakeLegacySoapService::envelopeNamespace) {
            inBody = true;
            break;
        }
        xml.skipCurrentElement();
    }
    // The operation is the first element inside Body.
    if (!inBody || !xml.readNextStartElement()) return fail(QStringLiteral("no operation in the body"));
    if (xml.namespaceUri() != FakeLegacySoapService::serviceNamespace)
        return fail(QStringLiteral("operation outside the service namespace"));
    const QString operation = xml.name().toString();
    QList<QPair<QString, QString>> parameters;
    while (xml.readNextStartElement()) {
        if (xml.namespaceUri() != FakeLegacySoapService::serviceNamespace)
            return fail(QStringLiteral("parameter outside the service namespace"));
        const QString name = xml.name().toString();
        // ErrorOnUnexpectedElement makes an element nested in a parameter a parse error, and the
        // hasError check below turns it into a fault. The loop stops at the operation's end tag.
        parameters.append({name, xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement)});
    }
    // Reads every remaining token so that a later error, such as an unclosed envelope, shows in
    // hasError.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.tokenType() == QXmlStreamReader::DTD) return fail(QStringLiteral("DTD refused"));
    }
    if (xml.hasError()) return fail({});
    return QPair{operation, parameters};
}

}  // namespace

// --- Request --------------------------------------------------------------------

QStringList FakeLegacySoapService::Request::parameterNames() const {
    // Names in request order, duplicates kept, for answerFor's list comparison.
    QStringList names;
    for (const auto& parameter : parameters) names << parameter.first;
    return names;
}

QString FakeLegacySoapService::Request::parameter(const QString& name) const {
    for (const auto& [key, value] : parameters)
        if (key == name) return value;
    return {};
}

// --- Set-up ---------------------------------------------------------------------

FakeLegacySoapService::FakeLegacySoapService(platform::Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock),
      http_(new FakeHttpServer([this](const HttpRequest& request) { return handle(request); }, this)) {
    // The handler routes every HTTP request to handle. The one user added here is first in users_,
    // which is the user defaultUser returns.
    users_.append(User{QStringLiteral("1850101123456"), QStringLiteral("1234")});
}

FakeLegacySoapService::~FakeLegacySoapService() = default;

bool FakeLegacySoapService::start() { return http_->listen(); }

bool FakeLegacySoapService::startTls(const QString& subjectAltName, bool expired) {
    // The plain listener starts first. The TLS front end is then set up on that listener's port.
    if (!http_->listen()) return false;
    tls_ = new TlsFrontend(this);
    return tls_->listen(http_->port(), subjectAltName, expired);
}

// Follows tls_: after startTls the URL uses https and the front end's port, otherwise http and the
// plain port.
QUrl FakeLegacySoapService::endpoint() const {
    QUrl url;
    url.setScheme(tls_ ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(tls_ ? tls_->port() : http_->port());
    url.setPath(path);
    return url;
}

QSslCertificate FakeLegacySoapService::authorityCertificate() const {
    return tls_ ? tls_->authorityCertificate() : QSslCertificate();
}

FakeLegacySoapService::User& FakeLegacySoapService::defaultUser() { return users_.first(); }

void FakeLegacySoapService::addUser(const User& user) { users_.append(user); }

// The first user with that name gives the certificate of the identity named by its commonName. An
// unknown name gives an empty array.
QByteArray FakeLegacySoapService::certificateDer(const QString& username) const {
    for (const User& user : users_)
        if (user.username == username) return SigningIdentity::forName(user.commonName)->certificateDer();
    return {};
}

// nullopt before any RequestOtpCode has succeeded.
std::optional<FakeLegacySoapService::Sms> FakeLegacySoapService::lastSms() const {
    if (sms_.isEmpty()) return std::nullopt;
    return sms_.last();
}

QList<FakeLegacySoapService::Sms> FakeLegacySoapService::sentSms() const { return sms_; }

// nullopt when the user never had a code. A code that was never marked persistent gives an empty
// optional as well.
std::optional<QDateTime> FakeLegacySoapService::persistentUntil(const QString& username) const {
    const auto state = otp_.constFind(username);
    if (state == otp_.constEnd()) return std::nullopt;
    return state->persistentUntil;
}

void FakeLegacySoapService::reactNext(const QString& operation, const HttpResponse& response) {
    // A first-in, first-out queue per operation. Each request uses up one queued answer, and the
    // queue is consulted before any fixed answer.
    queued_[operation].push_back(response);
}

void FakeLegacySoapService::reactAlways(const QString& operation, const HttpResponse& response) {
    // Replaces an earlier fixed answer for the same operation. It answers every request once that
    // operation's queue is empty.
    always_.insert(operation, response);
}

void FakeLegacySoapService::clearReactions() {
    queued_.clear();
    always_.clear();
    // Holds are cleared together with the reactions.
    holds_.clear();
}

// Calls add up: holding 1 and then 2 holds the next three answers.
void FakeLegacySoapService::holdAnswers(const QString& operation, int count) { holds_[operation] += count; }

int FakeLegacySoapService::releaseHeldAnswers(int count) { return http_->releaseHeld(count); }

QList<FakeLegacySoapService::Request> FakeLegacySoapService::requestsTo(const QString& operation) const {
    // Includes refused requests, because answerFor records each request before checking it.
    QList<Request> matching;
    for (const Request& request : requests_)
        if (request.operation == operation) matching.append(request);
    return matching;
}

// --- Answers --------------------------------------------------------------------

HttpResponse FakeLegacySoapService::fault(const QString& message, const QString& code) {
    // Status 500 with the usual server prefix before the message, and an empty detail element.
    return xmlAnswer(500, [&](QXmlStreamWriter& xml) {
        xml.writeStartElement(envelopeNamespace, QStringLiteral("Fault"));
        xml.writeTextElement(QStringLiteral("faultcode"), code);
        xml.writeTextElement(QStringLiteral("faultstring"),
                             QStringLiteral("Server was unable to process request. ---> ") + message);
        xml.writeEmptyElement(QStringLiteral("detail"));
        xml.writeEndElement();
    });
}

HttpResponse FakeLegacySoapService::answer(const QString& operation, const std::optional<QString>& result) {
    return xmlAnswer(200, [&](QXmlStreamWriter& xml) {
        // The service namespace is declared as default on the response element, so the Result
        // element inherits it. A nullopt result leaves the response element empty.
        xml.writeStartElement(operation + QStringLiteral("Response"));
        xml.writeDefaultNamespace(serviceNamespace);
        if (result) xml.writeTextElement(operation + QStringLiteral("Result"), *result);
        xml.writeEndElement();
    });
}

// --- Requests -------------------------------------------------------------------

HttpResponse FakeLegacySoapService::handle(const HttpRequest& http) {
    // The request count before answerFor tells whether a request was recorded.
    const qsizetype recorded = requests_.size();
    HttpResponse response = answerFor(http);
    // Only answers whose fate is answer become held. Reactions that already carry another fate
    // pass through unchanged.
    if (requests_.size() == recorded || response.fate != HttpResponse::Fate::answer) return response;
    // Each held answer uses up one count for the recorded operation. For example,
    // holdAnswers("SignHash", 2) holds the next two SignHash answers until releaseHeldAnswers
    // frees them.
    if (auto hold = holds_.find(requests_.last().operation); hold != holds_.end() && *hold > 0) {
        --*hold;
        response.fate = HttpResponse::Fate::hold;
    }
    return response;
}

HttpResponse FakeLegacySoapService::answerFor(const HttpRequest& http) {
    Request request;
    request.method = http.method;
    request.target = http.target;
    request.soapAction = http.header("soapaction");
    request.contentType = http.header("content-type");
    request.body = http.body;
    const QString action = QString::fromUtf8(request.soapAction);
    const QString stem = u'"' + serviceNamespace + u'/';
    // The action must be the quoted service namespace, a slash and a name. The size check rejects
    // an empty name, as in a quoted namespace followed only by a slash.
    if (action.startsWith(stem) && action.endsWith(u'"') && action.size() > stem.size() + 1)
        request.operation = action.mid(stem.size(), action.size() - stem.size() - 1);
    QString why;
    // Parsed before the checks, so a recorded request carries its parameters whenever the envelope
    // reads, even if a later check refuses it.
    const auto parsed = parseEnvelope(http.body, why);
    if (parsed) request.parameters = parsed->second;
    requests_.append(request);

    // Queued and fixed reactions bypass every check below, including path and method.
    if (auto queued = queued_.find(request.operation); queued != queued_.end() && !queued->empty()) {
        const HttpResponse response = queued->front();
        queued->pop_front();
        return response;
    }
    if (const auto always = always_.constFind(request.operation); always != always_.constEnd()) return *always;

    if (http.path != path) return HttpResponse::text(404, "not found");
    if (http.method != "POST") return HttpResponse::text(405, "only POST");
    // An exact string comparison: any other spacing, case or charset gives 415.
    if (request.contentType != "text/xml; charset=utf-8") return HttpResponse::text(415, "unsupported media type");
    if (!parsed) return fault(QStringLiteral("Cerere SOAP invalidă: ") + why, QStringLiteral("soap:Client"));
    // The SOAPAction header and the body's operation element must name the same operation, and it
    // must be in the table.
    if (!operations().contains(request.operation) || parsed->first != request.operation)
        return fault(QStringLiteral("Server did not recognize the value of HTTP Header SOAPAction: ") + action + u'.',
                     QStringLiteral("soap:Client"));
    if (request.parameterNames() != operations().value(request.operation).parameters)
        return fault(QStringLiteral("Parametri neașteptați: ") + request.parameterNames().join(u','),
                     QStringLiteral("soap:Client"));
    return dispatch(Call{request.operation, request.parameters});
}

HttpResponse FakeLegacySoapService::dispatch(const Call& call) {
    // GetApiVersion needs neither the app token nor a user.
    if (call.operation == QLatin1String("GetApiVersion")) return answer(call.operation, settings.apiVersion);
    // The app token is checked before the user lookup, and its fault carries no wrapper.
    if (call.value(QStringLiteral("authenticationToken")) != settings.appToken)
        return fault(QStringLiteral("Autentificarea a eșuat."));

    const QString wrapper = operations().value(call.operation).wrapper;
    User* user = nullptr;
    if (auto refused = authenticate(call, user, wrapper)) return *refused;
    // SignHash branches off before the password comparison, because its password field carries the
    // encrypted PIN and not the protected value.
    if (call.operation == QLatin1String("SignHash")) return signHash(call, *user);
    // Every other operation compares the protected PIN.
    if (call.value(QStringLiteral("password")) != protectedValue(user->pin, user->username))
        return fault(wrapper + QStringLiteral("Parola este incorectă"));

    if (call.operation == QLatin1String("ValidateCredentials")) return answer(call.operation, std::nullopt);
    if (call.operation == QLatin1String("GetPhoneNumber")) return answer(call.operation, user->phoneNumber);
    if (call.operation == QLatin1String("RequestOtpCode")) return requestOtp(call, *user);
    if (call.operation == QLatin1String("ValidateOtpCode")) return validateOtp(call, *user);
    if (call.operation == QLatin1String("MarkOtpCodeAsPersistent")) return markPersistent(call, *user);
    // GetClientCertificate
    if (user->revoked) return fault(wrapper + QStringLiteral("Certificatul este revocat"));
    // Only GetClientCertificate gets this far, since each other operation in the table returns
    // earlier.
    return answer(call.operation, QString::fromLatin1(certificateDer(user->username).toBase64()));
}

std::optional<HttpResponse> FakeLegacySoapService::authenticate(const Call& call, User*& user, const QString& wrapper) {
    // There is no break, so with duplicate usernames the last match wins. The caller passes a null
    // user, so null afterwards means no match.
    for (User& candidate : users_)
        if (candidate.username == call.value(QStringLiteral("username"))) user = &candidate;
    if (!user) return fault(wrapper + QStringLiteral("Datele de autentificare nu au putut fi validate"));
    // The lock is checked only after the user is found.
    if (user->locked) return fault(wrapper + QStringLiteral("Contul este blocat"));
    return std::nullopt;
}

bool FakeLegacySoapService::otpUsable(const OtpState& state) const {
    const QDateTime now = clock_.now();
    // Strict comparisons: at exactly expiresAt the code is not usable unless a later persistent
    // mark covers that moment.
    return now < state.expiresAt || (state.persistentUntil && now < *state.persistentUntil);
}

HttpResponse FakeLegacySoapService::requestOtp(const Call& call, User& user) {
    const QString wrapper = operations().value(call.operation).wrapper;
    bool ok = false;
    const int minutes = call.value(QStringLiteral("validityInMinutes")).toInt(&ok);
    const QString backup = call.value(QStringLiteral("isBackupOperator"));
    // validityInMinutes must parse as a positive integer, and isBackupOperator must be exactly
    // "false" or "true".
    if (!ok || minutes <= 0 || (backup != QLatin1String("false") && backup != QLatin1String("true")))
        return fault(wrapper + QStringLiteral("Parametri invalizi"));
    const QDateTime now = clock_.now();
    // With a 60-second cooldown, a request 59 seconds after the last successful one faults, while
    // one at 60 seconds passes. The time is recorded only when a code is sent.
    if (const auto last = lastSmsAt_.constFind(user.username);
        last != lastSmsAt_.constEnd() && last->secsTo(now) < settings.smsCooldownSeconds)
        return fault(wrapper + QStringLiteral("Un cod SMS a fost deja trimis"));
    // A fixed code lets a test know the code without reading the SMS log.
    const QString code = settings.fixedOtpCode.isEmpty() ? randomDigits(6) : settings.fixedOtpCode;
    // Replaces any earlier state and drops its persistent mark. The qint64 keeps minutes times 60
    // from overflowing an int: 40,000,000 minutes is 2.4e9 seconds.
    otp_.insert(user.username, OtpState{code, now.addSecs(qint64(minutes) * 60), std::nullopt});
    lastSmsAt_.insert(user.username, now);
    sms_.append(Sms{user.username, code, minutes});
    return answer(call.operation, std::nullopt);
}

HttpResponse FakeLegacySoapService::validateOtp(const Call& call, User& user) {
    const QString wrapper = operations().value(call.operation).wrapper;
    const auto state = otp_.constFind(user.username);
    // The code is compared before expiry is checked, so a wrong code for an expired state is
    // reported as incorrect.
    if (state == otp_.constEnd() || call.value(QStringLiteral("otpCode")) != protectedValue(state->code, user.username))
        return fault(wrapper + QStringLiteral("Codul OTP este incorect"));
    if (!otpUsable(*state)) return fault(wrapper + QStringLiteral("Codul OTP a expirat"));
    return answer(call.operation, std::nullopt);
}

HttpResponse FakeLegacySoapService::markPersistent(const Call& call, User& user) {
    // Reuses validateOtp, whose faults take this call's own wrapper because it looks up
    // call.operation.
    const HttpResponse checked = validateOtp(call, user);
    if (checked.status != 200) return checked;
    bool ok = false;
    const int minutes = call.value(QStringLiteral("validityInMinutes")).toInt(&ok);
    if (!ok || minutes <= 0) return fault(operations().value(call.operation).wrapper + QStringLiteral("Parametri invalizi"));
    // Persistence runs from now, whatever expiresAt is. The otp_ entry exists because validateOtp
    // succeeded.
    otp_[user.username].persistentUntil = clock_.now().addSecs(qint64(minutes) * 60);
    return answer(call.operation, std::nullopt);
}

HttpResponse FakeLegacySoapService::signHash(const Call& call, User& user) {
    const QString wrapper = operations().value(call.operation).wrapper;
    const QString oid = call.value(QStringLiteral("hashOid"));
    // MD5 is refused before any OTP or Base64 check, and without the wrapper.
    if (oid == md5Oid) return fault(QStringLiteral("Algoritmul MD5 nu este suportat."));
    const auto state = otp_.constFind(user.username);
    // A requested code must exist before anything is decrypted, since the key comes from it.
    if (state == otp_.constEnd()) return fault(wrapper + QStringLiteral("Nu există un cod de unică folosință activ"));
    const auto encryptedPin = base64(call.value(QStringLiteral("password")));
    const auto encryptedHash = base64(call.value(QStringLiteral("hashToSign")));
    if (!encryptedPin || !encryptedHash) return fault(wrapper + QStringLiteral("Valoare Base64 invalidă"));

    // Encrypted under another code, the values do not decrypt under this one.
    const auto keyIv = keyAndIV(state->code);
    // Both values are decrypted under the key from the user's current code.
    const auto pinBytes = decrypt(*encryptedPin, keyIv);
    const auto digest = decrypt(*encryptedHash, keyIv);
    if (!pinBytes || !digest) return fault(wrapper + QStringLiteral("Padding is invalid and cannot be removed."));
    // Decryption comes before the code, expiry, PIN and revocation checks. A value encrypted under
    // an earlier code therefore faults on padding before the otpCode is looked at.
    if (call.value(QStringLiteral("otpCode")) != protectedValue(state->code, user.username))
        return fault(wrapper + QStringLiteral("Codul OTP este incorect"));
    if (!otpUsable(*state)) return fault(wrapper + QStringLiteral("Codul OTP a expirat"));
    QStringDecoder decoder(QStringDecoder::Utf16LE);
    // The PIN bytes are decoded from UTF-16LE and compared with the stored PIN as plain text, not
    // as a protected value.
    if (QString(decoder.decode(*pinBytes)) != user.pin) return fault(wrapper + QStringLiteral("PIN incorect"));
    if (user.revoked) return fault(wrapper + QStringLiteral("Certificatul este revocat"));

    const auto signature = SigningIdentity::forName(user.commonName)->signDigest(oid, *digest);
    // A nullopt signature means the digest was refused for this OID.
    if (!signature) return fault(wrapper + QStringLiteral("Hash invalid pentru algoritmul ") + oid);
    // Only successful signatures are counted.
    ++signatures_;
    return answer(call.operation, QString::fromLatin1(signature->toBase64()));
}

}  // namespace fakes
