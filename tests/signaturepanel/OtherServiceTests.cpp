// The signature panel after the sign-in address changed: the stored session
// was issued by the service configured before, and the one configured now
// must never see it. The panel says, in the person's language, that the
// session expired and to sign in again, and sends nothing anywhere.
#include "tests/signaturepanel/PanelFixture.h"

using namespace paneltest;

namespace {

class OtherService : public PanelTest {};

TEST_F(OtherService, TheSessionOfTheFirstIsSaidAsExpiredAndSentNowhere) {
    setUp();  // signed in to the first service, the session stored as its
    fakes::FakeSigningService now{clock};
    ASSERT_TRUE(now.start());
    // A restart with the new address: nothing in memory.
    controller.reset();
    RestService::Environment environment;
    environment.clock = &clock;
    rest = std::make_unique<RestService>(
        RestService::Configuration{now.apiBaseUrl(), now.authBaseUrl(), now.settings.clientID, {}}, environment);
    makePanel();
    service.clearRequests();

    const struct {
        AppLanguage language;
        QString text;
    } rows[] = {{AppLanguage::english, QStringLiteral("The session has expired. Sign out and sign in again.")},
                {AppLanguage::romanian, QStringLiteral("Sesiunea a expirat. Deconectați-vă și autentificați-vă din nou.")}};
    for (const auto& row : rows) {
        SCOPED_TRACE(rawValue(row.language).toStdString());
        Localizer::shared().setLanguageOverride(row.language);
        results.clear();
        present();
        typePin(QStringLiteral("1234"));
        signAndSettle();
        EXPECT_EQ(status(), row.text);
        EXPECT_EQ(statusColor(), certificatewindowstyle::red(controller->window()->palette()));
        QTest::mouseClick(cancelButton(), Qt::LeftButton);
        ASSERT_EQ(results.size(), 1u);
    }
    EXPECT_TRUE(now.requests().isEmpty()) << "the service configured now was asked";
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_EQ(RemoteSessionStore::load(), std::nullopt);
    EXPECT_TRUE(presence.reasons.isEmpty());
}

}  // namespace
