#include "agent/service/RestService.h"
#include "platform/bundle/BundleInfo.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <gtest/gtest.h>

using testsupport::ScratchDir;

namespace {

// Info.json replaced by the given object for one test.
class InfoJson {
public:
    explicit InfoJson(const QJsonObject& values) {
        testsupport::writeAll(dir_.file("Info.json"), QJsonDocument(values).toJson());
        platform::bundle::setInfoPathOverride(dir_.file("Info.json"));
    }
    ~InfoJson() { platform::bundle::setInfoPathOverride(QString()); }

private:
    ScratchDir dir_;
};

QString base64Url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString jwt(const QByteArray& payload) { return QStringLiteral("eyJhbGciOiJub25lIn0.") + base64Url(payload) + ".c2ln"; }

}  // namespace

// --- Configuration --------------------------------------------------------------

TEST(RestConfiguration, ReadsInfoJsonWithItsFallbacks) {
    {
        const InfoJson info({{"KorvalithApiBaseURL", "https://api.example.test/csc"},
                             {"KorvalithAuthURL", "https://id.example.test"},
                             {"KorvalithOAuthClientID", "client-7"},
                             {"KorvalithOAuthClientSecret", "s3cret"}});
        const auto configuration = RestService::Configuration::fromBundle();
        ASSERT_TRUE(configuration);
        EXPECT_EQ(configuration->baseURL, QUrl("https://api.example.test/csc"));
        EXPECT_EQ(configuration->authURL, QUrl("https://id.example.test"));
        EXPECT_EQ(configuration->clientID, "client-7");
        EXPECT_EQ(configuration->clientSecret, "s3cret");
    }
    {
        // Missing and empty addresses fall back.
        const InfoJson info({{"KorvalithApiBaseURL", ""}, {"KorvalithOAuthClientSecret", "REPLACE_ME_later"}});
        const auto configuration = RestService::Configuration::fromBundle();
        ASSERT_TRUE(configuration);
        EXPECT_EQ(configuration->baseURL, QUrl(RestService::builtInBaseURL));
        EXPECT_EQ(configuration->authURL, QUrl(RestService::builtInAuthURL));
        EXPECT_EQ(configuration->baseURL.scheme(), "https");
        EXPECT_EQ(configuration->clientID, "jnezmxym-atgxplu");
        EXPECT_EQ(configuration->clientSecret, QString());
    }
    {
        // Only a prefix counts as the placeholder.
        const InfoJson info({{"KorvalithOAuthClientSecret", "x-REPLACE_ME"}});
        EXPECT_EQ(RestService::Configuration::fromBundle()->clientSecret, "x-REPLACE_ME");
    }
}

TEST(RestConfiguration, RefusesAConfiguredUrlThatCannotBeUsed) {
    for (const char* bad : {"not a url", "ftp://files.example.test", "https://", "/relative/path"}) {
        const InfoJson info({{"KorvalithAuthURL", bad}});
        EXPECT_FALSE(RestService::Configuration::fromBundle()) << bad;
    }
}

// An address is a whole https:// URL; plain http:// reaches only this machine,
// since the tokens and the PIN would cross the network in the clear. A wrong
// one names its key, never another service.
TEST(RestConfiguration, AnAddressIsAWholeHttpsUrlAndAWrongOneNamesItsKey) {
    struct Row {
        const char* value;
        bool usable;
    } const rows[] = {
        {"https://cloudsign.example.ro", true},
        {"https://api.example.test:8443/csc/", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:9000/api", true},
        {"http://[::1]:5000", true},
        {"cloudsign.example.ro", false},
        {"cloudsign.example.ro/api", false},
        {"//cloudsign.example.ro", false},
        {"http://cloudsign.example.ro", false},
        {"http://192.168.1.10", false},
        {" https://cloudsign.example.ro", false},
        {"https://ana:s3cret@cloudsign.example.ro", false},
        {"https://ana@cloudsign.example.ro", false},
        {"http://ana:s3cret@127.0.0.1:8080", false},
    };
    for (const char* key : {"KorvalithApiBaseURL", "KorvalithAuthURL"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(key) + " = " + row.value);
            const InfoJson info({{QLatin1String(key), row.value}});
            const RestService::Configuration configuration = RestService::Configuration::readBundle();
            EXPECT_EQ(RestService::Configuration::fromBundle().has_value(), row.usable);
            if (row.usable) {
                EXPECT_EQ(configuration.problem, std::nullopt);
                continue;
            }
            ASSERT_TRUE(configuration.problem);
            EXPECT_EQ(configuration.problem->wrongKeys, QStringList{QLatin1String(key)});
            EXPECT_EQ(configuration.problem->unreadableFile, QString());
            const QString value = QString::fromLatin1(row.value).replace(QLatin1String(":s3cret"), QString());
            EXPECT_TRUE(configuration.problem->logText.contains(value)) << configuration.problem->logText.toStdString();
            EXPECT_FALSE(configuration.problem->logText.contains(QLatin1String("s3cret"))) << "the password was logged";
        }
    }
    const InfoJson both({{"KorvalithApiBaseURL", "cloudsign.example.ro"}, {"KorvalithAuthURL", "login.example.ro"}});
    const auto problem = RestService::Configuration::readBundle().problem;
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->wrongKeys, (QStringList{"KorvalithApiBaseURL", "KorvalithAuthURL"}));
}

// An address given as anything but text is a wrong configuration that names
// its key, never the built-in service in its place.
TEST(RestConfiguration, AnAddressThatIsNotTextIsWrongNotAbsent) {
    const struct Row {
        const char* name;
        QJsonValue value;
        const char* logged;
    } rows[] = {
        {"number", 5, "5"},
        {"null", QJsonValue::Null, "null"},
        {"true", true, "true"},
        {"object", QJsonObject{{"url", "https://login.example.test"}}, R"({"url":"https://login.example.test"})"},
        {"array", QJsonArray{"https://login.example.test"}, R"(["https://login.example.test"])"},
    };
    for (const char* key : {"KorvalithApiBaseURL", "KorvalithAuthURL"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(key) + " as " + row.name);
            const InfoJson info({{QLatin1String(key), row.value}});
            const RestService::Configuration configuration = RestService::Configuration::readBundle();
            ASSERT_TRUE(configuration.problem);
            EXPECT_EQ(configuration.problem->wrongKeys, QStringList{QLatin1String(key)});
            EXPECT_TRUE(configuration.problem->logText.startsWith(QLatin1String(key) + QStringLiteral(" = ") +
                                                                  QLatin1String(row.logged)))
                << configuration.problem->logText.toStdString();
            EXPECT_FALSE(RestService::Configuration::fromBundle());
        }
    }
}

// A file that is there but cannot be read names no service: neither the
// built-in one nor one another file names.
TEST(RestConfiguration, AnInfoJsonThatCannotBeReadNamesNoService) {
    ScratchDir dir;
    const QString path = dir.file("Info.json");
    const QByteArray slip = "{\n  \"KorvalithApiBaseURL\": \"https://api.example.test\",\n}\n";
    testsupport::writeAll(path, slip);
    QJsonParseError parser{};
    QJsonDocument::fromJson(slip, &parser);
    platform::bundle::setInfoPathOverride(path);
    const RestService::Configuration configuration = RestService::Configuration::readBundle();
    const bool usable = RestService::Configuration::fromBundle().has_value();
    platform::bundle::setInfoPathOverride(QString());

    EXPECT_FALSE(usable);
    ASSERT_TRUE(configuration.problem);
    EXPECT_EQ(configuration.problem->unreadableFile, path);
    EXPECT_TRUE(configuration.problem->logText.contains(path)) << configuration.problem->logText.toStdString();
    // The parser's place (it stops just past the brace) and its reason.
    EXPECT_TRUE(configuration.problem->logText.contains(QStringLiteral("line 3, column 2: ") + parser.errorString()))
        << configuration.problem->logText.toStdString();
}

// What the windows that need the service say, in both languages: it cannot
// be reached, and which key or file is wrong.
TEST(RestConfiguration, TheTextNamesTheKeyOrTheFile) {
    const RestService::ConfigurationProblem keys{QString(), {"KorvalithApiBaseURL", "KorvalithAuthURL"}, QString()};
    const RestService::ConfigurationProblem file{QStringLiteral("/home/ana/.local/share/korvalith/Info.json"), {}, QString()};
    struct Row {
        AppLanguage language;
        QString keys;
        QString file;
    } const rows[] = {
        {AppLanguage::english,
         QStringLiteral("The signing service cannot be reached because the configuration is wrong: check "
                        "KorvalithApiBaseURL, KorvalithAuthURL in Info.json, where each address must be a whole https:// URL."),
         QStringLiteral("The signing service cannot be reached because the configuration is wrong: the file "
                        "/home/ana/.local/share/korvalith/Info.json cannot be read.")},
        {AppLanguage::romanian,
         QStringLiteral("Serviciul de semnare nu poate fi contactat deoarece configurația este greșită: verificați "
                        "KorvalithApiBaseURL, KorvalithAuthURL în Info.json, unde fiecare adresă trebuie să fie un URL "
                        "https:// complet."),
         QStringLiteral("Serviciul de semnare nu poate fi contactat deoarece configurația este greșită: fișierul "
                        "/home/ana/.local/share/korvalith/Info.json nu poate fi citit.")},
    };
    for (const Row& row : rows) {
        Localizer::shared().setLanguageOverride(row.language);
        EXPECT_EQ(RestService::RestError::misconfigured(keys).errorDescription(), row.keys);
        EXPECT_EQ(RestService::RestError::misconfigured(file).errorDescription(), row.file);
    }
    Localizer::shared().setLanguageOverride(std::nullopt);
}

// --- URLs -----------------------------------------------------------------------

TEST(AppendingPath, KeepsTheBasePathAndJoinsWithOneSlash) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    for (const Case& c : {Case{"https://h.example", "/v2/credentials/list", "https://h.example/v2/credentials/list"},
                          Case{"https://h.example/api", "/v2/x", "https://h.example/api/v2/x"},
                          Case{"https://h.example/api/", "/v2/x", "https://h.example/api/v2/x"},
                          Case{"https://h.example:8443/a/b", "realms/r/token", "https://h.example:8443/a/b/realms/r/token"},
                          Case{"http://127.0.0.1:9000/idp/", "realms/r/auth", "http://127.0.0.1:9000/idp/realms/r/auth"}}) {
        EXPECT_EQ(RestService::appendingPath(QUrl(c.base), c.path).toString(), QString::fromLatin1(c.expected))
            << c.base << " + " << c.path;
    }
}

TEST(FormEncoding, LeavesOnlyUnreservedCharacters) {
    EXPECT_EQ(RestService::formEncodePair("username", "ana+test@example.test"), "username=ana%2Btest%40example.test");
    EXPECT_EQ(RestService::formEncodePair("scope", "openid credential"), "scope=openid%20credential");
    EXPECT_EQ(RestService::formEncodePair("a b", "-._~AZaz09"), "a%20b=-._~AZaz09");
    EXPECT_EQ(RestService::formEncodePair("p", "ș&=/?%"), "p=%C8%99%26%3D%2F%3F%25");
}

TEST(AuthorizationURL, HasTheQueryItemsInOrderAndEncodedByHand) {
    const RestService client({QUrl("https://api.example.test"), QUrl("https://id.example.test/base"), "client id", {}});

    const QUrl url = client.buildAuthorizationURL("http://localhost:9111", "STATE-1", "chal_lenge-x",
                                                  QStringLiteral("ana+test@example.test"));

    EXPECT_EQ(url.toString(QUrl::FullyEncoded),
              "https://id.example.test/base/realms/mirovance/protocol/openid-connect/auth"
              "?response_type=code&client_id=client%20id&redirect_uri=http%3A%2F%2Flocalhost%3A9111"
              "&scope=openid%20credential&state=STATE-1&code_challenge=chal_lenge-x&code_challenge_method=S256"
              "&login_hint=ana%2Btest%40example.test");
    // A server decoding the query gets the values back, "+" included.
    EXPECT_EQ(QUrlQuery(url).queryItemValue("login_hint", QUrl::FullyDecoded), "ana+test@example.test");
    EXPECT_EQ(QUrlQuery(url).queryItemValue("redirect_uri", QUrl::FullyDecoded), "http://localhost:9111");
}

TEST(AuthorizationURL, LeavesOutAnEmptyOrMissingLoginHint) {
    const RestService client({QUrl("https://api.example.test"), QUrl("https://id.example.test"), "c", {}});
    for (const std::optional<QString>& hint : {std::optional<QString>(), std::optional<QString>(QString())}) {
        const QUrlQuery query(client.buildAuthorizationURL("http://localhost:9111", "s", "c", hint));
        EXPECT_FALSE(query.hasQueryItem("login_hint"));
        EXPECT_EQ(query.queryItems().size(), 7);
        EXPECT_EQ(query.queryItems().last().first, "code_challenge_method");
    }
}

// --- PKCE -----------------------------------------------------------------------

TEST(PKCE, MatchesTheRfc7636Example) {
    const QByteArray octets = QByteArray::fromHex("7418dfb49799e0254ffa607dd8adbbba16d4254d69d6bff05b58055853848d79");
    const auto pkce = RestService::makePKCE([&](int count) -> std::optional<QByteArray> {
        EXPECT_EQ(count, 32);
        return octets;
    });
    ASSERT_TRUE(pkce);
    EXPECT_EQ(pkce->verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce->challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, NoPairWhenTheRandomSourceFails) {
    EXPECT_FALSE(RestService::makePKCE([](int) { return std::optional<QByteArray>(); }));
    EXPECT_FALSE(RestService::makePKCE([](int) { return std::optional<QByteArray>(QByteArray(16, 'a')); }));
}

TEST(PKCE, FreshPairsDifferAndHaveTheirShape) {
    const auto first = RestService::makePKCE();
    const auto second = RestService::makePKCE();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->verifier, second->verifier);
    EXPECT_EQ(first->verifier.size(), 43);
    EXPECT_EQ(first->challenge.size(), 43);
    EXPECT_FALSE(first->verifier.contains(QRegularExpression("[^A-Za-z0-9_-]")));
}

// --- Token answers and claims ---------------------------------------------------

TEST(TokenResponse, DecodesStrictly) {
    struct Case {
        const char* name;
        QByteArray body;
        bool readable;
    };
    for (const Case& c : {Case{"Full", R"({"access_token":"a","expires_in":3600,"refresh_token":"r","refresh_expires_in":1800,"id_token":"i","x":[]})", true},
                          Case{"AccessTokenOnly", R"({"access_token":"a"})", true},
                          Case{"NullsAreAbsent", R"({"access_token":"a","expires_in":null,"refresh_token":null})", true},
                          Case{"WholeNumberAsDecimal", R"({"access_token":"a","expires_in":60.0})", true},
                          Case{"FractionalLifetime", R"({"access_token":"a","expires_in":3600.5})", false},
                          Case{"LifetimeAsText", R"({"access_token":"a","expires_in":"3600"})", false},
                          Case{"UnusedLifetimeOfWrongType", R"({"access_token":"a","refresh_expires_in":true})", false},
                          Case{"RefreshTokenOfWrongType", R"({"access_token":"a","refresh_token":5})", false},
                          Case{"NoAccessToken", R"({"refresh_token":"r"})", false},
                          Case{"NotAnObject", R"(["a"])", false},
                          Case{"Empty", "", false}}) {
        EXPECT_EQ(RestService::TokenResponse::decode(c.body).has_value(), c.readable) << c.name;
    }
    const auto full = RestService::TokenResponse::decode(R"({"access_token":"a","expires_in":3600,"refresh_token":""})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->expiresIn, 3600);
    EXPECT_EQ(full->refreshToken, QString(""));
}

TEST(JwtPayload, ReadsTheSecondPieceAsBase64UrlJson) {
    const QByteArray claims = R"({"sub":"s-1","email":"a@b.test","n":"ÿÿ?>"})";
    const auto payload = RestService::jwtPayload(jwt(claims));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->value("sub").toString(), "s-1");

    EXPECT_FALSE(RestService::jwtPayload("only-one-piece"));
    EXPECT_FALSE(RestService::jwtPayload("a..")) << "empty pieces are dropped";
    EXPECT_FALSE(RestService::jwtPayload(QStringLiteral(".") + base64Url(claims))) << "one piece once empty ones are dropped";
    EXPECT_TRUE(RestService::jwtPayload(QStringLiteral("h..") + base64Url(claims))) << "empty pieces are dropped before counting";
    EXPECT_FALSE(RestService::jwtPayload("a.!!!!.c"));
    EXPECT_FALSE(RestService::jwtPayload(jwt("[1,2]"))) << "an array is no payload";
    EXPECT_FALSE(RestService::jwtPayload(jwt("not json")));
}

TEST(EmailFromClaims, PrefersEmailThenPreferredUsername) {
    EXPECT_EQ(RestService::emailFromClaims({{"email", "a@b.test"}, {"preferred_username", "ana"}}), QString("a@b.test"));
    EXPECT_EQ(RestService::emailFromClaims({{"email", 5}, {"preferred_username", "ana"}}), QString("ana"));
    EXPECT_EQ(RestService::emailFromClaims({{"preferred_username", "ana"}}), QString("ana"));
    EXPECT_EQ(RestService::emailFromClaims({{"sub", "x"}}), std::nullopt);
}
