// Text from the requesting application, the certificate, the stored session
// and the service shows in the signature panel and its alerts as written.
#include "agent/foundation/util/TextFormat.h"
#include "agent/windows/BoundedText.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/OutsideText.h"


using namespace paneltest;
using outsidetext::shown;
using outsidetext::shownToolTip;

namespace {

// A certificate under the panel's container whose common name is the text.
void publishCertificateNamed(const QString& commonName) {
    static const testcerts::KeyRef key = testcerts::generateKey(testcerts::KeyType::rsa, 1024);
    testcerts::CertificateProfile profile;
    profile.key = key;
    profile.subject = {{QStringLiteral("CN"), commonName}};
    CertificateManager::deleteAllCertificates();
    CertificateManager::saveCertificate(testcerts::selfSigned(profile).der(), container);
}

class OutsideTextInThePanel : public PanelTest, public ::testing::WithParamInterface<QString> {};

TEST_P(OutsideTextInThePanel, ShowsAsWritten) {
    const QString text = GetParam();
    setUp(QStringLiteral("PIN"));
    publishCertificateNamed(text);
    requesters.requesters.insert(requesterPid, {text, QIcon(), QString()});
    RemoteSessionStore::setCredentialCount(2);
    const QString email = text + QStringLiteral("@") + QString(80, u'x');
    RemoteSessionStore::save(email, credentialID, RemoteSessionStore::load()->refreshToken);

    presentLoaded();
    // The requester stands apart from the sentence when it holds right-to-left text.
    const QString requester = certificatewindowstyle::isolatedName(text);
    EXPECT_EQ(shown(find<QLabel>("titleLabel")), requester + QStringLiteral(" wants to sign with your certificate"));
    EXPECT_EQ(shown(find<QLabel>("certNameLabel")), text);
    const auto* remembered = static_cast<const certificatewindowstyle::ElidingLabel*>(find<QLabel>("rememberedLabel"));
    ASSERT_NE(remembered->text(), remembered->fullText()) << "the signed-in line was not shortened";
    EXPECT_EQ(shownToolTip(remembered->toolTip()), QStringLiteral("Signed in as ") + email);

    service.reactNext(Service::authorizePath, Service::Reaction::error(400, QStringLiteral("odd_refusal"), text));
    typePin(QStringLiteral("1234"));
    signAndSettle();
    EXPECT_EQ(shown(statusLabel()), QStringLiteral("A server error occurred. (%1)").arg(text));

    QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
    Alert* sheet = controller->changeCertificateSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(shown(sheet), QStringLiteral("Change certificate?\n") +
                                formatText(L(QStringLiteral("sign.change.message")), {requester}));
    sheet->reject();

    controller->abandonRequest();
    Alert* alert = controller->abandonedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(shown(alert), QStringLiteral("The signing request expired\n") +
                                formatText(L(QStringLiteral("sign.abandoned.message")), {requester}));
    alert->close();
}

INSTANTIATE_TEST_SUITE_P(Hostile, OutsideTextInThePanel, ::testing::ValuesIn(outsidetext::hostile));

}  // namespace
