// Text from the requesting application, the certificate, the stored session
// and the service shows in the signature panel and its alerts as written.
#include "agent/foundation/util/TextFormat.h"
#include "agent/windows/BoundedText.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/OutsideText.h"


using namespace paneltest;
using outsidetext::displayOrder;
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
    EXPECT_EQ(shownToolTip(remembered->toolTip()),
              QStringLiteral("Signed in as ") + certificatewindowstyle::isolatedName(email));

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

// ---- Names that try to turn the sentence around --------------------------------------------

struct DirectionCase {
    const char* name;
    QString outside;  // the requester's name; the e-mail is it, "@", a domain
    QString clean;    // what of it can show
};

void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

const QString lri = QStringLiteral("\u2066");
const QString rli = QStringLiteral("\u2067");
const QString fsi = QStringLiteral("\u2068");
const QString pdi = QStringLiteral("\u2069");
const QString rlo = QStringLiteral("\u202E");

class NameDirection : public PanelTest, public ::testing::WithParamInterface<DirectionCase> {
protected:
    // `sentence` as shown: its own words in their places, the name between
    // them as it shows on its own, set apart.
    void expectShownAs(const QString& sentence, const QFont& font, const QString& key, const QString& name,
                       const QString& after = QString()) {
        const QStringList around = L(key).split(QStringLiteral("%@"));
        ASSERT_EQ(around.size(), 2) << key.toStdString();
        // The sentence's own words read from left to right.
        EXPECT_EQ(displayOrder(sentence, font), around[0] + displayOrder(fsi + name + pdi, font) + around[1] + after)
            << key.toStdString();
        // What is left of the name holds no control that could reach past it.
        for (const QChar control : QStringLiteral("\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u200E\u200F\u061C"))
            EXPECT_FALSE(sentence.contains(control)) << key.toStdString() << " holds U+" << std::hex << int(control.unicode());
        EXPECT_LE(sentence.count(fsi), 1);
        EXPECT_EQ(sentence.count(fsi), sentence.count(pdi));
    }
    static QString informative(const Alert* alert) {
        return alert->findChild<QLabel*>(QStringLiteral("informativeLabel"))->text();
    }
    static QFont informativeFont(const Alert* alert) {
        return alert->findChild<QLabel*>(QStringLiteral("informativeLabel"))->font();
    }
};

TEST_P(NameDirection, CannotReachPastItsPlaceInAnySentence) {
    const DirectionCase& c = GetParam();
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    requesters.requesters.insert(requesterPid, {c.outside, QIcon(), QString()});
    const QString domain = QStringLiteral("@example.test");
    RemoteSessionStore::save(c.outside + domain, credentialID, RemoteSessionStore::load()->refreshToken);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        SCOPED_TRACE(rawValue(language).toStdString());
        Localizer::shared().setLanguageOverride(language);
        results.clear();
        presentLoaded();
        const auto* title = find<QLabel>("titleLabel");
        expectShownAs(title->text(), title->font(), QStringLiteral("sign.title.app"), c.clean);
        const auto* remembered = static_cast<const certificatewindowstyle::ElidingLabel*>(find<QLabel>("rememberedLabel"));
        expectShownAs(remembered->fullText(), remembered->font(), QStringLiteral("sign.label.signedInAs"),
                      c.clean + domain);

        QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
        Alert* sheet = controller->changeCertificateSheet();
        ASSERT_NE(sheet, nullptr);
        expectShownAs(informative(sheet), informativeFont(sheet), QStringLiteral("sign.change.message"), c.clean);
        sheet->reject();
        ASSERT_TRUE(testsupport::spinUntil([&] { return !controller->changeCertificateSheet(); }));

        typePin(QStringLiteral("1234"));
        signAndSettle();
        ASSERT_TRUE(controller->isOTPStep());
        const auto* subtitle = find<QLabel>("subtitleLabel");
        const QString certificate =
            static_cast<const certificatewindowstyle::ElidingLabel*>(find<QLabel>("certNameLabel"))->fullText();
        const QString hex = QString::fromLatin1(digestFor(sha256).toHex());
        expectShownAs(subtitle->text(), subtitle->font(), QStringLiteral("sign.requestedBy"), c.clean,
                      QStringLiteral(" · ") + certificate + QStringLiteral(" · SHA-256\u00A0") + hex.left(8) +
                          QStringLiteral("…") + hex.right(8));

        controller->abandonRequest();
        Alert* alert = controller->abandonedAlert();
        ASSERT_NE(alert, nullptr);
        expectShownAs(informative(alert), informativeFont(alert), QStringLiteral("sign.abandoned.message"), c.clean);
        alert->close();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameDirection,
    ::testing::Values(
        DirectionCase{"ClosesTheIsolateAndOverrides", QStringLiteral("Editor") + pdi + rlo, QStringLiteral("Editor")},
        DirectionCase{"OverridesInside", QStringLiteral("Editor") + rlo + QStringLiteral("fdp.exe"),
                      QStringLiteral("Editorfdp.exe")},
        DirectionCase{"EmbedsAndPops", QStringLiteral("\u202BEditor\u202C \u202DNotes\u202C"),
                      QStringLiteral("Editor Notes")},
        DirectionCase{"OpensIsolatesItNeverCloses", lri + QStringLiteral("Editor") + rli + fsi,
                      QStringLiteral("Editor")},
        DirectionCase{"Marks", QStringLiteral("\u200FEditor\u200E 2\u061C"), QStringLiteral("Editor 2")},
        DirectionCase{"HebrewThatClosesTheIsolate", QStringLiteral("מעבד תמלילים") + pdi + rlo,
                      QStringLiteral("מעבד תמלילים")},
        DirectionCase{"ArabicWithDigits", QStringLiteral("محرر النصوص 2"), QStringLiteral("محرر النصوص 2")},
        DirectionCase{"Latin", QStringLiteral("Text Editor 2"), QStringLiteral("Text Editor 2")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
