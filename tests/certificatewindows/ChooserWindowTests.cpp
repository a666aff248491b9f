// The certificate chooser's window: what it shows in each state and how it
// ends, driven like a user would with the pointer and the keyboard.
#include "agent/windows/BoundedText.h"
#include "agent/windows/CredentialCardView.h"
#include "agent/windows/RestCertificateSelectionWindowController.h"
#include "agent/windows/SkeletonCardView.h"
#include "tests/certificatewindows/CertificateWindowsSupport.h"
#include "tests/fakes/ManualClock.h"
#include "tests/support/OnScreen.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace certificatewindowstest;
using Chosen = std::optional<rest::CredentialInfo>;

namespace {

// The fixture sets English text and the accessory activation policy, so tests can see the chooser
// switch to regular while open and back again when it ends.
class ChooserWindow : public ::testing::Test {
protected:
    void SetUp() override {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        platform::setActivationPolicy(platform::ActivationPolicy::accessory);
    }
    void TearDown() override { Localizer::shared().setLanguageOverride(std::nullopt); }

    // The recorder appends every completion so tests can count them; a nullopt entry means the
    // chooser ended without a choice.
    RestCertificateSelectionWindowController::Completion recorder() {
        return [this](Chosen chosen) { completions.push_back(std::move(chosen)); };
    }
    QPushButton* chooseButton() const { return chooser.win()->findChild<QPushButton*>(QStringLiteral("chooseButton")); }
    QString text(const char* name) const { return chooser.win()->findChild<QLabel*>(QString::fromLatin1(name))->text(); }

    // The expiries are 300, 200 and 100 days, so the latest-first order keeps a, b, c at indices
    // 0, 1, 2.
    const QList<rest::CredentialInfo> three{credential({"a", "Ana A", testNow().addDays(300)}),
                                            credential({"b", "Ana B", testNow().addDays(200)}),
                                            credential({"c", "Ana C", testNow().addDays(100)})};
    // clock is declared before chooser, so it is already constructed when chooser is initialized
    // with it.
    ManualClock clock{testNow()};
    RestCertificateSelectionWindowController chooser{clock};
    std::vector<Chosen> completions;
};

TEST_F(ChooserWindow, TheInstalledCredentialIsPreselectedAndCannotBeChosenAgain) {
    // The second argument is the installed credential's id, which is preselected and marked in
    // use.
    chooser.choose(three, QStringLiteral("b"), recorder());
    ASSERT_TRUE(chooser.isOpen());
    // While the chooser is open, the application switches to the regular activation policy.
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::regular);
    EXPECT_EQ(chooser.selectedIndex(), 1);
    ASSERT_EQ(chooser.cards().size(), 3);
    EXPECT_TRUE(chooser.cards()[1]->isSelected());
    ASSERT_TRUE(chooser.cards()[1]->badgeLabel());
    EXPECT_EQ(chooser.cards()[1]->badgeLabel()->text(), QStringLiteral("In use"));
    EXPECT_EQ(chooseButton()->text(), QStringLiteral("Already in use"));
    EXPECT_FALSE(chooseButton()->isEnabled());
    EXPECT_EQ(chooser.win()->windowTitle(), QStringLiteral("Switch certificate"));

    // Double-clicking the in-use card and pressing Return are both refused: the window stays open
    // and nothing completes.
    QTest::mouseDClick(chooser.cards()[1], Qt::LeftButton, {}, QPoint(5, 5));
    QTest::keyClick(chooser.win(), Qt::Key_Return);
    EXPECT_TRUE(chooser.isOpen());
    EXPECT_TRUE(completions.empty());

    // A double-click on another card completes immediately with that credential, hides the window
    // and restores the accessory policy.
    QTest::mouseDClick(chooser.cards()[2], Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(completions.size(), 1);
    ASSERT_TRUE(completions[0]);
    EXPECT_EQ(completions[0]->credentialID, QStringLiteral("c"));
    EXPECT_FALSE(chooser.win()->isVisible());
    EXPECT_EQ(platform::activationPolicy(), platform::ActivationPolicy::accessory);
}

TEST_F(ChooserWindow, ACertificateValidAYearFromItsIssueReadsAsAYear) {
    // Opened half a minute after the certificate was issued, valid 365 days.
    const QDateTime issued(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);
    // The manual clock moves from the test time to 30 seconds after issue. An expiry 365 days
    // after issue is then 365 days minus 30 seconds away, and it must still read as one year.
    clock.advance(std::chrono::milliseconds(clock.now().msecsTo(issued.addSecs(30))));
    const QList<rest::CredentialInfo> one{credential({"a", "Ana A", issued.addDays(365)})};
    for (const auto& [language, expiry] : {std::pair{AppLanguage::english, QStringLiteral("17 Dec 2027 · in 1 year")},
                                           std::pair{AppLanguage::romanian, QStringLiteral("17 dec. 2027 · peste 1 an")}}) {
        Localizer::shared().setLanguageOverride(language);
        // The chooser is reopened for each language and dismissed at the end of every pass, so
        // each choose starts from a closed chooser.
        chooser.choose(one, std::nullopt, recorder());
        ASSERT_EQ(chooser.cards().size(), 1);
        const auto* value = chooser.cards()[0]->findChild<certificatewindowstyle::ElidingLabel*>(QStringLiteral("rowValue"));
        ASSERT_NE(value, nullptr);
        // fullText is compared rather than the shown text, which the eliding label may shorten.
        EXPECT_EQ(value->fullText(), expiry);
        chooser.dismiss();
    }
}

TEST_F(ChooserWindow, ReturnChoosesTheSelectionAndEveryWayOutCompletesOnce) {
    chooser.choose(three, std::nullopt, recorder());
    // A single click only moves the selection and clears it from the other cards.
    QTest::mouseClick(chooser.cards()[2], Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(chooser.selectedIndex(), 2);
    EXPECT_FALSE(chooser.cards()[0]->isSelected());
    // Return completes with the selected "c". The later complete and dismiss calls add nothing, so
    // exactly one completion is recorded.
    QTest::keyClick(chooser.win(), Qt::Key_Return);
    chooser.complete(std::nullopt);
    chooser.dismiss();
    ASSERT_EQ(completions.size(), 1);
    EXPECT_EQ(completions[0]->credentialID, QStringLiteral("c"));

    // Escape, closing the window and Cancel each complete exactly once with no credential and hide
    // the window.
    for (const auto& leave : std::vector<std::function<void()>>{
             [&] { QTest::keyClick(chooser.win(), Qt::Key_Escape); },
             [&] { chooser.win()->close(); },
             [&] { chooser.win()->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click(); }}) {
        completions.clear();
        chooser.choose(three, std::nullopt, recorder());
        leave();
        ASSERT_EQ(completions.size(), 1);
        EXPECT_FALSE(completions[0]);
        EXPECT_FALSE(chooser.win()->isVisible());
    }
}

TEST_F(ChooserWindow, LoadingPulsesTwoPlaceholdersAndTurnsIntoTheListInPlace) {
    chooser.showLoading(QStringLiteral("a"));
    EXPECT_TRUE(chooser.isLoading());
    EXPECT_FALSE(chooser.isOpen());
    // Loading shows two placeholder cards whose pulse animation runs and loops forever (loop count
    // -1).
    const auto skeletons = chooser.win()->findChildren<SkeletonCardView*>();
    ASSERT_EQ(skeletons.size(), 2);
    EXPECT_EQ(skeletons[0]->animation().state(), QAbstractAnimation::Running);
    EXPECT_EQ(skeletons[0]->animation().propertyName(), QByteArray("pulse"));
    EXPECT_EQ(skeletons[0]->animation().loopCount(), -1);
    EXPECT_EQ(text("subtitleLabel"), QStringLiteral("Loading your cloud certificates…"));
    // During loading, the choose button is disabled but keeps its normal label rather than "in
    // use".
    EXPECT_FALSE(chooseButton()->isEnabled());
    EXPECT_EQ(chooseButton()->text(), QStringLiteral("Use this certificate"));

    // Loading ignores update; only choose replaces the placeholders with the list.
    chooser.update(three);
    EXPECT_TRUE(chooser.credentials().isEmpty()) << "an update while loading is ignored";

    // The window is moved first, so the test can check that choose keeps the position the loading
    // window had.
    chooser.win()->move(123, 77);
    const QPoint placed = chooser.win()->pos();
    chooser.choose(three, QStringLiteral("a"), recorder());
    EXPECT_EQ(chooser.win()->pos(), placed) << "the list replaces the placeholders where they are";
    EXPECT_EQ(chooser.cards().size(), 3);
    EXPECT_EQ(text("subtitleLabel"),
              QStringLiteral("You have 3 cloud certificates. The one you choose signs everything from now on."));
}

TEST_F(ChooserWindow, DismissingTheLoadingStateOnlyEndsLoading) {
    chooser.choose(three, std::nullopt, recorder());
    // With the list showing, dismissLoading leaves the chooser open.
    chooser.dismissLoading();
    EXPECT_TRUE(chooser.isOpen());
    // showLoading drops the pending completion, so the following dismissLoading hides the window
    // without reporting anything.
    chooser.showLoading(std::nullopt);
    chooser.dismissLoading();
    EXPECT_FALSE(chooser.win()->isVisible());
    EXPECT_TRUE(completions.empty()) << "showLoading dropped the completion";
}

TEST_F(ChooserWindow, AFreshListKeepsTheSelectionAndEndsRefreshing) {
    chooser.choose(three, std::nullopt, recorder());
    QTest::mouseClick(chooser.cards()[1], Qt::LeftButton, {}, QPoint(5, 5));
    // Refreshing changes only the hint, to "Checking for changes…".
    chooser.setRefreshing(true);
    const auto* hint = chooser.win()->findChild<QLabel*>(QStringLiteral("hintLabel"));
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->text(), QStringLiteral("Checking for changes…"));
    // In the fresh list "new" has the latest expiry and takes index 0, and b moves from index 1 to
    // index 2.
    const QList<rest::CredentialInfo> fresh{credential({"new", "Newest", testNow().addDays(900)}), three[1], three[0]};
    chooser.update(fresh);
    // An update ends refreshing and restores the double-click hint.
    EXPECT_FALSE(chooser.isRefreshing());
    EXPECT_EQ(hint->text(), QStringLiteral("Double-click a certificate to use it"));
    // The selection follows credential b to its new index, and that card is drawn selected.
    EXPECT_EQ(chooser.credentials()[chooser.selectedIndex()].credentialID, QStringLiteral("b"));
    EXPECT_TRUE(chooser.cards()[chooser.selectedIndex()]->isSelected());

    chooser.dismiss();
    // After dismiss, update is ignored, and the last list, headed by "new", is kept.
    chooser.update(three);
    EXPECT_EQ(chooser.credentials().size(), 3) << "an update after the chooser ended is ignored";
    EXPECT_EQ(chooser.credentials()[0].credentialID, QStringLiteral("new"));
}

TEST_F(ChooserWindow, HoverFollowsThePointerFromCardToCard) {
    chooser.choose(three, std::nullopt, recorder());
    CredentialCardView* first = chooser.cards()[0];
    CredentialCardView* second = chooser.cards()[1];
    // onHover takes the card's index and whether the pointer entered or left.
    first->onHover(0, true);
    EXPECT_TRUE(first->isHovered());
    second->onHover(1, true);
    // The first card's leave arriving late must not clear the hover the second card has already
    // taken.
    first->onHover(0, false);  // the leave of the first arrives after the enter of the second
    EXPECT_FALSE(first->isHovered());
    EXPECT_TRUE(second->isHovered());
    EXPECT_EQ(chooser.hoveredIndex(), 1);
    second->onHover(1, false);
    // After the last leave, nothing is hovered and the index is empty.
    EXPECT_FALSE(chooser.hoveredIndex());
}

// Every label uses plain text, so markup in a certificate name shows literally instead of being
// rendered or turning into a link.
TEST_F(ChooserWindow, CertificateTextIsPlainText) {
    chooser.choose({credential({"x", "<b>Bold</b> <a href='x'>y</a>"}), credential({"y", "Other"})}, std::nullopt,
                   recorder());
    for (QLabel* label : chooser.win()->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

// Beside the buttons the hint wraps to a second line before it is cut.
TEST_F(ChooserWindow, TheHintWrapsBesideTheButtonsInsteadOfBeingCut) {
    // Each language is checked because translated hints differ in length.
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(rawValue(language).toStdString());
        Localizer::shared().setLanguageOverride(language);
        chooser.choose(three, std::nullopt, recorder());
        // As narrow as the window goes.
        chooser.win()->resize(chooser.win()->minimumWidth(), chooser.win()->height());
        // Activating the layout applies the new width before the hint is measured.
        chooser.win()->layout()->activate();
        const auto* hint = chooser.win()->findChild<QLabel*>(QStringLiteral("hintLabel"));
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(hint->text(), L(QStringLiteral("select.hint.doubleClick")));
        // The hint must be a WrappingLabel so it can take a second line instead of being cut.
        const auto* wrapping = dynamic_cast<const certificatewindowstyle::WrappingLabel*>(hint);
        ASSERT_NE(wrapping, nullptr) << "a hint that cannot wrap";
        EXPECT_LE(wrapping->lineCount(hint->contentsRect().width()), 2);
        // A height below heightForWidth would mean the wrapped second line is clipped.
        EXPECT_GE(hint->height(), hint->heightForWidth(hint->width())) << "the hint is clipped";
        chooser.dismiss();
    }
}

// On a short screen, the opened window and its choose button must lie within the screen.
TEST_F(ChooserWindow, OnAShortScreenTheWindowStaysOnIt) {
    ASSERT_NE(testsupport::shortScreen(), nullptr);
    chooser.win()->setScreen(testsupport::shortScreen());
    chooser.choose(three, std::nullopt, recorder());
    testsupport::expectOnScreen(chooser.win(), {chooseButton()}, testsupport::shortScreen());
}

}  // namespace
