// The menu's sign-in with a real browser: a headless Chromium follows the
// fake service's sign-in page to the sign-in's own port 9111, and the
// certificate ends up installed and published as the token.
#include "agent/windows/RestSignInController.h"
#include "tests/browser/HeadlessChromium.h"
#include "tests/certificatewindows/SignInFlowSupport.h"
#include "tests/fakes/ManualClock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class SignInImportWithBrowser : public ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        ASSERT_FALSE(HeadlessChromium::program().isEmpty()) << "chromium is missing (scripts/deps/browser.txt)";
        chromium.becomeDefaultBrowser();
        RestSignInController::Environment environment;
        environment.service = rest.get();
        environment.notifications = &notifications;
        environment.makeBrowser = [this](RestService& client) {
            // The real port and the desktop's URL opener (this browser); only
            // the five minutes' wait runs on a clock that never moves.
            BrowserSignIn::Options options;
            options.clock = &clock;
            return std::make_unique<BrowserSignIn>(client, options);
        };
        controller = std::make_unique<RestSignInController>(environment);
    }
    void TearDown() override {
        controller.reset();
        ImportFixture::TearDown();
    }

    bool ended() { return testsupport::spinUntil([&] { return !controller->inProgress(); }, 90s); }

    ManualClock clock;
    HeadlessChromium chromium;
    std::unique_ptr<RestSignInController> controller;
};

TEST_F(SignInImportWithBrowser, OneCredentialIsInstalledAndPublished) {
    controller->show();
    ASSERT_TRUE(ended()) << chromium.log().toStdString();
    EXPECT_EQ(chromium.launches(), 1);
    EXPECT_EQ(controller->currentAlert(), nullptr);
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu"});
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"Ana Popescu"});
    ASSERT_TRUE(RemoteSessionStore::load());
    EXPECT_EQ(RemoteSessionStore::load()->credentialID, QStringLiteral("cred-ana-1"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return center.added.size() == 1; }));
}

TEST_F(SignInImportWithBrowser, TheCredentialChosenAmongSeveralIsInstalled) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Popescu SRL"));
    controller->show();
    ASSERT_TRUE(testsupport::spinUntil([&] { return controller->selectionController().isOpen(); }, 90s))
        << chromium.log().toStdString();
    ASSERT_TRUE(chooseCard(controller->selectionController(), QStringLiteral("Ana Popescu SRL")));
    ASSERT_TRUE(ended());
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"Ana Popescu SRL"});
    EXPECT_EQ(RemoteSessionStore::load()->credentialID, QStringLiteral("cred-ana-2"));
}

}  // namespace
