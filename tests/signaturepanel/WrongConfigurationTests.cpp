// A signature while Info.json names no usable service: the panel says so as
// it opens, in the person's language, and a PIN typed anyway reaches no one.
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/OutsideText.h"

using namespace paneltest;

void PrintTo(const RestService::ConfigurationProblem& problem, std::ostream* os) {
    *os << (problem.unreadableFile.isEmpty() ? problem.wrongKeys.join(u',') : problem.unreadableFile).toStdString();
}

namespace {

class PanelWithWrongConfiguration : public PanelTest,
                                    public ::testing::WithParamInterface<RestService::ConfigurationProblem> {
protected:
    // The signed-in user's panel, its client now configured from a wrong
    // Info.json that still names the fake service: were anything sent, it
    // would see it.
    void misconfigure() {
        setUp();
        controller.reset();
        RestService::Environment environment;
        environment.clock = &clock;
        rest = std::make_unique<RestService>(
            RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(), service.settings.clientID, {},
                                       GetParam()},
            environment);
        makePanel();
    }
};

TEST_P(PanelWithWrongConfiguration, SaysItAsItOpensAndSendsNothing) {
    misconfigure();
    const qsizetype sent = service.requests().size();
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        SCOPED_TRACE(rawValue(language).toStdString());
        Localizer::shared().setLanguageOverride(language);
        results.clear();
        present();
        ASSERT_TRUE(controller->isPresenting());
        EXPECT_EQ(status(), GetParam().userText());
        EXPECT_EQ(statusColor(), certificatewindowstyle::red(controller->window()->palette()));

        typePin(QStringLiteral("1234"));
        signAndSettle();
        EXPECT_EQ(outsidetext::shown(statusLabel()), GetParam().userText());
        EXPECT_TRUE(results.empty()) << "the request ended instead of staying open to be cancelled";
        QTest::mouseClick(cancelButton(), Qt::LeftButton);
        ASSERT_EQ(results.size(), 1u);
    }
    EXPECT_EQ(service.requests().size(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Problems, PanelWithWrongConfiguration,
    ::testing::Values(RestService::ConfigurationProblem{QString(), {QStringLiteral("KorvalithApiBaseURL")}, QString()},
                      RestService::ConfigurationProblem{QStringLiteral("/home/ana/.local/share/korvalith/Info.json"), {},
                                                        QString()}),
    [](const auto& info) { return info.param.unreadableFile.isEmpty() ? std::string("Address") : std::string("File"); });

}  // namespace
