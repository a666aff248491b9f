/*
 * Checks how ServerFaultMap turns a server's fault text into an interface message, using one table
 * of cases and three plain tests. Each row pairs a fault with the English text localize must
 * return, under the English scope the fixture holds. The rows cover three paths. Anchors are
 * tested at the start of the trimmed, folded text. Rules apply in table order. A wrapper, a prefix
 * ending in a colon and a blank, has its inner text checked against the rules, or else quoted in
 * parentheses. The plain tests pin the Romanian output, the folding of case and diacritics, and
 * the character-based length used when cutting.
 */
#include "agent/legacy/ServerFaultMap.h"
#include "tests/legacy/LegacyTestSupport.h"

#include <gtest/gtest.h>

namespace {

// One row of the table. name becomes the test's name suffix through the generator closing the
// instantiation, so it must be unique and made of letters, digits and underscores.
struct FaultCase {
    const char* name;
    QString fault;
    QString message;  // in English
};

// Lets gtest show a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The language scope lives as long as each test, so every row is compared with the English
// wording.
class FaultMap : public ::testing::TestWithParam<FaultCase> {
protected:
    ScopedLanguage english{AppLanguage::english};
};

// The fault is streamed after a failure, because the row name alone does not show which text was
// sent.
TEST_P(FaultMap, GivesTheMessage) {
    EXPECT_EQ(ServerFaultMap::localize(GetParam().fault), GetParam().message) << GetParam().fault.toStdString();
}

// Expected text of the three anchor rows that reach the token rejection, each written in a
// different form.
const QString appTokenRejected = QStringLiteral(
    "The app could not authenticate with the server. The application token is invalid or has been revoked — update "
    "Korvalith or contact support.");
// Outcomes that several rows reach through different paths; sharing them keeps those rows on one
// wording.
const QString invalidCredentials = QStringLiteral("Incorrect username or password.");
const QString invalidOtp = QStringLiteral("Incorrect OTP code.");

// Decodes a narrow literal as UTF-8, so the rows can spell characters outside Latin-1, and beyond
// the BMP, with escapes.
QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// The last rows show the fallback. A prefix that ends at the colon with no blank and no detail is
// not taken as a wrapper and is quoted whole. An empty fault still gets the generic text, with
// empty parentheses.
INSTANTIATE_TEST_SUITE_P(
    Texts, FaultMap,
    ::testing::Values(
        // Anchors come before rules, and match folded: comma-below and cedilla s alike.
        FaultCase{"AnchorCommaBelow", u("Autentificarea a e\u0219uat."), appTokenRejected},
        FaultCase{"AnchorCedillaUpperCase", u("AUTENTIFICAREA A E\u015EUAT"), appTokenRejected},
        FaultCase{"AnchorMd5", u("Algoritmul MD5 nu este suportat pentru semnare."),
                  u("The MD5 algorithm is not supported. Use SHA-256 or stronger.")},
        FaultCase{"AnchorAfterBlanks", u(" \n\tAutentificarea a esuat \n"), appTokenRejected},
        // Anchors hold only at the start; the wrapper's inner text meets rule 7.
        FaultCase{"AnchorInsideWrapper", u("Autentificarea nu s-a putut realiza: Autentificarea a esuat"),
                  invalidCredentials},
        // Rules in table order: "expirat" (rule 1) before "incorect" (rule 2).
        FaultCase{"FirstRuleWins", u("Codul OTP nu a putut fi validat: Cod OTP expirat sau incorect"),
                  u("The OTP code has expired. Request a new code via SMS.")},
        FaultCase{"WrapperFallback", u("Codul OTP nu a putut fi trimis: Eroare la furnizorul de SMS"),
                  u("The OTP code could not be sent. (Eroare la furnizorul de SMS)")},
        FaultCase{"WrapperFolded", u("CODUL OTP NU A PUTUT FI TRIMIS: x"), u("The OTP code could not be sent. (x)")},
        FaultCase{"WrapperAfterBlanks", u("  Codul OTP nu a putut fi validat: Cod OTP invalid  "), invalidOtp},
        // Inside a wrapper only the inner text counts: "OTP" is in the wrapper, not in it.
        FaultCase{"RulesOnlyOnTheInnerText", u("Codul OTP nu a putut fi validat: cod expirat"),
                  u("The OTP code could not be validated. (cod expirat)")},
        FaultCase{"WrapperWithDiacritics", u("Semn\u0103tura nu a putut fi realizat\u0103: Serviciu indisponibil"),
                  u("The signature could not be completed. (Serviciu indisponibil)")},
        FaultCase{"WrapperWithCedillaT", u("Opera\u0163ia nu a putut fi efectuat\u0103: limit\u0103"),
                  u("The operation could not be completed. (limit\u0103)")},
        // A decomposed "ț" and "ă" are one character each: the cut counts characters,
        // so the colon and the blank of the wrapper do not stay in the detail.
        FaultCase{"WrapperDecomposed", u("Operat\u0326ia nu a putut fi efectuata\u0306: detaliu"),
                  u("The operation could not be completed. (detaliu)")},
        FaultCase{"WrapperDetailBeyondBmp", u("Semn\u0103tura nu a putut fi realizat\u0103: \U0001F512 blocat"),
                  u("The signature could not be completed. (\U0001F512 blocat)")},
        FaultCase{"LongerWrapper",
                  u("Num\u0103rul total de semn\u0103turi r\u0103mase nu a putut fi ob\u021Binut: serviciu oprit"),
                  u("The total number of signatures could not be retrieved. (serviciu oprit)")},
        FaultCase{"ShorterWrapper",
                  u("Num\u0103rul de semn\u0103turi r\u0103mase nu a putut fi ob\u021Binut: serviciu oprit"),
                  u("The number of remaining signatures could not be retrieved. (serviciu oprit)")},
        FaultCase{"PaddingIsAWrongCode",
                  u("Semn\u0103tura nu a putut fi realizat\u0103: Padding is invalid and cannot be removed."),
                  invalidOtp},
        // Without a wrapper the rules meet the whole text; a keyword may be part of a word.
        FaultCase{"PasswordRule", u("Parola incorect\u0103"), invalidCredentials},
        FaultCase{"DataNotValidated", u("Datele de autentificare nu au putut fi validate"), invalidCredentials},
        FaultCase{"SmsAlreadySent", u("Un cod SMS a fost deja trimis"),
                  u("An SMS code has already been sent. Wait before requesting another.")},
        FaultCase{"Suspended", u("Certificatul este suspendat"), u("The certificate has been revoked or suspended.")},
        FaultCase{"Locked", u("Certificatul nu a putut fi ob\u021Binut: Contul este blocat"),
                  u("The account is locked. Contact your certificate provider.")},
        FaultCase{"OtpWithoutDetail", u("Codul OTP nu a putut fi trimis:"),
                  u("A server error occurred. (Codul OTP nu a putut fi trimis:)")},
        FaultCase{"Generic", u("Eroare intern\u0103"), u("A server error occurred. (Eroare intern\u0103)")},
        FaultCase{"Empty", u(""), u("A server error occurred. ()")}),
    [](const auto& info) { return std::string(info.param.name); });

// In Romanian, a wrapper fallback repeats the wrapper's own prefix, ended by a period, with the
// detail in parentheses.
TEST(FaultMapLanguage, SpeaksTheInterfaceLanguage) {
    const ScopedLanguage romanian(AppLanguage::romanian);
    EXPECT_EQ(ServerFaultMap::localize(u("Codul OTP nu a putut fi trimis: Eroare la furnizorul de SMS")),
              u("Codul OTP nu a putut fi trimis. (Eroare la furnizorul de SMS)"));
    EXPECT_EQ(ServerFaultMap::localize(u("Cod OTP incorect")), u("Cod OTP incorect."));
}

// Case is dropped, and each comma-below and cedilla form of s and t, plus ă, â and î, maps to its
// base letter. The second check shows that combining comma and cedilla marks after a letter
// vanish.
TEST(FaultMapFolding, IgnoresCaseAndEveryRomanianDiacritic) {
    EXPECT_EQ(ServerFaultMap::fold(u("\u0218\u0219\u015E\u015F \u021A\u021B\u0162\u0163 \u0102\u0103\u00C2\u00E2 \u00CE\u00EE")),
              u("ssss tttt aaaa ii"));
    EXPECT_EQ(ServerFaultMap::fold(u("S\u0326t\u0327")), u("st"));
}

// The text is U+1F512 (a surrogate pair, two code units), then 'a', a combining breve and 'b':
// five units in all. One character spans 2 units. Two characters reach 4, because the breve joins
// 'a'. Asking for 9 stops at the end, 5.
TEST(FaultMapFolding, CutsCountCharactersNotCodeUnits) {
    const QString text = u("\U0001F512a\u0306b");
    EXPECT_EQ(ServerFaultMap::lengthOfCharacters(text, 1), 2);
    EXPECT_EQ(ServerFaultMap::lengthOfCharacters(text, 2), 4);
    EXPECT_EQ(ServerFaultMap::lengthOfCharacters(text, 9), text.size());
}

}  // namespace
