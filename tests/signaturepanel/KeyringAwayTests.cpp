// The panel of a user who stays signed in while the keyring that holds the
// remembered session is locked, stopped or gone: it never reads as a session
// that expired. The session the agent holds in memory signs; without one the
// panel says the keyring is unavailable, keeps the session, and signs as soon
// as the keyring answers again.
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/LogCapture.h"

using namespace paneltest;

namespace {

const QString keyringText = QStringLiteral(
    "The login keyring is locked or not available, so the session cannot be read. Unlock the keyring and try again.");
const QString expiredText = QStringLiteral("The session has expired. Sign out and sign in again.");

// How the keyring is away.
enum class Away {
    silent,  // no answer at all: stopped, gone, or replaced while the agent runs
    locked,  // locked: a prompt would unlock it, and the panel must not show one
};

struct AwayCase {
    const char* name;
    Away away;
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

class KeyringAway : public PanelTest, public ::testing::WithParamInterface<AwayCase> {
protected:
    // Signed in a moment before, staying signed in: the tokens are in memory.
    void signedInAndStaying() {
        service.credentials().first().authExpression = QStringLiteral("PIN AND SMS");
        ASSERT_TRUE(signIn(true));
        makePanel();
    }
    void sendAway(Away away) {
        if (away == Away::silent) secrets.unanswered = QStringLiteral("search failed: the daemon has gone");
        else secrets.locked = true;
    }
    void bringBack() {
        secrets.unanswered.clear();
        secrets.locked = false;
    }
    // The stored session's item as the store holds it (reading it through
    // the agent's own code would tell the agent what it holds).
    std::optional<QByteArray> storedItem() const {
        const auto found = secrets.items.find(sessionKey());
        if (found == secrets.items.end()) return std::nullopt;
        return found->second;
    }
    // Signs with the SMS code the service sends; the presentation ends signed.
    void signWithTheCode() {
        ASSERT_TRUE(controller->isOTPStep()) << status().toStdString();
        ASSERT_TRUE(otpField()->isEnabled()) << status().toStdString();
        typeCode(smsCode);
        signAndSettle();
        expectSigned();
    }
    static FakeSecretStore::Key sessionKey() {
        return {QString::fromUtf8(RemoteSessionStore::kService), QString::fromUtf8(RemoteSessionStore::kAccount)};
    }
};

const AwayCase awayCases[] = {{"Silent", Away::silent}, {"Locked", Away::locked}};

}  // namespace

// The session in memory signs: the PIN, the code the service sends, the
// signature, with no prompt and nothing stored or deleted on the way.
TEST_P(KeyringAway, TheSessionInMemorySigns) {
    signedInAndStaying();
    const auto before = storedItem();
    ASSERT_TRUE(before);
    sendAway(GetParam().away);

    presentLoaded();
    EXPECT_EQ(find<QLabel>("rememberedLabel")->text(), QStringLiteral("Signed in as ana.popescu@example.test"));
    typePin(QStringLiteral("1234"));
    signAndSettle();
    EXPECT_NE(status(), expiredText);
    EXPECT_EQ(requestsTo(Service::challengePath), 1);
    signWithTheCode();

    EXPECT_EQ(secrets.prompts, 0) << "the panel asked for the keyring's password";
    EXPECT_TRUE(presence.reasons.isEmpty());
    EXPECT_EQ(storedItem(), before);
}

// Nothing in memory (the tokens went with a stop, or the agent started
// while the keyring was away): the panel says the keyring is unavailable at
// its PIN step, as when it knows no user, sends nothing and logs no request.
// The session stays stored, and once the keyring answers, the same panel
// signs when asked again.
TEST_P(KeyringAway, WithoutASessionInMemoryItSaysSoAndSignsOnceTheKeyringAnswers) {
    struct Row {
        const char* name;
        bool readBefore;  // the agent read the session before the keyring went (as the tray menu does)
    } const rows[] = {{"read before", true}, {"never read", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        results.clear();
        bringBack();
        signedInAndStaying();
        rest->clearTokenCache();
        if (!row.readBefore) {
            // As a start finds it: stored, and never read by this process.
            const QByteArray stored = storedItem().value_or(QByteArray());
            RemoteSessionStore::clear();
            secrets.items[sessionKey()] = stored;
        }
        const auto before = storedItem();
        ASSERT_TRUE(before);
        sendAway(GetParam().away);
        service.clearRequests();
        const LogCapture log;

        present();
        typePin(QStringLiteral("1234"));
        signAndSettle();

        EXPECT_EQ(status(), keyringText);
        EXPECT_EQ(statusColor(), certificatewindowstyle::red(controller->window()->palette()));
        EXPECT_FALSE(controller->isOTPStep()) << "moved on to a code nobody sent";
        EXPECT_TRUE(service.requests().isEmpty()) << "asked the service without a session";
        EXPECT_FALSE(log.text().contains(QStringLiteral("REST"))) << "logged requests never made:\n" << log.text().toStdString();
        if (row.readBefore) {
            EXPECT_TRUE(log.text().contains(
                QStringLiteral("[ERROR] Sesiunea memorată nu poate fi citită — depozitul de secrete nu răspunde (")))
                << log.text().toStdString();
        }
        EXPECT_EQ(secrets.prompts, 0);
        EXPECT_TRUE(results.empty()) << "the request ended";
        EXPECT_EQ(storedItem(), before) << "the session was not kept";

        bringBack();
        clickSign();
        settle();
        signWithTheCode();
        EXPECT_EQ(presence.reasons, QStringList{QStringLiteral("unlock your Korvalith session")});
        presence.reasons.clear();
    }
}

// The service refuses the session (revoked, or a refresh token spent) while
// the keyring is away: the panel says the true cause, that the session
// expired and the user must sign in again, not the keyring, at every try; and
// the log says the service refused it.
TEST_P(KeyringAway, ASessionTheServiceRefusesIsSaidAsExpired) {
    service.settings.accessTokenLifetime = std::nullopt;  // every call refreshes first
    signedInAndStaying();
    sendAway(GetParam().away);
    service.revokeRefreshTokens();
    const LogCapture log;

    presentLoaded();
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        typePin(QStringLiteral("1234"));
        signAndSettle();
        EXPECT_EQ(status(), expiredText);
    }

    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Sesiunea s-a încheiat: serviciul a refuzat reînnoirea ei (")))
        << log.text().toStdString();
    EXPECT_EQ(requestsTo(Service::challengePath), 0);
    EXPECT_EQ(secrets.prompts, 0);
    EXPECT_TRUE(results.empty()) << "the request ended";
}

INSTANTIATE_TEST_SUITE_P(Ways, KeyringAway, ::testing::ValuesIn(awayCases),
                         [](const auto& info) { return std::string(info.param.name); });
