// Text from a certificate or the service in the certificate windows shows as
// written: in labels, in the tool tip of a shortened one and in status lines.
#include "agent/windows/CertificateInfoWindowController.h"
#include "agent/windows/CertificateWindowStyle.h"
#include "agent/windows/CredentialCardView.h"
#include "agent/windows/RestCertificateImportWindowController.h"
#include "tests/certificatewindows/CertificateWindowsSupport.h"
#include "tests/certificatewindows/SignInFlowSupport.h"
#include "tests/fakes/ManualClock.h"
#include "tests/support/OutsideText.h"

#include <QLineEdit>
#include <QTextEdit>
#include <gtest/gtest.h>

using namespace certificatewindowstest;
using fakes::FakeSigningService;
using outsidetext::shown;
using outsidetext::shownToolTip;

namespace {

// Every test runs once for each string in outsidetext::hostile. The UI language is forced to
// English so that fixed texts such as the server-error prefix match.
class OutsideTextInCertificateWindows : public ImportFixture, public ::testing::WithParamInterface<QString> {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        Localizer::shared().setLanguageOverride(AppLanguage::english);
    }
    // Clears the language override before the base TearDown, so later tests see the default
    // language.
    void TearDown() override {
        Localizer::shared().setLanguageOverride(std::nullopt);
        ImportFixture::TearDown();
    }
};

TEST_P(OutsideTextInCertificateWindows, AShortenedLabelsToolTipIsTheWholeText) {
    // Adding a dash and 80 x characters makes the text longer than any 60-pixel label can show,
    // whatever the parameter is.
    const QString whole = GetParam() + QStringLiteral(" — ") + QString(80, u'x');
    certificatewindowstyle::ElidingLabel label(QStringLiteral("label"));
    label.resize(60, 20);
    label.setFullText(whole);
    // If the label was not shortened, the tooltip check below would prove nothing, so this must
    // hold first.
    ASSERT_NE(label.text(), whole) << "the label was not shortened";
    EXPECT_EQ(shownToolTip(label.toolTip()), whole) << label.toolTip().toStdString();
}

TEST_P(OutsideTextInCertificateWindows, TheChoosersCardShowsTheCommonName) {
    ManualClock clock{testNow()};
    RestCertificateSelectionWindowController chooser{clock};
    // Two credentials ensure the chooser shows its card list. The completion callback ignores the
    // choice.
    chooser.choose({credential({"a", GetParam()}), credential({"b", QStringLiteral("Other")})}, std::nullopt,
                   [](std::optional<rest::CredentialInfo>) {});
    ASSERT_EQ(chooser.cards().size(), 2);
    const certificatewindowstyle::ElidingLabel* title = chooser.cards()[0]->titleLabel();
    // A short parameter fits in the title and is checked as shown. A long one is shortened and is
    // checked through its tooltip instead.
    if (title->text() == title->fullText()) EXPECT_EQ(shown(title), GetParam());
    else EXPECT_EQ(shownToolTip(title->toolTip()), GetParam());
    chooser.dismiss();
}

TEST_P(OutsideTextInCertificateWindows, TheDetailsWindowShowsTheCommonName) {
    testcerts::CertificateProfile profile;
    profile.key = sharedKey();
    profile.subject = {{QStringLiteral("CN"), GetParam()}};
    // Issues and saves a certificate whose subject CN is the parameter, so the details window
    // reads it back from the stored certificate.
    CertificateManager::saveCertificate(authority().issue(profile).der(), QStringLiteral("ana"));
    CertificateInfoWindowController window;
    window.show();
    QStringList values;
    // Collects every fieldValue text box. The CN only has to appear among them verbatim.
    for (const QTextEdit* value : window.mainStack()->findChildren<QTextEdit*>(QStringLiteral("fieldValue")))
        values << value->toPlainText();
    EXPECT_TRUE(values.contains(GetParam())) << values.join(u'|').toStdString();
    window.win()->hide();
}

TEST_P(OutsideTextInCertificateWindows, ThePasswordWindowShowsTheServicesError) {
    RestCertificateImportWindowController::Environment environment;
    environment.service = rest.get();
    environment.notifications = &notifications;
    RestCertificateImportWindowController window(environment);
    window.show();
    window.win()->findChild<QLineEdit*>(QStringLiteral("usernameField"))->setText(service.defaultUser().email);
    window.win()->findChild<QLineEdit*>(QStringLiteral("accountPasswordField"))->setText(service.defaultUser().password);
    // The next token request fails with 503, carrying the parameter as the service's description.
    service.reactNext(FakeSigningService::tokenPath,
                      FakeSigningService::Reaction::error(503, QStringLiteral("temporarily_unavailable"), GetParam()));
    window.didTapImport();
    ASSERT_TRUE(testsupport::spinUntil([&] { return !window.isBusy(); }, std::chrono::seconds(30)));
    // The status line is the fixed English prefix with the service text in parentheses, exactly as
    // it was sent.
    EXPECT_EQ(shown(window.win()->findChild<QLabel*>(QStringLiteral("statusLabel"))),
              QStringLiteral("A server error occurred. (%1)").arg(GetParam()));
    window.didTapCancel();
}

// No name generator is given, so the cases are numbered instead of named after strings that may
// not form valid identifiers.
INSTANTIATE_TEST_SUITE_P(Hostile, OutsideTextInCertificateWindows, ::testing::ValuesIn(outsidetext::hostile));

}  // namespace
