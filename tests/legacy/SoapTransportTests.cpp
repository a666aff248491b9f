/*
 * Checks the SOAP side of the legacy service without any network. It covers the envelope text
 * built for an operation and its parameters, the SOAPAction value and endpoint, how fault text is
 * cut down to the service's own sentence, and how text and Base64 results are read from a response
 * body. It also covers which errors count as transient and where the application token comes from.
 * Most expectations are exact strings, so any change to spacing, escaping or wording in
 * SoapService shows up here. Tests that compare user-facing messages pin the language to English
 * first so translated texts are predictable.
 */
#include "agent/legacy/SoapService.h"
#include "platform/bundle/BundleInfo.h"
#include "tests/legacy/LegacyTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using Kind = SoapService::SoapError::Kind;

namespace {

// Shorthand that turns a UTF-8 literal, such as the Romanian texts with diacritics, into a
// QString.
QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// The expected bytes pin the whole layout: the XML declaration, the namespace lines, the operation
// element indented four spaces and each parameter indented two, in the order the list gives them.
TEST(SoapEnvelope, IsByteExact) {
    const QString envelope = SoapService::envelope(
        QStringLiteral("ValidateCredentials"),
        {{QStringLiteral("username"), QStringLiteral("1850101123456")},
         {QStringLiteral("password"), QStringLiteral("a+b/c==")},
         {QStringLiteral("authenticationToken"), QStringLiteral("tok")}});
    // The password value shows that +, / and = pass through as they are, since only XML special
    // characters are replaced.
    EXPECT_EQ(envelope.toUtf8(), QByteArray(R"(<?xml version="1.0" encoding="utf-8"?>
<soap:Envelope
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
  <soap:Body>
    <ValidateCredentials xmlns="http://semnatura.mirovance.ro/RemoteSignaturePublic">
  <username>1850101123456</username>
  <password>a+b/c==</password>
  <authenticationToken>tok</authenticationToken>
    </ValidateCredentials>
  </soap:Body>
</soap:Envelope>)"));
}

TEST(SoapEnvelope, WithoutParametersHasNoParameterLines) {
    // Splitting on newlines and taking mid(6) drops the declaration, the four lines of the
    // Envelope start tag and the Body tag, so only the operation onward is compared; with no
    // parameters the closing tag follows the opening tag directly.
    EXPECT_EQ(SoapService::envelope(QStringLiteral("GetApiVersion"), {}).split(u'\n').mid(6),
              QStringList({QStringLiteral(R"(    <GetApiVersion xmlns="http://semnatura.mirovance.ro/RemoteSignaturePublic">)"),
                           QStringLiteral("    </GetApiVersion>"), QStringLiteral("  </soap:Body>"),
                           QStringLiteral("</soap:Envelope>")}));
}

TEST(SoapEnvelope, EscapesValuesOnceAndNamesNever) {
    // Each row pairs a value with the text expected between the tags: an already escaped entity is
    // escaped again (&lt; becomes &amp;lt;), all five XML specials are replaced, and non-ASCII
    // letters go out unchanged.
    const struct {
        QString value;
        QString sent;
    } table[] = {
        {QStringLiteral("&lt;"), QStringLiteral("&amp;lt;")},
        {QStringLiteral("a<b>c\"d'e&f"), QStringLiteral("a&lt;b&gt;c&quot;d&apos;e&amp;f")},
        {u("ăș țî"), u("ăș țî")},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.value.toStdString());
        // The match includes the newline and the two-space indent, so it finds the parameter line
        // itself rather than the same text elsewhere in the envelope.
        const QString envelope = SoapService::envelope(QStringLiteral("Op"), {{QStringLiteral("v"), row.value}});
        EXPECT_TRUE(envelope.contains(QStringLiteral("\n  <v>") + row.sent + QStringLiteral("</v>\n")))
            << envelope.toStdString();
        // Round trip: xmlUnescape must exactly undo xmlEscape for every row, including the one
        // that already holds an entity.
        EXPECT_EQ(SoapService::xmlUnescape(SoapService::xmlEscape(row.value)), row.value);
    }
}

TEST(SoapEnvelope, ActionIsTheQuotedNamespaceAndOperation) {
    // The action is the service namespace joined to the operation with a slash, and the double
    // quotes are part of the header value.
    EXPECT_EQ(SoapService::soapAction(QStringLiteral("SignHash")),
              QByteArray(R"("http://semnatura.mirovance.ro/RemoteSignaturePublic/SignHash")"));
    EXPECT_EQ(SoapService::endpointURL.toString(),
              QStringLiteral("https://semnatura.mirovance.ro/RemoteSignaturePublic52/RemoteSignaturePublicWS.asmx"));
}

// One row of the fault-cleaning table: a name for gtest output, the raw fault text and the text
// expected after cleaning.
struct CleanCase {
    const char* name;
    QString fault;
    QString cleaned;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class FaultCleaning : public ::testing::TestWithParam<CleanCase> {
protected:
    // Held for each test so that the fallback text for a blank fault comes out in English.
    ScopedLanguage english{AppLanguage::english};
};

TEST_P(FaultCleaning, KeepsTheServiceSentence) {
    EXPECT_EQ(SoapService::cleanFaultText(GetParam().fault), GetParam().cleaned);
}

// Traced cases: the wrapper sentence and the ---> separator are dropped; entities are decoded one
// level, so &amp;lt; stays &lt;; with several separators the last non-empty piece wins, and a
// piece holding only the wrapper sentence counts as empty; a trailing :: or trailing wrapper
// sentence is cut; text of only separators is kept, trimmed; and blank text becomes the generic
// unknown-error message.
INSTANTIATE_TEST_SUITE_P(
    Texts, FaultCleaning,
    ::testing::Values(
        CleanCase{"Wrapped", u("Server was unable to process request. ---> Parola incorectă"), u("Parola incorectă")},
        CleanCase{"Escaped", u("Server was unable to process request. ---&gt; A &amp;lt; B &quot;c&quot; &#39;d&apos;"),
                  u("A &lt; B \"c\" 'd'")},
        CleanCase{"Nested", u("Server was unable to process request. ---> Outer: ---> Inner detail.\n"),
                  u("Inner detail.")},
        CleanCase{"LastNonEmptyPiece", u("Eroare: ---> Detaliu ---> Server was unable to process request."),
                  u("Detaliu")},
        CleanCase{"TwoColons", u("Codul nu a fost găsit ::"), u("Codul nu a fost găsit")},
        CleanCase{"TrailingSentence", u("Detaliu Server was unable to process request."), u("Detaliu")},
        CleanCase{"SentenceAlone", u("Server was unable to process request."),
                  u("Server was unable to process request.")},
        CleanCase{"OnlySeparators", u(" ---> ---> "), u("---> --->")},
        CleanCase{"Empty", u(" \n "), u("Unknown error from the server.")}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the first faultstring element is used, and it is cleaned like any fault, so the escaped
// separator is decoded and y remains. An opening tag with no closing tag gives the generic
// message.
TEST(SoapAnswers, FaultMessageNeedsBothTags) {
    const ScopedLanguage english(AppLanguage::english);
    EXPECT_EQ(SoapService::faultMessage(QStringLiteral("<faultstring>x ---&gt; y</faultstring><faultstring>z</faultstring>")),
              QStringLiteral("y"));
    EXPECT_EQ(SoapService::faultMessage(QStringLiteral("<faultstring>never closed")),
              QStringLiteral("Unknown error from the server."));
}

// textResult returns the first matching element's content without decoding entities. It returns an
// empty string both when the element is absent and when it is never closed.
TEST(SoapAnswers, TextResultIsTheFirstElementsRawText) {
    const QString body = QStringLiteral("<a><R>+40 7&amp;1</R><R>second</R></a>");
    EXPECT_EQ(SoapService::textResult(body, QStringLiteral("R")), QStringLiteral("+40 7&amp;1"));
    EXPECT_EQ(SoapService::textResult(body, QStringLiteral("Missing")), QString());
    EXPECT_EQ(SoapService::textResult(QStringLiteral("<R>open"), QStringLiteral("R")), QString());
}

TEST(SoapAnswers, Base64ResultIgnoresWhiteSpaceAnywhere) {
    // Spaces, tabs, CR and LF inside the Base64, including one in the middle of a four-character
    // group, are removed before decoding.
    const QString body = QStringLiteral("<x><CertResult>\n  AAEC\r\n  Aw QF\tAA==  \n</CertResult></x>");
    EXPECT_EQ(SoapService::base64Result(body, QStringLiteral("CertResult")), QByteArray::fromHex("00010203040500"));
    EXPECT_EQ(SoapService::base64Result(QStringLiteral("<R> \n </R>"), QStringLiteral("R")), QByteArray());
}

// Absent, unclosed and empty elements all raise emptyResponse. Content that is not valid Base64,
// including a group missing its padding, raises parseError with a description that names the
// element.
TEST(SoapAnswers, Base64ResultFailures) {
    const ScopedLanguage english(AppLanguage::english);
    const struct {
        const char* name;
        QString body;
        Kind kind;
        QString description;
    } table[] = {
        {"Empty", QStringLiteral("<R></R>"), Kind::emptyResponse, QStringLiteral("Empty response from the server")},
        {"Missing", QStringLiteral("<Other>AAAA</Other>"), Kind::emptyResponse,
         QStringLiteral("Empty response from the server")},
        {"Unclosed", QStringLiteral("<R>AAAA"), Kind::emptyResponse, QStringLiteral("Empty response from the server")},
        {"NotBase64", QStringLiteral("<R>AA*A</R>"), Kind::parseError,
         QStringLiteral("Error parsing the response: Invalid Base64 for R")},
        {"Unpadded", QStringLiteral("<R>AAA</R>"), Kind::parseError,
         QStringLiteral("Error parsing the response: Invalid Base64 for R")},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // base64Result must throw, so reaching ADD_FAILURE means it returned a value. Any
        // exception other than SoapError escapes the catch and fails the test.
        try {
            SoapService::base64Result(row.body, QStringLiteral("R"));
            ADD_FAILURE() << "no error";
        } catch (const SoapService::SoapError& error) {
            EXPECT_EQ(error.kind(), row.kind);
            EXPECT_EQ(error.errorDescription(), row.description);
        }
    }
}

TEST(SoapErrors, DescribeThemselves) {
    const ScopedLanguage english(AppLanguage::english);
    // A soapFault carrying a known service text is described by its translated explanation rather
    // than the raw text. HTTP errors are described by their status code, and network errors by the
    // message they were given.
    EXPECT_EQ(SoapService::SoapError::httpError(503).errorDescription(), QStringLiteral("HTTP 503"));
    EXPECT_EQ(SoapService::SoapError::networkError(QNetworkReply::HostNotFoundError, QStringLiteral("Host not found"))
                  .errorDescription(),
              QStringLiteral("Host not found"));
    EXPECT_EQ(SoapService::SoapError::soapFault(QStringLiteral("Cod OTP expirat")).errorDescription(),
              QStringLiteral("The OTP code has expired. Request a new code via SMS."));
    EXPECT_EQ(SoapService::SoapError::parseError(QStringLiteral("Unexpected server response for X.")).errorDescription(),
              QStringLiteral("Error parsing the response: Unexpected server response for X."));
    EXPECT_EQ(SoapService::SoapError::emptyResponse().errorDescription(), QStringLiteral("Empty response from the server"));
    // userMessage gives the same text as errorDescription for an HTTP error.
    EXPECT_EQ(userMessage(SoapService::SoapError::httpError(404)), QStringLiteral("HTTP 404"));
}

TEST(SoapErrors, OnlyTimeOutsLostConnectionsAndGatewayStatusesAreTransient) {
    using Error = SoapService::SoapError;
    // Transient covers time-outs and failed or lost connections, plus statuses 502 to 504. A
    // cancelled request, a TLS handshake failure, the other 5xx statuses and every SOAP-level
    // error are not transient.
    const struct {
        const char* name;
        Error error;
        bool transient;
    } table[] = {
        {"TimedOut", Error::networkError(QNetworkReply::TimeoutError, {}), true},
        {"ConnectionLost", Error::networkError(QNetworkReply::RemoteHostClosedError, {}), true},
        {"Refused", Error::networkError(QNetworkReply::ConnectionRefusedError, {}), true},
        {"HostNotFound", Error::networkError(QNetworkReply::HostNotFoundError, {}), true},
        {"Offline", Error::networkError(QNetworkReply::NetworkSessionFailedError, {}), true},
        {"Cancelled", Error::networkError(QNetworkReply::OperationCanceledError, {}), false},
        {"TlsHandshake", Error::networkError(QNetworkReply::SslHandshakeFailedError, {}), false},
        {"Http502", Error::httpError(502), true},
        {"Http503", Error::httpError(503), true},
        {"Http504", Error::httpError(504), true},
        {"Http500", Error::httpError(500), false},
        {"Http501", Error::httpError(501), false},
        {"Http505", Error::httpError(505), false},
        {"Fault", Error::soapFault(QStringLiteral("Server Unavailable")), false},
        {"Parse", Error::parseError(QStringLiteral("x")), false},
        {"Empty", Error::emptyResponse(), false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SoapService::isTransient(row.error), row.transient);
    }
    // An exception that is not a SoapError is never transient, even when its text speaks of a
    // time-out.
    EXPECT_FALSE(SoapService::isTransient(std::runtime_error("timed out")));
}

// Points the bundle's Info.json lookup at a file in a scratch directory. The destructor clears the
// override so that later tests read the real bundle info again.
class AppToken : public ::testing::Test {
protected:
    ~AppToken() override { platform::bundle::setInfoPathOverride({}); }

    // Writes the given JSON and redirects the bundle to it; it must run before appTokenFromBundle
    // so that the read sees this content.
    void useInfo(const QByteArray& json) {
        testsupport::writeAll(scratch.file(QStringLiteral("Info.json")), json);
        platform::bundle::setInfoPathOverride(scratch.file(QStringLiteral("Info.json")));
    }

    testsupport::ScratchDir scratch;
};

TEST_F(AppToken, ComesFromInfoJson) {
    useInfo(R"({"KorvalithAPIToken": "a-real-token"})");
    // The capture starts after useInfo, so only what appTokenFromBundle logs is counted, and a
    // valid token logs nothing.
    const LogCapture log;
    EXPECT_EQ(SoapService::appTokenFromBundle(), QStringLiteral("a-real-token"));
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(AppToken, MissingOrPlaceholderIsEmptyAndLoggedOnce) {
    // A placeholder value, an empty string, a non-string value and an absent key are all treated
    // as no token.
    for (const QByteArray& json : {QByteArray(R"({"KorvalithAPIToken": "REPLACE_ME_WITH_REAL_TOKEN"})"),
                                   QByteArray(R"({"KorvalithAPIToken": ""})"), QByteArray(R"({"KorvalithAPIToken": 7})"),
                                   QByteArray("{}")}) {
        SCOPED_TRACE(json.toStdString());
        useInfo(json);
        // A fresh capture per row checks that each read logs exactly one error line, naming the
        // missing key and mentioning the environment variable.
        const LogCapture log;
        EXPECT_EQ(SoapService::appTokenFromBundle(), QString());
        const QStringList lines = log.lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ERROR SoapService: KorvalithAPIToken missing")));
        EXPECT_TRUE(lines[0].contains(QStringLiteral("QUOR_API_TOKEN")));
    }
}

}  // namespace
