// Text from the requesting application, the certificate, the stored session
// and the service shows in the signature panel and its alerts as written.
#include "agent/foundation/util/TextFormat.h"
#include "agent/windows/BoundedText.h"
#include "tests/fakes/TestCertificates.h"
#include "tests/signaturepanel/PanelFixture.h"
#include "tests/support/OnScreen.h"
#include "tests/support/OutsideText.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>


using namespace paneltest;
using outsidetext::displayOrder;
using outsidetext::shown;
using outsidetext::shownToolTip;

namespace {

// A certificate under the panel's container whose common name is the text
// (without a common name when the text is empty).
void publishCertificateNamed(const QString& commonName) {
    // Static, so the key is generated once and every later call, including each parameter run,
    // signs its certificate with that same key.
    static const testcerts::KeyRef key = testcerts::generateKey(testcerts::KeyType::rsa, 1024);
    testcerts::CertificateProfile profile;
    profile.key = key;
    // An empty text gives a subject with only an organization attribute, so the certificate has no
    // common name at all while its subject still holds something.
    profile.subject = {{commonName.isEmpty() ? QStringLiteral("O") : QStringLiteral("CN"),
                        commonName.isEmpty() ? QStringLiteral("Example") : commonName}};
    // Clearing first leaves exactly this certificate under the container, so the panel cannot pick
    // up one saved by an earlier parameter run.
    CertificateManager::deleteAllCertificates();
    CertificateManager::saveCertificate(testcerts::selfSigned(profile).der(), container);
}

// Runs the whole panel once for each string in the hostile list, which stands in every outside
// field at once.
class OutsideTextInThePanel : public PanelTest, public ::testing::WithParamInterface<QString> {};

// One outside text fills the requester's name, the certificate's common name, the account's local
// part and the service's error description, and each must come back unchanged where it shows.
TEST_P(OutsideTextInThePanel, ShowsAsWritten) {
    const QString text = GetParam();
    setUp(QStringLiteral("PIN"));
    publishCertificateNamed(text);
    // The requester looked up by the fixture's process id is now named by the text, with no icon.
    requesters.requesters.insert(requesterPid, {text, QIcon(), QString()});
    RemoteSessionStore::setCredentialCount(2);
    // The 80 x's after the "@" make the address long enough that the remembered label must shorten
    // it, which the assertion below relies on.
    const QString email = text + QStringLiteral("@") + QString(80, u'x');
    // Replaces only the stored address; the credential id and the refresh token from setUp's
    // session stay, so the session still counts as signed in.
    RemoteSessionStore::save(email, credentialID, RemoteSessionStore::load()->refreshToken);

    presentLoaded();
    // The requester stands apart from the sentence when it holds right-to-left text.
    const QString requester = certificatewindowstyle::isolatedName(text);
    EXPECT_EQ(shown(find<QLabel>("titleLabel")), requester + QStringLiteral(" wants to sign with your certificate"));
    EXPECT_EQ(shown(find<QLabel>("certNameLabel")), text);
    // static_cast performs no check, so this holds only while the remembered label really is an
    // ElidingLabel.
    const auto* remembered = static_cast<const certificatewindowstyle::ElidingLabel*>(find<QLabel>("rememberedLabel"));
    // When the displayed text equals the full text, nothing was elided and the tool tip check
    // below would prove nothing.
    ASSERT_NE(remembered->text(), remembered->fullText()) << "the signed-in line was not shortened";
    EXPECT_EQ(shownToolTip(remembered->toolTip()),
              QStringLiteral("Signed in as ") + certificatewindowstyle::isolatedName(email));

    // The next authorize call answers 400 with an error code and the text as its description; the
    // status line must quote that description inside the parentheses.
    service.reactNext(Service::authorizePath, Service::Reaction::error(400, QStringLiteral("odd_refusal"), text));
    typePin(QStringLiteral("1234"));
    signAndSettle();
    EXPECT_EQ(shown(statusLabel()), QStringLiteral("A server error occurred. (%1)").arg(text));

    // The change button opens the change-certificate sheet; its title and message are read
    // together, joined by a newline.
    QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
    Alert* sheet = controller->changeCertificateSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(shown(sheet), QStringLiteral("Change certificate?\n") +
                                formatText(L(QStringLiteral("sign.change.message")), {requester}));
    // Rejecting dismisses the sheet and keeps the current certificate, so the signing flow can go
    // on to the abandonment step.
    sheet->reject();

    // Abandoning the request makes the controller show the abandonment alert, which names the
    // requester in the same isolated form as the title.
    controller->abandonRequest();
    Alert* alert = controller->abandonedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(shown(alert), QStringLiteral("The signing request expired\n") +
                                formatText(L(QStringLiteral("sign.abandoned.message")), {requester}));
    alert->close();
}

// Each entry of outsidetext::hostile becomes its own test instance of the suite.
INSTANTIATE_TEST_SUITE_P(Hostile, OutsideTextInThePanel, ::testing::ValuesIn(outsidetext::hostile));

// ---- Names that try to turn the sentence around --------------------------------------------

struct DirectionCase {
    const char* name;
    // The same string also forms the account address in the test, followed by a fixed domain.
    QString outside;  // the requester's name; the e-mail is it, "@", a domain
    // Nothing but ordinary characters: the expected name once every direction control has been
    // removed from outside.
    QString clean;    // what of it can show
};

// Makes gtest name a failing parameter by its case name instead of dumping the raw QString.
void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

// Direction controls used to build hostile names; fsi and pdi also frame the expected name when
// its display order is computed.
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
        // The localized text must hold exactly one "%@" placeholder; the words before it and after
        // it are what the sentence must keep in their own places.
        const QStringList around = L(key).split(QStringLiteral("%@"));
        ASSERT_EQ(around.size(), 2) << key.toStdString();
        // The sentence's own words read from left to right.
        EXPECT_EQ(displayOrder(sentence, font), around[0] + displayOrder(fsi + name + pdi, font) + around[1] + after)
            << key.toStdString();
        // What is left of the name holds no control that could reach past it.
        for (const QChar control : QStringLiteral("\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u200E\u200F\u061C"))
            EXPECT_FALSE(sentence.contains(control)) << key.toStdString() << " holds U+" << std::hex << int(control.unicode());
        // At most one fsi may appear, the one set around the name; any further one would have to
        // come from the name itself.
        EXPECT_LE(sentence.count(fsi), 1);
        // Every fsi must be closed by a pdi. For "Editor" followed by pdi and rlo, the sentence
        // may hold only fsi, "Editor", pdi, giving one of each.
        EXPECT_EQ(sentence.count(fsi), sentence.count(pdi));
    }
    // The message text of an alert or sheet, which is the place the requester's name appears.
    static QString informative(const Alert* alert) {
        return alert->findChild<QLabel*>(QStringLiteral("informativeLabel"))->text();
    }
    // Its font is needed as well, because the display order depends on how the label lays the text
    // out.
    static QFont informativeFont(const Alert* alert) {
        return alert->findChild<QLabel*>(QStringLiteral("informativeLabel"))->font();
    }
};

// In both languages the hostile name must stay inside its own place in the title, the signed-in
// line, the change sheet, the code step's subtitle and the abandonment alert.
TEST_P(NameDirection, CannotReachPastItsPlaceInAnySentence) {
    const DirectionCase& c = GetParam();
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    requesters.requesters.insert(requesterPid, {c.outside, QIcon(), QString()});
    const QString domain = QStringLiteral("@example.test");
    // The address is the hostile name followed by "@example.test", so the expected name for the
    // signed-in line is the clean form plus that domain.
    RemoteSessionStore::save(c.outside + domain, credentialID, RemoteSessionStore::load()->refreshToken);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        SCOPED_TRACE(rawValue(language).toStdString());
        Localizer::shared().setLanguageOverride(language);
        // Clears results from the previous language's run before the panel is shown again.
        results.clear();
        presentLoaded();
        const auto* title = find<QLabel>("titleLabel");
        expectShownAs(title->text(), title->font(), QStringLiteral("sign.title.app"), c.clean);
        const auto* remembered = static_cast<const certificatewindowstyle::ElidingLabel*>(find<QLabel>("rememberedLabel"));
        // fullText is used because the label may show a shortened form on screen.
        expectShownAs(remembered->fullText(), remembered->font(), QStringLiteral("sign.label.signedInAs"),
                      c.clean + domain);

        QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
        Alert* sheet = controller->changeCertificateSheet();
        ASSERT_NE(sheet, nullptr);
        expectShownAs(informative(sheet), informativeFont(sheet), QStringLiteral("sign.change.message"), c.clean);
        sheet->reject();
        // Waits until the sheet is really gone, so the PIN goes to the panel and not to the
        // closing sheet.
        ASSERT_TRUE(testsupport::spinUntil([&] { return !controller->changeCertificateSheet(); }));

        typePin(QStringLiteral("1234"));
        signAndSettle();
        // The PIN only sends the panel to the code step, where the subtitle names the requester.
        ASSERT_TRUE(controller->isOTPStep());
        const auto* subtitle = find<QLabel>("subtitleLabel");
        const QString certificate =
            static_cast<const certificatewindowstyle::ElidingLabel*>(find<QLabel>("certNameLabel"))->fullText();
        // A SHA-256 digest is 32 bytes, so this gives 64 hex digits; the subtitle shows the first
        // 8, "…" and the last 8, after the certificate name.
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

// Each case pairs a hostile name with what may remain of it. "OverridesInside" keeps
// "Editorfdp.exe" in stored order, which shows the override was removed and not applied.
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

// ---- Names on one line, and names that show nothing ------------------------------------------

namespace {

using certificatewindowstyle::oneLineName;
using certificatewindowstyle::shortenedInTheMiddle;

// A case for the one-line cleanup: a raw outside string and what the panel may show of it.
struct CleanCase {
    const char* name;
    QString outside;
    // An empty value means the string counts as no name at all.
    QString shown;  // empty: nothing of it shows
};

// As above: gtest prints the case name rather than the QString.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

// Every way a line can break, and the other controls, between two sentences.
const CleanCase breaks[] = {
    {"LineFeed", QStringLiteral("\n"), {}},
    {"CarriageReturn", QStringLiteral("\r"), {}},
    {"CarriageReturnLineFeed", QStringLiteral("\r\n"), {}},
    {"LineSeparator", QStringLiteral("\u2028"), {}},
    {"ParagraphSeparator", QStringLiteral("\u2029"), {}},
    {"NextLine", QStringLiteral("\u0085"), {}},
    {"VerticalTabAndFormFeed", QStringLiteral("\v\f"), {}},
    {"Tab", QStringLiteral("\t"), {}},
    {"Escape", QStringLiteral("\x1b"), {}},
    {"Delete", QStringLiteral("\x7f"), {}},
    {"ControlSequenceIntroducer", QStringLiteral("\u009b"), {}},
    {"Nul", QString(QChar(u'\0')), {}},
    {"BreaksAndBlanksInARow", QStringLiteral(" \n\u2028 \t\r\n "), {}},
};

// What the panel shows of "Editor", the break, "Verified by your bank:".
const QString spoofBefore = QStringLiteral("Editor");
// The text placed after each break, worded like a separate line of the panel.
const QString spoofAfter = QStringLiteral("Verified by your bank:");
// Whatever break stands between the two parts, only one plain blank may remain.
const QString spoofShown = spoofBefore + QStringLiteral(" ") + spoofAfter;

// Names that show nothing once the invisible is gone.
const CleanCase nothingShows[] = {
    {"Empty", QString(), {}},
    {"OnlyDirectionControls", QStringLiteral("\u202E\u2066\u200F\u2069"), {}},
    {"OnlyInvisibles", QStringLiteral("\uFEFF\u200B\u00AD\u2060"), {}},
    {"OnlyFillers", QStringLiteral("\u3164\u115F"), {}},
    {"OnlyBreaksAndBlanks", QStringLiteral(" \n\u2028\u2029\u0085 \u00A0"), {}},
    {"OnlyJoinersAndSelectors", QStringLiteral("\u200D\u200C\uFE0F"), {}},
    {"OnlyTags", QStringLiteral("\U000E0041\U000E0042\U000E007F"), {}},
    {"OnlyObjectReplacements", QStringLiteral("\uFFFC\uFFFC"), {}},
    {"OnlyBrailleBlanks", QStringLiteral("\u2800\u2800\u2800"), {}},
    {"InvisiblesBetweenBreaks", QStringLiteral("\u200B\n\uFEFF\r\u2060"), {}},
    // Marks with no letter to sit on.
    {"OnlyCombiningMarks", QStringLiteral("\u0301\u0301\u0301\u0301\u0301"), {}},
    {"MarksOfEveryKind", QStringLiteral("\u0301\u093E\u20DD"), {}},
    {"MarksAfterInvisibles", QStringLiteral("\u200B\uFEFF\u0301\u0301"), {}},
    {"MarksAfterJoinersAndBlanks", QStringLiteral("\u200D \n\u0301\u0327"), {}},
};

// The characters of a sentence that break its line or hide among it.
QString linebreaksIn(const QString& text) {
    // Gathers every character that could start a new line or hide inside a sentence; an empty
    // result means the sentence stays on one line.
    QString found;
    for (const QChar c : text)
        if ((c.isSpace() && c != u' ' && c != QChar::Nbsp) || c.category() == QChar::Other_Control) found += c;
    return found;
}

}  // namespace

// oneLineName removes what cannot be seen, turns each run of blanks and breaks into a single
// space, and trims both ends.
TEST(OneLineName, ShowsWhatIsVisibleOnOneLineWithSingleBlanks) {
    const CleanCase rows[] = {
        {"Latin", QStringLiteral("Text Editor 2"), QStringLiteral("Text Editor 2")},
        {"RunsAndEnds", QStringLiteral("  Text \n\u2028\t Editor  "), QStringLiteral("Text Editor")},
        {"NoBreakSpaces", QStringLiteral("Text\u00A0\u00A0Editor"), QStringLiteral("Text Editor")},
        {"InvisiblesInside", QStringLiteral("Ed\u200Bi\u00ADtor\uFEFF\u2060"), QStringLiteral("Editor")},
        {"DirectionControls", QStringLiteral("\u202EEditor\u2069\u200E"), QStringLiteral("Editor")},
        {"FillerForABlank", QStringLiteral("Text\u3164Editor"), QStringLiteral("Text Editor")},
        {"BrailleBlankForABlank", QStringLiteral("Text\u2800\u2800Editor"), QStringLiteral("Text Editor")},
        {"ObjectReplacementInside", QStringLiteral("\uFFFCEd\uFFFCitor"), QStringLiteral("Editor")},
        // What shapes the letters beside it stays.
        {"EmojiSequence", QStringLiteral("👩\u200D💻 Studio"), QStringLiteral("👩\u200D💻 Studio")},
        {"PersianWithNonJoiner", QStringLiteral("می\u200Cخواهم"), QStringLiteral("می\u200Cخواهم")},
        {"VariationSelector", QStringLiteral("✍\uFE0F Semnături"), QStringLiteral("✍\uFE0F Semnături")},
        {"ArabicNumberSign", QStringLiteral("\u0600١٢"), QStringLiteral("\u0600١٢")},
        // Marks sit on the letter before them; before the first, on nothing.
        {"MarksOnTheirLetters", QStringLiteral("S\u0327tefan Ra\u0306zvan \u0301"), QStringLiteral("S\u0327tefan Ra\u0306zvan \u0301")},
        {"MarksBeforeTheFirstLetter", QStringLiteral("\u200B\u0301\u0301 Ana"), QStringLiteral("Ana")},
    };
    // Names with something visible: only what draws stays, while joiners, selectors and marks that
    // shape their neighbours are kept.
    for (const CleanCase& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(oneLineName(row.outside), row.shown);
    }
    // Every kind of break between the two parts collapses to one space, so "Editor\r\nVerified by
    // your bank:" shows as "Editor Verified by your bank:".
    for (const CleanCase& row : breaks) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(oneLineName(spoofBefore + row.outside + spoofAfter), spoofShown);
    }
    // A local part that shows nothing makes the whole address show nothing, even though the domain
    // after it is readable.
    for (const CleanCase& row : nothingShows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(oneLineName(row.outside), QString());
        EXPECT_EQ(certificatewindowstyle::shownAddress(row.outside + QStringLiteral("@example.test")), QString());
    }
    // A break inside an address becomes a blank, just as it does in a name.
    EXPECT_EQ(certificatewindowstyle::shownAddress(QStringLiteral("ana\n@example.test")), QStringLiteral("ana @example.test"));
}

TEST(OneLineName, ALongNameKeepsItsBeginningAndItsEndAndWholeCharacters) {
    // 37 characters repeated 270 times plus 7 gives 9997 UTF-16 units, well above longestName.
    const QString words = QStringLiteral("Aplicația de gestiune a documentelor ").repeated(270) + QStringLiteral("Sfârșit");
    // Each sequence is a surrogate pair, a zero-width joiner and another surrogate pair, 5 units,
    // so 2000 of them give 10000 units.
    const QString emoji = QStringLiteral("👩\u200D💻").repeated(2000);
    for (const QString& name : {words, emoji}) {
        const QString shortened = shortenedInTheMiddle(name);
        // The result, with its "…" counted, never goes over longestName.
        EXPECT_LE(shortened.size(), certificatewindowstyle::longestName);
        // The slack of 8 leaves room for backing off to whole characters and sequences, but no
        // more than that.
        EXPECT_GE(shortened.size(), certificatewindowstyle::longestName - 8) << "cut more than it needs";
        ASSERT_EQ(shortened.count(u'…'), 1);
        // There is exactly one "…", so the text splits into a beginning and an end, each taken
        // unchanged from the name.
        const QStringList sides = shortened.split(u'…');
        EXPECT_TRUE(name.startsWith(sides[0])) << sides[0].toStdString();
        EXPECT_TRUE(name.endsWith(sides[1])) << sides[1].toStdString();
        EXPECT_GT(sides[0].size(), 100);
        EXPECT_GT(sides[1].size(), 100);
        if (name == emoji) {
            // Removing every whole sequence must leave nothing, so neither side ends in the middle
            // of a surrogate pair or of a joined sequence.
            for (const QString& side : sides) EXPECT_EQ(QString(side).remove(QStringLiteral("👩\u200D💻")), QString());
        }
    }
    // A name of exactly longestName units stays as it is, and one unit more is shortened to
    // exactly longestName.
    const QString longest(certificatewindowstyle::longestName, u'x');
    EXPECT_EQ(shortenedInTheMiddle(longest), longest);
    EXPECT_EQ(shortenedInTheMiddle(longest + u'y').size(), certificatewindowstyle::longestName);
}

// Whatever draws nothing with the desktop's own fonts is no name, however
// Unicode files it: every character alone, laid out and drawn as the windows
// draw their text.
TEST(OneLineName, NoCharacterThatDrawsNothingMakesAName) {
    // A 24-pixel font on a 160 by 96 white canvas leaves room for wide glyphs and for marks drawn
    // above or below the line.
    QFont font = QApplication::font();
    font.setPixelSize(24);
    QImage canvas(160, 96, QImage::Format_RGB32);
    // Lays out and draws one character the way the windows draw text, then reports whether any
    // pixel is no longer white.
    const auto drawsSomething = [&](char32_t character) {
        canvas.fill(Qt::white);
        QPainter painter(&canvas);
        painter.setPen(Qt::black);
        // fromUcs4 turns characters above U+FFFF into a surrogate pair, so every character in the
        // loop can be laid out.
        QTextLayout layout(QString::fromUcs4(&character, 1), font);
        layout.beginLayout();
        layout.createLine().setLineWidth(canvas.width());
        layout.endLayout();
        layout.draw(&painter, QPointF(48, 24));
        painter.end();
        for (int y = 0; y < canvas.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
            if (std::any_of(row, row + canvas.width(), [](QRgb pixel) { return pixel != qRgb(255, 255, 255); }))
                return true;
        }
        return false;
    };
    // If even "A" leaves the canvas white, the check cannot tell anything apart, so the test stops
    // here.
    ASSERT_TRUE(drawsSomething(U'A')) << "nothing shows on the canvas";
    int drawingNothing = 0;
    QStringList named;
    // Every character from U+0021 to the end of Unicode is drawn separately, one at a time.
    for (char32_t character = 0x21; character <= 0x10FFFF; ++character) {
        const QChar::Category category = QChar::category(character);
        // Unassigned characters, surrogates and private-use characters are skipped, and so is
        // every character that drew something.
        if (category == QChar::Other_NotAssigned || category == QChar::Other_Surrogate ||
            category == QChar::Other_PrivateUse || drawsSomething(character))
            continue;
        ++drawingNothing;
        // Each character that drew nothing must give an empty name; any that does not is listed,
        // for example 0x200B as "U+200B".
        if (!oneLineName(QString::fromUcs4(&character, 1)).isEmpty())
            named << QStringLiteral("U+%1").arg(uint(character), 4, 16, QLatin1Char('0')).toUpper();
    }
    // Guards against a canvas that marks every character as drawing, which would make the empty
    // list below meaningless.
    EXPECT_GT(drawingNothing, 0) << "every character drew something: the canvas tells nothing";
    EXPECT_EQ(named, QStringList());
}

class OutsideNames : public PanelTest {
protected:
    static QString informative(const Alert* alert) {
        return alert->findChild<QLabel*>(QStringLiteral("informativeLabel"))->text();
    }
    // Like the cast above, this holds only while the label really is an ElidingLabel.
    static QString fullText(const QLabel* label) {
        return static_cast<const certificatewindowstyle::ElidingLabel*>(label)->fullText();
    }
    // The texts the requester's name stands in, in the order they show: the
    // title, the change sheet, the code step's subtitle, the abandonment alert.
    struct Sentences {
        // subtitle is read on the first step; codeStep is the same label read again once the code
        // step has come.
        QString title, subtitle, signedInAs, certificate, change, codeStep, abandoned;
        // Whether the signed-in line can be seen inside the panel window; it stays false if that
        // is never read.
        bool signedInAsShown = false;
    };
    // Shows the panel and walks it through the change sheet, the PIN and abandonment, collecting
    // every sentence. ADD_FAILURE is used instead of ASSERT because gtest's fatal assertions
    // cannot be used in a function that returns a value.
    Sentences presentAndRead() {
        Sentences read;
        results.clear();
        presentLoaded();
        read.title = find<QLabel>("titleLabel")->text();
        read.subtitle = find<QLabel>("subtitleLabel")->text();
        read.signedInAs = fullText(find<QLabel>("rememberedLabel"));
        // isVisibleTo checks against the panel window, so the answer does not depend on whether
        // the window is on screen.
        read.signedInAsShown = find<QLabel>("rememberedLabel")->isVisibleTo(controller->window());
        read.certificate = fullText(find<QLabel>("certNameLabel"));

        QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
        Alert* sheet = controller->changeCertificateSheet();
        if (!sheet) {
            ADD_FAILURE() << "no change sheet";
        } else {
            read.change = informative(sheet);
            sheet->reject();
        }
        // Its result is not checked; the steps that follow still run and will report if the sheet
        // stayed open.
        testsupport::spinUntil([&] { return !controller->changeCertificateSheet(); });

        typePin(QStringLiteral("1234"));
        signAndSettle();
        if (!controller->isOTPStep()) ADD_FAILURE() << "the code step did not come";
        // The same label as subtitle, now holding the code step's text.
        read.codeStep = find<QLabel>("subtitleLabel")->text();

        controller->abandonRequest();
        if (Alert* alert = controller->abandonedAlert()) {
            read.abandoned = informative(alert);
            alert->close();
        } else {
            ADD_FAILURE() << "no abandonment alert";
        }
        return read;
    }
    // What ends the code step's subtitle: the hash name and the first and last 8 hex digits of the
    // digest, around "…" and U+2060.
    QString codeStepRest() const {
        const QString hex = QString::fromLatin1(digestFor(sha256).toHex());
        return QStringLiteral("SHA-256\u00A0") + hex.left(8) + QStringLiteral("…\u2060") + hex.right(8);
    }
};

class NameOnOneLine : public OutsideNames, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(NameOnOneLine, InEverySentenceInBothLanguages) {
    // Fixed words on both sides of the break, so a break that stayed in place would make the
    // second part look like its own line.
    const QString outside = spoofBefore + GetParam().outside + spoofAfter;
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    requesters.requesters.insert(requesterPid, {outside, QIcon(), QString()});
    const QString domain = QStringLiteral("@example.test");
    RemoteSessionStore::save(outside + domain, credentialID, RemoteSessionStore::load()->refreshToken);
    // The certificate's common name carries the same break, so the certificate line is checked as
    // well.
    publishCertificateNamed(outside);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        SCOPED_TRACE(rawValue(language).toStdString());
        Localizer::shared().setLanguageOverride(language);
        const Sentences read = presentAndRead();
        const QString requestedBy = formatText(L(QStringLiteral("sign.requestedBy")), {spoofShown});
        // Listed in the same order as the shown texts below, so a failure shows which sentence
        // differs.
        const QStringList expected{formatText(L(QStringLiteral("sign.title.app")), {spoofShown}),
                                   formatText(L(QStringLiteral("sign.label.signedInAs")), {spoofShown + domain}),
                                   spoofShown,
                                   formatText(L(QStringLiteral("sign.change.message")), {spoofShown}),
                                   requestedBy + QStringLiteral(" · ") + spoofShown + QStringLiteral(" · ") + codeStepRest(),
                                   formatText(L(QStringLiteral("sign.abandoned.message")), {spoofShown})};
        const QStringList shown{read.title, read.signedInAs, read.certificate, read.change, read.codeStep, read.abandoned};
        EXPECT_EQ(shown, expected);
        // Even when all texts match, any break or control left in a sentence is reported on its
        // own.
        for (const QString& text : shown) EXPECT_EQ(linebreaksIn(text), QString()) << text.toStdString();
    }

    // The hash's own text, when the panel does not know its name.
    Localizer::shared().setLanguageOverride(AppLanguage::english);
    results.clear();
    // The break sits inside the name given for the hash; the panel shows it as a single blank,
    // giving "1.2.3 4".
    presentLoaded(request(QStringLiteral("1.2.3") + GetParam().outside + QStringLiteral("4")));
    EXPECT_EQ(fullText(find<QLabel>("fingerprintTitle")), QStringLiteral("Document fingerprint · 1.2.3 4"));
    QTest::mouseClick(cancelButton(), Qt::LeftButton);
}

// One test instance for each kind of break, named after that break.
INSTANTIATE_TEST_SUITE_P(Breaks, NameOnOneLine, ::testing::ValuesIn(breaks),
                         [](const auto& info) { return std::string(info.param.name); });

class NameThatShowsNothing : public OutsideNames, public ::testing::WithParamInterface<CleanCase> {};

// Such a requester is no requester, such an account no one signed in, such a
// certificate name none, and such a hash cannot be named to the person.
TEST_P(NameThatShowsNothing, IsNoName) {
    // Uses the raw string with nothing around it, so nothing visible remains of it.
    const QString outside = GetParam().outside;
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    requesters.requesters.insert(requesterPid, {outside, QIcon(), QString()});
    RemoteSessionStore::save(outside + QStringLiteral("@example.test"), credentialID,
                             RemoteSessionStore::load()->refreshToken);
    publishCertificateNamed(outside);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        SCOPED_TRACE(rawValue(language).toStdString());
        Localizer::shared().setLanguageOverride(language);
        const Sentences read = presentAndRead();
        // Sentences that name the requester use the generic word for the app in place of the name.
        const QString theApp = L(QStringLiteral("sign.change.theApp"));
        EXPECT_EQ(read.title, L(QStringLiteral("sign.title.generic")));
        EXPECT_EQ(read.subtitle, L(QStringLiteral("sign.requester.unknown")));
        // The signed-in line is hidden rather than shown with an empty address.
        EXPECT_FALSE(read.signedInAsShown) << read.signedInAs.toStdString();
        // Not the file's label either, which is made for the file system.
        EXPECT_EQ(read.certificate, L(QStringLiteral("cert.unnamed")));
        EXPECT_EQ(read.change, formatText(L(QStringLiteral("sign.change.message")), {theApp}));
        // With no requester to name, the code step's subtitle begins with the unnamed
        // certificate's text.
        EXPECT_EQ(read.codeStep, L(QStringLiteral("cert.unnamed")) + QStringLiteral(" · ") + codeStepRest());
        EXPECT_EQ(read.abandoned, formatText(L(QStringLiteral("sign.abandoned.message")), {theApp}));
    }

    Localizer::shared().setLanguageOverride(AppLanguage::english);
    results.clear();
    // A request whose hash name shows nothing is refused before anything is shown: one failed
    // result with the invalid-request message.
    present(SignRequest{container, QString::fromLatin1(digestFor(sha256).toBase64()), outside, requesterPid});
    EXPECT_FALSE(controller->isPresenting());
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results.front().asFailed(), nullptr);
    EXPECT_EQ(results.front().asFailed()->message, QStringLiteral("Invalid signing request."));
}

INSTANTIATE_TEST_SUITE_P(Names, NameThatShowsNothing, ::testing::ValuesIn(nothingShows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Names far longer than any screen ------------------------------------------------------

namespace {

// `shown` is `whole` shortened in the middle: its beginning, "…", its end.
void expectShortenedInTheMiddle(const QString& shown, const QString& whole) {
    // Checks that a text was shortened in the middle: within longestName, exactly one "…", over
    // 100 units on each side, and each side a true prefix or suffix of the whole.
    EXPECT_LE(shown.size(), certificatewindowstyle::longestName) << shown.toStdString();
    const QStringList sides = shown.split(u'…');
    ASSERT_EQ(sides.size(), 2) << shown.toStdString();
    EXPECT_GT(sides[0].size(), 100);
    EXPECT_GT(sides[1].size(), 100);
    EXPECT_TRUE(whole.startsWith(sides[0])) << sides[0].toStdString();
    EXPECT_TRUE(whole.endsWith(sides[1])) << sides[1].toStdString();
}

// The name in `sentence`, made from the text of `key` around it.
QString nameIn(const QString& sentence, const QString& key) {
    // Cuts the key's own words from both ends of the sentence. With text "A %@ B", the sentence "A
    // name B" gives "name".
    const QStringList around = L(key).split(QStringLiteral("%@"));
    if (around.size() != 2 || !sentence.startsWith(around[0]) || !sentence.endsWith(around[1])) {
        // A sentence that does not fit the key is reported and gives an empty name, which then
        // fails the length checks of the caller.
        ADD_FAILURE() << sentence.toStdString() << " is not " << key.toStdString();
        return {};
    }
    return sentence.mid(around[0].size(), sentence.size() - around[0].size() - around[1].size());
}

// Only the buttons visible inside the window, the ones that must fit on the screen.
QList<const QWidget*> buttonsOf(const QWidget* window) {
    QList<const QWidget*> buttons;
    for (const QPushButton* button : window->findChildren<QPushButton*>())
        if (button->isVisibleTo(window)) buttons << button;
    return buttons;
}

}  // namespace

TEST_F(OutsideNames, OfTenThousandCharactersIsShortenedInTheMiddleWhereverItShowsOnASmallScreen) {
    // 37 units times 271 plus 7 gives 10034, which the assertion below requires to be at least
    // 10000.
    const QString name = QStringLiteral("Aplicația de gestiune a documentelor ").repeated(271) + QStringLiteral("Sfârșit");
    const QString account = QString(10000, u'a') + QStringLiteral("@example.test");
    ASSERT_GE(name.size(), 10000);
    setUp();
    RemoteSessionStore::setCredentialCount(2);
    requesters.requesters.insert(requesterPid, {name, QIcon(), QString()});
    RemoteSessionStore::save(account, credentialID, RemoteSessionStore::load()->refreshToken);
    QScreen* small = testsupport::shortScreen();
    ASSERT_NE(small, nullptr);
    // The window is placed on the short screen before presenting, and the check after presenting
    // confirms it stayed there.
    controller->window()->setScreen(small);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        SCOPED_TRACE(rawValue(language).toStdString());
        Localizer::shared().setLanguageOverride(language);
        results.clear();
        presentLoaded();
        ASSERT_EQ(controller->window()->screen(), small);

        // The title keeps its sentence; the name it cut is in its tool tip.
        auto* title = find<QLabel>("titleLabel");
        // The title still ends with the key's closing words, so the sentence survives while the
        // name inside it is shortened.
        EXPECT_TRUE(title->text().endsWith(L(QStringLiteral("sign.title.app")).split(QStringLiteral("%@")).last()));
        expectShortenedInTheMiddle(outsidetext::shownToolTip(title->toolTip()), name);
        auto* remembered = find<QLabel>("rememberedLabel");
        expectShortenedInTheMiddle(nameIn(outsidetext::shownToolTip(remembered->toolTip()),
                                          QStringLiteral("sign.label.signedInAs")),
                                   account);
        // Each tool tip must fit the small screen; hiding it afterwards keeps the next check from
        // finding the previous tip still open.
        for (QWidget* owner : {static_cast<QWidget*>(title), static_cast<QWidget*>(remembered)}) {
            SCOPED_TRACE(owner->objectName().toStdString());
            testsupport::expectToolTipOnScreen(owner);
            QToolTip::hideText();
        }

        QTest::mouseClick(find<QPushButton>("changeButton"), Qt::LeftButton);
        Alert* sheet = controller->changeCertificateSheet();
        ASSERT_NE(sheet, nullptr);
        // Waits until the sheet is visible before reading its message.
        ASSERT_TRUE(testsupport::spinUntil([&] { return sheet->isVisible(); }));
        expectShortenedInTheMiddle(nameIn(informative(sheet), QStringLiteral("sign.change.message")), name);
        // Hiding, moving to the small screen and showing again lets its buttons be checked against
        // that screen.
        sheet->hide();
        sheet->setScreen(small);
        sheet->show();
        testsupport::expectOnScreen(sheet, buttonsOf(sheet), small);
        sheet->reject();
        ASSERT_TRUE(testsupport::spinUntil([&] { return !controller->changeCertificateSheet(); }));

        typePin(QStringLiteral("1234"));
        signAndSettle();
        ASSERT_TRUE(controller->isOTPStep());
        auto* subtitle = find<QLabel>("subtitleLabel");
        // The code step's subtitle keeps the shortened name in its tool tip, which also has to fit
        // on the screen.
        expectShortenedInTheMiddle(outsidetext::shownToolTip(subtitle->toolTip()), name);
        testsupport::expectToolTipOnScreen(subtitle);
        QToolTip::hideText();

        controller->abandonRequest();
        Alert* alert = controller->abandonedAlert();
        ASSERT_NE(alert, nullptr);
        // The alert is moved to the small screen the same way the sheet was.
        alert->hide();
        alert->setScreen(small);
        alert->show();
        expectShortenedInTheMiddle(nameIn(informative(alert), QStringLiteral("sign.abandoned.message")), name);
        testsupport::expectOnScreen(alert, buttonsOf(alert), small);
        // Short enough to read whole, without scrolling.
        const auto* area = alert->findChild<QScrollArea*>(QStringLiteral("informativeLabelScroller"));
        ASSERT_NE(area, nullptr);
        // A scroll maximum of 0 means the whole message fits in the area without scrolling.
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
        alert->close();
    }
}

// Whatever a tool tip holds, it fits the screen: a long text keeps its first
// and last lines with "…" between.
TEST(ToolTipFit, ATextLongerThanTheScreenKeepsItsBeginningAndEndOnTheScreen) {
    QScreen* small = testsupport::shortScreen();
    ASSERT_NE(small, nullptr);
    QWidget window;
    window.setScreen(small);
    // A small window placed 20 pixels in from the top left of the available area on the short
    // screen.
    window.setGeometry(QRect(small->availableGeometry().topLeft() + QPoint(20, 20), QSize(300, 100)));
    // Parented to the window, so it is destroyed together with it.
    auto* owner = new QLabel(QStringLiteral("owner"), &window);
    owner->setObjectName(QStringLiteral("owner"));
    owner->setGeometry(10, 10, 200, 40);
    window.show();
    // A long text whose last line is "\nThe end.", so keeping the end of the text can be checked.
    const QString text = testsupport::longTextInWords(20000) + QStringLiteral("\nThe end.");
    // Runs once with plain text and once with escaped text beginning with "<b>", which must also
    // come back beginning with its own first 40 characters.
    for (const QString& shown : {text, text.toHtmlEscaped().prepend(QStringLiteral("<b>"))}) {
        owner->setToolTip(certificatewindowstyle::plainToolTip(shown, owner));
        const QString tip = outsidetext::shownToolTip(owner->toolTip());
        EXPECT_TRUE(tip.startsWith(shown.left(40))) << tip.left(80).toStdString();
        EXPECT_TRUE(tip.endsWith(QStringLiteral("\nThe end.")));
        EXPECT_TRUE(tip.contains(QStringLiteral("\n…\n")));
        // The shortened tip must be less than a quarter of the length of the given text.
        EXPECT_LT(tip.size(), shown.size() / 4);
        // The helper returns the tool tip widget it found on the screen, or null when no tip is
        // shown.
        QWidget* shownTip = testsupport::expectToolTipOnScreen(owner);
        ASSERT_NE(shownTip, nullptr);
        QToolTip::hideText();
    }
}
