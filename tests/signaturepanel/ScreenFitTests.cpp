// The panel and its alerts stay on a short screen whatever the service, the
// certificate or the requester hand them, and the requester's name is never
// cut where it fits.
#include "agent/windows/BoundedText.h"
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/OnScreen.h"
#include "tests/support/OutsideText.h"

#include <QDialog>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>

using namespace paneltest;

namespace {

// 37 characters with blanks, repeated 30 times, gives 1110; the unbroken name is 36 characters
// repeated 25 times, 900 with no blank to break at.
const QString longName = QStringLiteral("Aplicația de gestiune a documentelor ").repeated(30);
const QString longUnbrokenName = QStringLiteral("org.example.DocumentManagementSuite.").repeated(25);

using outsidetext::shownToolTip;
using testsupport::expectOnScreen;
using testsupport::fourKilobytesOfWords;
using testsupport::fourKilobytesUnbroken;

class ScreenFit : public PanelTest {
protected:
    // If no short screen is available, ASSERT_NE returns only from this helper and the test goes
    // on.
    void onShortScreen(QWidget* window) {
        QScreen* screen = testsupport::shortScreen();
        ASSERT_NE(screen, nullptr);
        window->setScreen(screen);
    }

    // The next authorisation answers 400 with this description, which the status line is expected
    // to show.
    void failAuthorizationWith(const QString& description) {
        service.reactNext(Service::authorizePath,
                          Service::Reaction::error(400, QStringLiteral("hardware_timeout"), description));
    }

    // The two buttons every short-screen case requires to stay on the screen.
    QList<const QWidget*> panelButtons() const { return {signButton(), cancelButton()}; }
};

// ---- The panel on a short screen -------------------------------------------------------

struct FitCase {
    const char* name;
    std::optional<QString> authExpression;
    QString requester;
    QString hashOid;
    // With no error, the sign step succeeds and, under "PIN AND SMS", goes on to the code step.
    std::optional<QString> serviceError;  // what the authorisation fails with
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class PanelOnAShortScreen : public ScreenFit, public ::testing::WithParamInterface<FitCase> {};

TEST_P(PanelOnAShortScreen, KeepsItsButtonsOnTheScreenAndTheWholeTextAtHand) {
    const FitCase& c = GetParam();
    setUp(c.authExpression);
    requesters.requesters.insert(requesterPid, {c.requester, QIcon(), QString()});
    onShortScreen(controller->window());
    presentLoaded(request(c.hashOid));
    typePin(QStringLiteral("1234"));
    if (c.serviceError) failAuthorizationWith(*c.serviceError);
    signAndSettle();
    if (c.serviceError) {
        // Trimmed because the status line may drop blanks at the ends, but no other part of the
        // service's text.
        ASSERT_TRUE(status().contains(c.serviceError->trimmed())) << "the status line lost part of the service's text";
        // The status line shows a few lines and scrolls to the rest.
        const auto* area = controller->window()->findChild<QScrollArea*>(QStringLiteral("statusLabelScroller"));
        ASSERT_NE(area, nullptr);
        // A scroll area at most five lines tall whose scroll bar has a positive maximum shows that
        // the text runs past what is visible.
        EXPECT_LE(area->height(), 5 * statusLabel()->fontMetrics().lineSpacing());
        EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
    } else {
        ASSERT_TRUE(controller->isOTPStep());
    }
    expectOnScreen(controller->window(), panelButtons());
    EXPECT_EQ(controller->window()->width(), 540);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanelOnAShortScreen,
    ::testing::Values(FitCase{"ServiceErrorOfFourKilobytes", QStringLiteral("PIN"), QStringLiteral("Text Editor"), sha256,
                              fourKilobytesOfWords},
                      FitCase{"UnbrokenServiceErrorOfFourKilobytes", QStringLiteral("PIN"), QStringLiteral("Text Editor"),
                              sha256, fourKilobytesUnbroken},
                      FitCase{"LongNameLongestDigestAndLongError", QStringLiteral("PIN"), longName, sha512,
                              fourKilobytesOfWords},
                      FitCase{"CodeStepWithALongUnbrokenName", QStringLiteral("PIN AND SMS"), longUnbrokenName, sha512,
                              std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Every optional row is filled at once: a session second factor valid for another 900 s adds the
// session note, two credentials add Change, and a long name, a SHA-512 fingerprint and a 4 KB
// error fill the rest.
TEST_F(ScreenFit, RowsThatDoNotFitScrollAndFollowTheFocus) {
    // Every row the PIN step can have: the session's note too.
    service.setSessionSecondFactorValidUntil(clock.now().addSecs(900));
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    requesters.requesters.insert(requesterPid, {longName, QIcon(), QString()});
    onShortScreen(controller->window());
    presentLoaded(request(sha512));
    typePin(QStringLiteral("1234"));
    failAuthorizationWith(fourKilobytesOfWords);
    signAndSettle();
    auto* body = controller->window()->findChild<QScrollArea*>(QStringLiteral("bodyScroller"));
    ASSERT_NE(body, nullptr);
    // If the body had no range to scroll, the rest of the test would prove nothing.
    ASSERT_GT(body->verticalScrollBar()->maximum(), 0) << "the rows fit after all; the case shows nothing";
    const auto inView = [&](const QWidget* widget) {
        // True only when the widget's whole rectangle, mapped into the viewport, lies inside it;
        // partly visible does not count.
        return body->viewport()->rect().contains(QRect(widget->mapTo(body->viewport(), QPoint(0, 0)), widget->size()));
    };
    // Scrolled to the end, the certificate's Change button is out of view;
    // Tab from the buttons round to it brings it back.
    auto* change = find<QPushButton>("changeButton");
    ASSERT_TRUE(change->isVisible());
    body->verticalScrollBar()->setValue(body->verticalScrollBar()->maximum());
    ASSERT_FALSE(inView(change));
    QWidget* focused = cancelButton();
    // Capped at 30 Tab presses so a focus chain that never reaches Change ends the loop instead of
    // cycling.
    for (int i = 0; i < 30 && focused != change; ++i) {
        QTest::keyClick(focused, Qt::Key_Tab);
        focused = controller->window()->focusWidget();
    }
    ASSERT_EQ(focused, change);
    EXPECT_TRUE(inView(change));
}

// ---- Long values ----------------------------------------------------------------------------

// Every shown widget of the window lies between its left and right edges.
void expectNothingPastTheSides(const QWidget* window) {
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        // Hidden children and separate windows such as tool tips and alerts are skipped, since
        // they are not placed in this window.
        if (!widget->isVisibleTo(window) || widget->isWindow()) continue;
        const QRect placed(widget->mapTo(window, QPoint(0, 0)), widget->size());
        EXPECT_GE(placed.left(), 0) << widget->objectName().toStdString();
        // QRect::right() is left + width − 1, so the last pixel column of the window is width − 1.
        EXPECT_LE(placed.right(), window->width() - 1) << widget->objectName().toStdString() << " ends at x="
                                                        << placed.right() << " in a window " << window->width()
                                                        << " wide";
    }
}

// An unknown hash names itself by its own text, here some 250 characters.
const QString longOid = QStringLiteral("1.3.6.1.4.1.99999.") + QStringLiteral("12345.").repeated(38) + QStringLiteral("7");

TEST_F(ScreenFit, AnUnknownHashsLongNameIsCutToItsLineWithTheWholeTextInTheToolTip) {
    setUp();
    // digestFor falls back to SHA-256 for this OID, so the 32-byte digest is accepted even though
    // the panel does not know the OID.
    presentLoaded(request(longOid));
    const auto* title = find<QLabel>("fingerprintTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->text().startsWith(QStringLiteral("Document fingerprint · 1.3.6.1.4.1.99999.")));
    EXPECT_TRUE(title->text().endsWith(u'…'));
    EXPECT_EQ(shownToolTip(title->toolTip()), QStringLiteral("Document fingerprint · ") + longOid);
    EXPECT_EQ(controller->window()->width(), 540);
    expectNothingPastTheSides(controller->window());

    // The code step names the hash in its subtitle; the fingerprint stays whole.
    typePin(QStringLiteral("1234"));
    signAndSettle();
    ASSERT_TRUE(controller->isOTPStep());
    const auto* subtitle = find<certificatewindowstyle::WrappingLabel>("subtitleLabel");
    const QString hex = QString::fromLatin1(digestFor(longOid).toHex());
    // The code step shows the first 8 hex digits, an ellipsis, a word joiner that keeps the pieces
    // together, and the last 8 digits.
    EXPECT_TRUE(subtitle->text().contains(hex.left(8) + QStringLiteral("…\u2060") + hex.right(8)));
    EXPECT_LE(subtitle->lineCount(subtitle->contentsRect().width()), 3);
    // The tool tip keeps the whole OID and joins it to the digits with a no-break space.
    EXPECT_TRUE(shownToolTip(subtitle->toolTip()).contains(longOid + QStringLiteral("\u00A0") + hex.left(8)));
    expectNothingPastTheSides(controller->window());
}

TEST_F(ScreenFit, ToolTipsOfLongValuesAreWrappedToTheScreen) {
    // No blank to break at anywhere; as long as a name is shown whole.
    const QString name = QStringLiteral("org.example.DocumentManagementSuite.").repeated(25).left(certificatewindowstyle::longestName);
    // "@example.test" is 13 characters, so the email is exactly longestName long.
    const QString email = QString(certificatewindowstyle::longestName - 13, u'a') + QStringLiteral("@example.test");
    setUp();
    // Replaces the saved email while keeping the refresh token from the sign-in.
    RemoteSessionStore::save(email, credentialID, RemoteSessionStore::load()->refreshToken);
    requesters.requesters.insert(requesterPid, {name, QIcon(), QString()});
    presentLoaded(request(longOid));
    struct Shown {
        const char* label;
        QString whole;
    };
    for (const Shown& shown : {Shown{"titleLabel", name}, Shown{"rememberedLabel", QStringLiteral("Signed in as ") + email},
                               Shown{"fingerprintTitle", QStringLiteral("Document fingerprint · ") + longOid}}) {
        SCOPED_TRACE(shown.label);
        QWidget* label = find(shown.label);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(shownToolTip(label->toolTip()), shown.whole);
        QWidget* tip = testsupport::expectToolTipOnScreen(label);
        ASSERT_NE(tip, nullptr);
        // Taller than three lines of text means the tip was wrapped to fit the screen.
        EXPECT_GT(tip->height(), 3 * tip->fontMetrics().lineSpacing()) << "the text is not on several lines";
    }
    // Hides the last tip so it does not stay up into the next test.
    QToolTip::hideText();
}

// ---- Requests no hash can have -----------------------------------------------------------

TEST_F(ScreenFit, AnUnknownHashIsShownUpToTheLongestKnownDigest) {
    setUp();
    // 64 bytes, the SHA-512 length, is accepted for an unknown OID; 65 and 4096 fail at once.
    // results is cleared each round so each round's single result can be checked alone.
    for (const auto& [length, presented] : {std::pair{64, true}, {65, false}, {4096, false}}) {
        SCOPED_TRACE(length);
        results.clear();
        const SignRequest odd{container, QString::fromLatin1(QByteArray(length, '\x5a').toBase64()),
                              QStringLiteral("1.2.3.4"), requesterPid};
        present(odd);
        EXPECT_EQ(controller->isPresenting(), presented);
        if (presented) {
            QTest::mouseClick(cancelButton(), Qt::LeftButton);
        } else {
            ASSERT_EQ(results.size(), 1u);
            ASSERT_NE(results.front().asFailed(), nullptr);
            EXPECT_EQ(results.front().asFailed()->message, QStringLiteral("Invalid signing request."));
        }
    }
}

// ---- The requester's name ------------------------------------------------------------------

struct NameCase {
    const char* name;
    QString requester;
    // When true, the title must equal the name plus the sentence, with no tool tip.
    bool whole;  // shown without a cut
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class RequesterName : public ScreenFit, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RequesterName, WrapsWithItsSentenceAndIsCutOnlyPastThreeLines) {
    const NameCase& c = GetParam();
    setUp();
    requesters.requesters.insert(requesterPid, {c.requester, QIcon(), QString()});
    present();
    const auto* title = find<certificatewindowstyle::WrappingLabel>("titleLabel");
    ASSERT_NE(title, nullptr);
    const QString sentence = QStringLiteral(" wants to sign with your certificate");
    EXPECT_TRUE(title->text().endsWith(sentence)) << "the sentence around the name was cut";
    EXPECT_LE(title->lineCount(title->contentsRect().width()), 3);
    if (c.whole) {
        EXPECT_EQ(title->text(), c.requester + sentence);
        EXPECT_TRUE(title->toolTip().isEmpty());
    } else {
        // Removes the fixed sentence, leaving the shown part of the name with its ellipsis.
        const QString shown = title->text().chopped(sentence.size());
        ASSERT_TRUE(shown.endsWith(u'…'));
        EXPECT_TRUE(c.requester.startsWith(shown.chopped(1).trimmed()));
        // More than 40 characters of name must survive, so the cut is no shorter than three lines
        // require.
        EXPECT_GT(shown.size(), 40) << "the name was cut more than three lines need";
        const QString tip = shownToolTip(title->toolTip());
        if (c.requester.size() <= certificatewindowstyle::longestName) {
            EXPECT_EQ(tip, c.requester);
        } else {
            // Over-long, it is shortened in the middle there too.
            EXPECT_LE(tip.size(), certificatewindowstyle::longestName);
            const QStringList sides = tip.split(u'…');
            ASSERT_EQ(sides.size(), 2) << tip.toStdString();
            EXPECT_GT(sides[0].size(), 100);
            EXPECT_GT(sides[1].size(), 100);
            EXPECT_TRUE(c.requester.startsWith(sides[0]));
            EXPECT_TRUE(c.requester.trimmed().endsWith(sides[1]));
        }
    }
}

// The first three names must fit whole within three lines; the rest must be cut. Which tool-tip
// branch a cut name takes depends on its length against longestName.
INSTANTIATE_TEST_SUITE_P(
    Names, RequesterName,
    ::testing::Values(
        NameCase{"Short", QStringLiteral("Text Editor"), true},
        NameCase{"LongerThanALine", QStringLiteral("Aplicația de gestiune a documentelor contabile și a contractelor"), true},
        NameCase{"WithoutBlanksLongerThanALine", QStringLiteral("org.example.DocumentManagementSuite.SigningHelperService"),
                 true},
        NameCase{"LongerThanThreeLines", longName.left(certificatewindowstyle::longestName), false},
        NameCase{"OverLong", longName, false},
        NameCase{"WithoutBlanksLongerThanThreeLines", longUnbrokenName, false},
        NameCase{"MarkupLongerThanThreeLines", QStringLiteral("<b>Evil</b> <img src='x'> & ").repeated(20), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenFit, TheCodeStepNamesTheRequesterInFull) {
    setUp();
    const QString name = QStringLiteral(
        "Aplicația de gestiune a documentelor contabile, a contractelor de achiziții și a rapoartelor anuale ale firmei");
    requesters.requesters.insert(requesterPid, {name, QIcon(), QString()});
    presentLoaded();
    typePin(QStringLiteral("1234"));
    signAndSettle();
    ASSERT_TRUE(controller->isOTPStep());
    // The name is about 110 characters and must appear in the code-step subtitle uncut, followed
    // by " · ".
    EXPECT_TRUE(find<QLabel>("subtitleLabel")->text().startsWith(QStringLiteral("Requested by ") + name + QStringLiteral(" · ")));
}

// ---- The panel's alerts --------------------------------------------------------------------

TEST_F(ScreenFit, TheAlertsHaveThePanelsWidthIconAndNaturalButtons) {
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    present();
    const int panelWidth = controller->window()->width();
    // The abandonment alert stays open while a second presentation opens the change sheet, so both
    // can be checked together.
    controller->abandonRequest();
    auto* abandoned = static_cast<QDialog*>(controller->abandonedAlert());
    ASSERT_NE(abandoned, nullptr);
    present();
    QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
    auto* sheet = static_cast<QDialog*>(controller->changeCertificateSheet());
    ASSERT_NE(sheet, nullptr);
    for (QDialog* alert : {sheet, abandoned}) {
        SCOPED_TRACE(alert->objectName().toStdString());
        EXPECT_EQ(alert->width(), panelWidth);
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("Korvalith — Authorization"));
        const auto* icon = alert->findChild<QLabel*>(QStringLiteral("iconLabel"));
        ASSERT_NE(icon, nullptr);
        EXPECT_FALSE(icon->pixmap().isNull());
        EXPECT_EQ(icon->size(), QSize(44, 44));
        for (QPushButton* button : alert->findChildren<QPushButton*>()) {
            SCOPED_TRACE(button->text().toStdString());
            // No button may be wider than its size hint, that is, stretched across the alert.
            EXPECT_LE(button->width(), button->sizeHint().width()) << "the button is stretched";
        }
    }
    abandoned->close();
}

TEST_F(ScreenFit, AnAlertNamingALongRequesterStaysOnTheScreenWithTheNameShortenedInTheMiddle) {
    setUp();
    requesters.requesters.insert(requesterPid, {longName.repeated(4), QIcon(), QString()});
    present();
    controller->abandonRequest();
    auto* alert = static_cast<QDialog*>(controller->abandonedAlert());
    ASSERT_NE(alert, nullptr);
    // Hidden, moved to the short screen and shown again, so it is placed on that screen.
    alert->hide();
    onShortScreen(alert);
    alert->show();
    const auto* informative = alert->findChild<QLabel*>(QStringLiteral("informativeLabel"));
    ASSERT_NE(informative, nullptr);
    // longName repeated four times is 4440 characters; the text must keep the first and last 100
    // around one ellipsis and stay under 2 × longestName.
    const QString name = longName.repeated(4).trimmed();
    const QString text = informative->text();
    EXPECT_TRUE(text.contains(name.left(100))) << text.toStdString();
    EXPECT_TRUE(text.contains(name.right(100))) << text.toStdString();
    EXPECT_LT(text.indexOf(name.left(100)), text.indexOf(u'…'));
    EXPECT_LT(text.indexOf(u'…'), text.lastIndexOf(name.right(100)));
    EXPECT_LT(text.size(), 2 * certificatewindowstyle::longestName);
    QList<const QWidget*> buttons;
    for (const QPushButton* button : alert->findChildren<QPushButton*>()) buttons << button;
    ASSERT_FALSE(buttons.isEmpty());
    expectOnScreen(alert, buttons);
    alert->close();
}

// ---- The window manager's buttons ----------------------------------------------------------

TEST_F(ScreenFit, ThePanelAndItsAlertsAskForOnlyACloseButton) {
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    present();
    QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
    QWidget* sheet = controller->changeCertificateSheet();
    ASSERT_NE(sheet, nullptr);
    // The sheet's and the panel's flags are read before the sheet is rejected and the presentation
    // is abandoned.
    const auto flagsOf = [](const QWidget* window) { return window->windowFlags(); };
    const Qt::WindowFlags sheetFlags = flagsOf(sheet);
    const Qt::WindowFlags panelFlags = flagsOf(controller->window());
    static_cast<QDialog*>(sheet)->reject();
    controller->abandonRequest();
    ASSERT_NE(controller->abandonedAlert(), nullptr);
    for (const Qt::WindowFlags flags : {panelFlags, sheetFlags, flagsOf(controller->abandonedAlert())}) {
        // CustomizeWindowHint makes the window manager show only the buttons that were asked for:
        // a close button, and no minimise or maximise.
        EXPECT_TRUE(flags & Qt::CustomizeWindowHint) << "the window manager picks the buttons";
        EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    }
    controller->abandonedAlert()->close();
}

// ---- Looks -----------------------------------------------------------------------------------

TEST_F(ScreenFit, TheBusyIndicatorIsTheSpinnerOfTheOtherWindows) {
    setUp();
    presentLoaded();
    typePin(QStringLiteral("1234"));
    // Holds the challenge answers until they are released, so the panel can be seen busy.
    service.holdAnswers(Service::challengePath);
    clickSign();
    ASSERT_TRUE(controller->isBusy());
    QWidget* spinner = find("spinner");
    EXPECT_NE(dynamic_cast<certificatewindowstyle::Spinner*>(spinner), nullptr);
    EXPECT_TRUE(spinner->isVisible());

    // The code goes out: the panel waits for it no more.
    ASSERT_TRUE(testsupport::spinUntil([&] { return service.releaseHeldAnswers() > 0; })) << "no answer was held";
    ASSERT_TRUE(testsupport::spinUntil([&] { return !controller->isBusy(); }));
    EXPECT_TRUE(controller->isOTPStep());
    EXPECT_FALSE(spinner->isVisible());
    controller->window()->close();
}

}  // namespace
