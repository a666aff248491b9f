#include "agent/foundation/Localizer.h"
#include "agent/service/RestService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using Kind = RestService::RestError::Kind;

namespace {

class Language {
public:
    explicit Language(AppLanguage language) { Localizer::shared().setLanguageOverride(language); }
    ~Language() { Localizer::shared().setLanguageOverride(std::nullopt); }
};

QString describe(const RestService::RestError& error) { return error.errorDescription().value_or(QString()); }

const QString kAppTokenRejected = QStringLiteral(
    "The app could not authenticate with the server. The application token is invalid or has been revoked — update "
    "Korvalith or contact support.");

}  // namespace

// --- Error answers --------------------------------------------------------------

struct ErrorBodyCase {
    const char* name;
    int status;
    QByteArray body;
    Kind kind;
    QString code = {};
    std::optional<QString> description = {};
};

void PrintTo(const ErrorBodyCase& c, std::ostream* os) { *os << c.name; }

class ErrorFromResponse : public ::testing::TestWithParam<ErrorBodyCase> {};

TEST_P(ErrorFromResponse, NamesAnApiErrorOnlyWhenTheBodyCarriesAnErrorCode) {
    const ErrorBodyCase& c = GetParam();
    const RestService::RestError error = RestService::errorFromResponse(c.body, c.status);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.status(), c.status);
    if (c.kind == Kind::apiError) {
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.description(), c.description);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ErrorFromResponse,
    ::testing::Values(
        ErrorBodyCase{"CodeWithoutDescription", 401, R"({"error":"invalid_token"})", Kind::apiError,
                      "invalid_token", std::nullopt},
        ErrorBodyCase{"CodeAndDescription", 400, R"({"error":"invalid_pin","error_description":"Bad PIN","x":1})",
                      Kind::apiError, "invalid_pin", QStringLiteral("Bad PIN")},
        ErrorBodyCase{"NullDescriptionIsAbsent", 400, R"({"error":"x","error_description":null})", Kind::apiError,
                      "x", std::nullopt},
        ErrorBodyCase{"EmptyCodeIsNoCode", 400, R"({"error":"","error_description":"something"})", Kind::httpError},
        ErrorBodyCase{"NoCode", 403, R"({"error_description":"something"})", Kind::httpError},
        ErrorBodyCase{"CodeOfAnotherType", 400, R"({"error":42})", Kind::httpError},
        ErrorBodyCase{"DescriptionOfAnotherType", 400, R"({"error":"x","error_description":7})", Kind::httpError},
        ErrorBodyCase{"Html", 500, "<html><body>Bad gateway</body></html>", Kind::httpError},
        ErrorBodyCase{"Array", 400, R"([{"error":"x"}])", Kind::httpError},
        ErrorBodyCase{"Empty", 502, "", Kind::httpError}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
    const char* name;
    QString code;
    std::optional<QString> description;
    QString english;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ApiErrorMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ApiErrorMessage, MapsCodesInAnyLetterCaseElseShowsTheServerText) {
    const Language english(AppLanguage::english);
    EXPECT_EQ(RestService::apiErrorMessage(GetParam().code, GetParam().description), GetParam().english);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ApiErrorMessage,
    ::testing::Values(
        MessageCase{"InvalidGrant", "invalid_grant", "ignored", "Incorrect username or password."},
        MessageCase{"UnauthorizedClient", "unauthorized_client", {}, kAppTokenRejected},
        MessageCase{"UnsupportedGrant", "unsupported_grant_type", {}, kAppTokenRejected},
        MessageCase{"InvalidClient", "Invalid_Client", {}, kAppTokenRejected},
        MessageCase{"UpperCasePin", "INVALID_PIN", "The PIN is wrong", "Incorrect PIN."},
        MessageCase{"PinOrOtp", "invalid_authentication_data", {}, "Incorrect PIN or SMS code."},
        MessageCase{"SecondFactor", "second_factor_required", {}, "A recent sign-in confirmation is required."},
        MessageCase{"Otp", "invalid_otp", {}, "Incorrect OTP code."},
        MessageCase{"Challenge", "invalid_challenge", {}, "Incorrect OTP code."},
        MessageCase{"Hash", "invalid_hash", {}, "The hash submitted for signing has an invalid format."},
        MessageCase{"SadExpired", "sad_expired", {}, "The signing authorization expired. Request a new code via SMS."},
        MessageCase{"SadExhausted", "sad_exhausted", {},
                    "The signing authorization was already used. Request a new code via SMS."},
        MessageCase{"Locked", "credential_locked", {}, "The account is locked. Contact your certificate provider."},
        MessageCase{"NotFound", "credential_not_found", {}, "The certificate was not found on the server."},
        MessageCase{"Revoked", "credential_revoked", {}, "The certificate has been revoked or suspended."},
        MessageCase{"OtherCodeTrimmedDescription", "quota_exceeded", " \t Slow down\n", "A server error occurred. (Slow down)"},
        MessageCase{"OtherCodeBlankDescription", "Quota_Exceeded", " \n", "A server error occurred. (Quota_Exceeded)"},
        MessageCase{"OtherCodeNoDescription", "invalid_token", {}, "A server error occurred. (invalid_token)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestErrorText, EveryCaseHasItsTextInBothLanguages) {
    struct Case {
        RestService::RestError error;
        QString english;
        QString romanian;
    };
    const std::vector<Case> cases{
        {RestService::RestError::httpError(500), "HTTP 500", "HTTP 500"},
        {RestService::RestError::parseError("credentials/list"), "Error parsing the response: credentials/list",
         "Eroare parsare răspuns: credentials/list"},
        {RestService::RestError::sessionExpired(), "The session has expired. Sign out and sign in again.",
         "Sesiunea a expirat. Deconectați-vă și autentificați-vă din nou."},
        {RestService::RestError::sessionLocked(),
         "Fingerprint verification was cancelled or failed. Try again, or sign out and sign in again.",
         "Verificarea amprentei a fost anulată sau a eșuat. Încercați din nou sau deconectați-vă și autentificați-vă din "
         "nou."},
        {RestService::RestError::notConfigured(), kAppTokenRejected,
         "Aplicația nu s-a putut autentifica la server. Token-ul de aplicație este invalid sau a fost revocat — "
         "actualizați Korvalith sau contactați suportul."},
        {RestService::RestError::apiError("invalid_pin", std::nullopt, 400), "Incorrect PIN.", "PIN incorect."},
        {RestService::RestError::apiError("busy", QStringLiteral("Try later"), 503), "A server error occurred. (Try later)",
         "A apărut o eroare la server. (Try later)"},
        {RestService::RestError::networkError(QNetworkReply::ConnectionRefusedError, "Connection refused"),
         "Connection refused", "Connection refused"},
    };
    for (const Case& c : cases) {
        {
            const Language english(AppLanguage::english);
            EXPECT_EQ(describe(c.error), c.english);
        }
        const Language romanian(AppLanguage::romanian);
        EXPECT_EQ(describe(c.error), c.romanian);
    }
}

// --- Redaction and previews -------------------------------------------------------

TEST(Redact, ReplacesTheNineKeysAtAnyDepthAndNothingElse) {
    const QJsonObject body = QJsonDocument::fromJson(R"({
        "credentialID": "cred-1",
        "authData": [{"id": "PIN", "value": "1234"}, {"id": "SMS", "value": "654321"}],
        "SAD": {"nested": ["x", {"deep": 1}]},
        "outer": {"inner": [{"access_token": "a", "refresh_token": "r", "id_token": "i"}]},
        "password": "p", "client_secret": "s", "code": 17, "code_verifier": "v",
        "Value": "kept", "sad": "kept", "hashes": ["aGFzaA=="]
    })").object();

    const QJsonObject redacted = RestService::redact(body).toObject();

    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "credentialID": "cred-1",
        "authData": [{"id": "PIN", "value": "<redacted>"}, {"id": "SMS", "value": "<redacted>"}],
        "SAD": "<redacted>",
        "outer": {"inner": [{"access_token": "<redacted>", "refresh_token": "<redacted>", "id_token": "<redacted>"}]},
        "password": "<redacted>", "client_secret": "<redacted>", "code": "<redacted>", "code_verifier": "<redacted>",
        "Value": "kept", "sad": "kept", "hashes": ["aGFzaA=="]
    })").object();
    EXPECT_EQ(redacted, expected);
}

TEST(BodyPreview, JsonIsRedactedCompactAndSorted) {
    EXPECT_EQ(RestService::bodyPreview(R"({ "b": 1, "SAD": "secret", "a": [ "x" ] })"),
              QStringLiteral(R"({"SAD":"<redacted>","a":["x"],"b":1})"));
    EXPECT_EQ(RestService::bodyPreview(R"([{"code":"c"}])"), QStringLiteral(R"([{"code":"<redacted>"}])"));
    EXPECT_EQ(RestService::bodyPreview(QByteArray()), QString());
}

TEST(BodyPreview, LongJsonIsCutAtACharacterBoundaryAtOrBelowTheLimit) {
    // {"ab":"ăăă..."}: the two-byte letters start at offset 7, so byte 20000
    // is the second byte of one of them.
    const QString letters(15000, QChar(0x0103));
    const QByteArray body = QJsonDocument(QJsonObject{{"ab", letters}}).toJson(QJsonDocument::Compact);
    ASSERT_GT(body.size(), RestService::previewLimit);

    const QByteArray preview = RestService::bodyPreview(body).toUtf8();

    EXPECT_EQ(preview.size(), RestService::previewLimit - 1);
    EXPECT_TRUE(body.startsWith(preview));
    EXPECT_FALSE(RestService::bodyPreview(body).contains(QChar::ReplacementCharacter));
}

TEST(BodyPreview, TextIsCutAtTheLimitAndOtherBytesAreCounted) {
    const QByteArray html = "<html>" + QByteArray(30000, 'x');
    EXPECT_EQ(RestService::bodyPreview(html), QString::fromLatin1(html.left(RestService::previewLimit)));

    QByteArray binary(30000, '\xff');
    EXPECT_EQ(RestService::bodyPreview(binary), QStringLiteral("<non-utf8 30000 bytes>"));

    // Text that is UTF-8 as a whole but cut inside a character is not text any more.
    const QByteArray split = QByteArray(RestService::previewLimit - 1, 'x') + "\xc8\x99" + "tail";
    EXPECT_EQ(RestService::bodyPreview(split), QStringLiteral("<non-utf8 %1 bytes>").arg(split.size()));
}
