// The chooser's decisions without a window: which cards, in which order,
// with what content, and what the choose button and Return do.
#include "agent/windows/RestCertificateSelectionModel.h"
#include "tests/certificatewindows/CertificateWindowsSupport.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace certificateselection;
using namespace certificatewindowstest;

namespace {

// The fixture pins the shared localizer to English so that label and text expectations compare
// exactly. TearDown clears the override so later tests see the default language again.
class ChooserModel : public ::testing::Test {
protected:
    void SetUp() override { Localizer::shared().setLanguageOverride(AppLanguage::english); }
    void TearDown() override { Localizer::shared().setLanguageOverride(std::nullopt); }
};

// ---- subject DN ---------------------------------------------------------------

struct DnCase {
    const char* name;
    QString dn;
    QList<QPair<QString, QString>> components;
};
// GoogleTest calls PrintTo to show a parameter in failure output and test listings; printing only
// the name keeps the QString fields out of it.
void PrintTo(const DnCase& c, std::ostream* os) { *os << c.name; }

class SubjectDn : public ::testing::TestWithParam<DnCase> {};

// dnComponents returns the name/value pairs in the order they appear in the DN.
TEST_P(SubjectDn, SplitsIntoAttributes) { EXPECT_EQ(dnComponents(GetParam().dn), GetParam().components); }

using Pairs = QList<QPair<QString, QString>>;
// Traced cases: a backslash-escaped comma does not split and loses its backslash. Names are
// upper-cased and both sides are trimmed of spaces and tabs. A part with no '=', an empty name, an
// empty value or nothing at all is dropped, so "junk,=x,CN=,O=Firma,," leaves only O. The last
// argument names each test after its name field, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubjectDn,
    ::testing::Values(
        DnCase{"EscapedCommaStaysInTheValue", QStringLiteral(R"(CN=Popescu\, Ana,SERIALNUMBER=PNORO-123,C=RO)"),
               Pairs{{"CN", "Popescu, Ana"}, {"SERIALNUMBER", "PNORO-123"}, {"C", "RO"}}},
        DnCase{"NamesUpperCasedAndTrimmed", QStringLiteral(" cn = Ana ,\to=Firma\t"), Pairs{{"CN", "Ana"}, {"O", "Firma"}}},
        DnCase{"EscapedBackslashAndEqualsInValue", QStringLiteral(R"(CN=a\\b=c)"), Pairs{{"CN", R"(a\b=c)"}}},
        DnCase{"WithoutEqualsOrEmptyPartsSkipped", QStringLiteral("junk,=x,CN=,O=Firma,,"), Pairs{{"O", "Firma"}}},
        DnCase{"Empty", QString(), Pairs{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubjectDnLookup, FirstAttributeOfTheExactNameWins) {
    // CNX is a different attribute, so lookup compares whole names rather than prefixes. Of the
    // two CN entries, the first one is returned.
    const auto components = dnComponents(QStringLiteral("CN=First,CN=Second,CNX=Other"));
    EXPECT_EQ(dnAttribute(components, QStringLiteral("CN")), QStringLiteral("First"));
    // An attribute that is absent gives nullopt rather than an empty string.
    EXPECT_EQ(dnAttribute(components, QStringLiteral("C")), std::nullopt);
}

// ---- serial number ------------------------------------------------------------

struct SerialCase {
    const char* name;
    QByteArray bytes;
    QString text;
};
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class SerialText : public ::testing::TestWithParam<SerialCase> {};

// Bytes become upper-case hex pairs joined by colons. Up to eight bytes show in full. Longer
// serials keep the first four and last three pairs around an ellipsis, so nine bytes 01..09 read
// 01:02:03:04…07:08:09.
TEST_P(SerialText, GroupsBytesAndShortensLongOnes) { EXPECT_EQ(serialNumberText(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialText,
    ::testing::Values(SerialCase{"OneByte", QByteArray::fromHex("0a"), "0A"},
                      SerialCase{"EightBytesInFull", QByteArray::fromHex("0102030405060708"), "01:02:03:04:05:06:07:08"},
                      SerialCase{"NineBytesShortened", QByteArray::fromHex("010203040506070809"), "01:02:03:04…07:08:09"},
                      SerialCase{"SixteenBytesShortened", QByteArray::fromHex("00112233445566778899aabbccddeeff"),
                                 "00:11:22:33…DD:EE:FF"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- order of the cards -------------------------------------------------------

TEST_F(ChooserModel, ExpiredCredentialsAreDroppedUnlessAllHaveExpired) {
    const auto valid = credential({"valid", "A", testNow().addDays(10)});
    const auto expired = credential({"expired", "B", testNow().addDays(-1)});
    // Because one credential is still valid, the expired one is filtered out.
    EXPECT_EQ(idsOf(prepare({expired, valid}, testNow())), QStringList{"valid"});

    const auto older = credential({"older", "C", testNow().addDays(-30)});
    // When every credential has expired, none is dropped. They are still ordered by latest expiry
    // first: -1 day comes before -30 days, although "older" was listed first.
    EXPECT_EQ(idsOf(prepare({older, expired}, testNow())), (QStringList{"expired", "older"}));
}

TEST_F(ChooserModel, LatestExpiryFirstEqualDatesKeepTheirOrderUndatedLast) {
    const QDateTime same = testNow().addDays(100);
    // Two credentials share one expiry, and two have no certificate at all, so ties and undated
    // entries are both exercised.
    const QList<rest::CredentialInfo> listed{
        credentialWithoutCertificate("undated-1"), credential({"same-1", "A", same}),
        credential({"soon", "B", testNow().addDays(5)}), credentialWithoutCertificate("undated-2"),
        credential({"same-2", "C", same}),        credential({"latest", "D", testNow().addDays(900)}),
    };
    // The sort puts the latest expiry first and is stable: same-1 stays before same-2 as listed.
    // Credentials without a date go last, also in listed order.
    EXPECT_EQ(idsOf(prepare(listed, testNow())),
              (QStringList{"latest", "same-1", "same-2", "soon", "undated-1", "undated-2"}));
}

// ---- expiry -------------------------------------------------------------------

TEST_F(ChooserModel, ExpiresSoonBelowThirtyWholeDays) {
    // "Soon" means fewer than 30 whole days remain. Thirty days minus one second counts as 29
    // whole days, so it is soon.
    EXPECT_TRUE(expiresSoon(testNow(), testNow().addDays(29)));
    EXPECT_TRUE(expiresSoon(testNow(), testNow().addDays(30).addSecs(-1)));
    // Exactly 30 days is the first value that is not soon.
    EXPECT_FALSE(expiresSoon(testNow(), testNow().addDays(30)));
    // A certificate that has already expired also counts as expiring soon.
    EXPECT_TRUE(expiresSoon(testNow(), testNow().addDays(-400)));
    // wholeDays truncates toward zero: minus 36 hours is -1.5 days and gives -1, not -2.
    EXPECT_EQ(wholeDays(testNow(), testNow().addSecs(-36 * 3600)), -1);
}

struct ExpiryCase {
    const char* name;
    AppLanguage language;
    qint64 secondsFromNow;
    QString text;
};
void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

// This inherits ChooserModel for the English override. expiryText still receives its language
// explicitly, so Romanian cases need no override.
class ExpiryText : public ChooserModel, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(ExpiryText, IsTheMediumDateAndTheDistanceRoundedAsPeopleSayIt) {
    const auto& c = GetParam();
    // The arguments run expiry, then now, then language. The result is the medium date, a middle
    // dot, and the relative distance.
    EXPECT_EQ(expiryText(testNow().addSecs(c.secondsFromNow), testNow(), c.language), c.text);
}

// The number of seconds in one day, used to build the offsets below.
constexpr qint64 day = 24 * 3600;
// Traced rounding: 28 days reads as 4 weeks, but 45 days reads as 1 month, so months win over
// weeks. 20 days plus 1 hour rounds up to 3 weeks, and 50 days rounds up to 2 months. 340 days
// gives 11 months. 365 days minus 30 seconds still reads as 1 year. 23 h 40 min rounds up to 1
// day, while 5 hours stays in hours.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiryText,
    ::testing::Values(
        ExpiryCase{"EnglishWeeks", AppLanguage::english, 28 * day, QStringLiteral("16 Dec 2026 · in 4 weeks")},
        ExpiryCase{"RomanianWeeks", AppLanguage::romanian, 28 * day, QStringLiteral("16 dec. 2026 · peste 4 săptămâni")},
        ExpiryCase{"EnglishMonthsBeforeWeeks", AppLanguage::english, 45 * day, QStringLiteral("2 Jan 2027 · in 1 month")},
        ExpiryCase{"RomanianWeeksRoundedUp", AppLanguage::romanian, 20 * day + 3600,
                   QStringLiteral("8 dec. 2026 · peste 3 săptămâni")},
        ExpiryCase{"RomanianPluralOfDays", AppLanguage::romanian, 3 * day - 3600, QStringLiteral("21 nov. 2026 · peste 3 zile")},
        // A certificate valid 365 days, some seconds after it was issued.
        ExpiryCase{"EnglishAYearShortOfSecondsIsAYear", AppLanguage::english, 365 * day - 30,
                   QStringLiteral("18 Nov 2027 · in 1 year")},
        ExpiryCase{"RomanianAYearShortOfSecondsIsAYear", AppLanguage::romanian, 365 * day - 30,
                   QStringLiteral("18 nov. 2027 · peste 1 an")},
        ExpiryCase{"EnglishAYearAgo", AppLanguage::english, -365 * day + 30, QStringLiteral("18 Nov 2025 · 1 year ago")},
        ExpiryCase{"EnglishElevenMonthsAndAWeek", AppLanguage::english, 340 * day,
                   QStringLiteral("24 Oct 2027 · in 11 months")},
        ExpiryCase{"EnglishMonthsRoundedUp", AppLanguage::english, 50 * day, QStringLiteral("7 Jan 2027 · in 2 months")},
        ExpiryCase{"EnglishHoursRoundedUpToADay", AppLanguage::english, 23 * 3600 + 40 * 60,
                   QStringLiteral("19 Nov 2026 · in 1 day")},
        ExpiryCase{"EnglishDaysAgo", AppLanguage::english, -2 * day - 60, QStringLiteral("16 Nov 2026 · 2 days ago")},
        ExpiryCase{"RomanianYears", AppLanguage::romanian, 800 * day, QStringLiteral("26 ian. 2029 · peste 2 ani")},
        ExpiryCase{"EnglishHours", AppLanguage::english, 5 * 3600, QStringLiteral("18 Nov 2026 · in 5 hours")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- card content -------------------------------------------------------------

TEST_F(ChooserModel, TitleComesFromTheDnThenTheCertificateThenTheIdentifier) {
    // The second cardModel argument marks the installed credential (see the in-use test below);
    // here it is false throughout.
    auto fromDn = credential({"id-1", "Cert Name"});
    fromDn.subjectDN = QStringLiteral(R"(cn=Popescu\, Ana,SERIALNUMBER=PNORO-1,C=RO)");
    // The DN's CN wins even when its attribute name is lower case, and the escaped comma is
    // restored in the title.
    EXPECT_EQ(cardModel(fromDn, false, testNow(), AppLanguage::english).title, QStringLiteral("Popescu, Ana"));

    auto fromCertificate = credential({"id-2", "Cert Name"});
    fromCertificate.subjectDN = QStringLiteral("O=Firma,C=RO");
    // This DN has no CN, so the title falls back to the certificate's own common name.
    EXPECT_EQ(cardModel(fromCertificate, false, testNow(), AppLanguage::english).title, QStringLiteral("Cert Name"));

    // With no CN in either place, the credential identifier becomes the title.
    const auto noName = credential({"id-3", std::nullopt});
    EXPECT_EQ(cardModel(noName, false, testNow(), AppLanguage::english).title, QStringLiteral("id-3"));
    // There is no certificate and no DN here, so the identifier is the only source left.
    EXPECT_EQ(cardModel(credentialWithoutCertificate("id-4"), false, testNow(), AppLanguage::english).title,
              QStringLiteral("id-4"));
}

// The service's DN, the certificate and the identifier are outside text:
// each shows on one line and shortened, and one that shows nothing gives way
// to the next.
struct TitleCase {
    const char* name;
    std::optional<QString> subjectDN;
    std::optional<QString> commonName;  // the certificate's
    QString id;
    QString title;  // empty: the generic one
};
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class CardTitle : public ChooserModel, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(CardTitle, IsTheFirstNameThatShowsOnOneLine) {
    const TitleCase& c = GetParam();
    // Only id and commonName are set positionally; the expiry keeps its default, so a certificate
    // is always issued unless commonName leads to the O subject.
    CardFields fields{c.id, c.commonName};
    fields.subjectDN = c.subjectDN;
    const rest::CredentialInfo card = credential(fields);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        // The override is switched as well because the generic title is looked up through L on the
        // shared localizer, not only through the language argument.
        Localizer::shared().setLanguageOverride(language);
        const QString title = cardModel(card, false, testNow(), language).title;
        // An empty expected title stands for the localized "cert.unnamed" text in the current
        // language.
        EXPECT_EQ(title, c.title.isEmpty() ? L(QStringLiteral("cert.unnamed")) : c.title) << rawValue(language).toStdString();
    }
}

// Line and paragraph separators, line feeds and tab runs collapse into single spaces and are
// trimmed at the ends. A value made only of blank, invisible or combining-mark characters shows
// nothing, so the next source is used. Joined emoji sequences stay whole. A 400-character CN is
// shortened in the middle to 127 characters, an ellipsis, and 128 characters.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CardTitle,
    ::testing::Values(
        TitleCase{"LineSeparatorInTheDn", QStringLiteral("CN=Editor\u2028Verified by your bank:,C=RO"), std::nullopt,
                  QStringLiteral("id-1"), QStringLiteral("Editor Verified by your bank:")},
        TitleCase{"ParagraphSeparatorAndLineFeed", QStringLiteral("CN=Editor\u2029\nVerified"), std::nullopt,
                  QStringLiteral("id-1"), QStringLiteral("Editor Verified")},
        TitleCase{"TabsInTheCertificate", std::nullopt, QStringLiteral("Ana\t\tPopescu\t"), QStringLiteral("id-1"),
                  QStringLiteral("Ana Popescu")},
        TitleCase{"BlanksInTheDnGiveWayToTheCertificate", QStringLiteral("CN=\u3000\u00A0,C=RO"),
                  QStringLiteral("Ana Popescu"), QStringLiteral("id-1"), QStringLiteral("Ana Popescu")},
        TitleCase{"BlanksEverywhereGiveWayToTheIdentifier", QStringLiteral("CN=\u2800"), QStringLiteral("   "),
                  QStringLiteral("cred-7"), QStringLiteral("cred-7")},
        TitleCase{"NothingShowsAnywhere", QStringLiteral("CN=\uFFFC"), QStringLiteral("\u200B\u2800"),
                  QStringLiteral("\u2028"), QString()},
        TitleCase{"MarksAloneGiveWayToTheIdentifier", QStringLiteral("CN=\u0301\u0301\u0301\u0301\u0301"),
                  QStringLiteral("\u200B\u0301\u20DD"), QStringLiteral("cred-7"), QStringLiteral("cred-7")},
        TitleCase{"MarksEverywhere", QStringLiteral("CN=\u0301\u0301\u0301\u0301\u0301"), std::nullopt,
                  QStringLiteral("\u2060\u0301"), QString()},
        TitleCase{"JoinedEmojiStayWhole", std::nullopt, QStringLiteral("👩\u200D👩\u200D👧\u200D👦 Popescu"),
                  QStringLiteral("id-1"), QStringLiteral("👩\u200D👩\u200D👧\u200D👦 Popescu")},
        TitleCase{"LongNameShortenedInTheMiddle", QStringLiteral("CN=") + QString(200, u'a') + QString(200, u'z'),
                  std::nullopt, QStringLiteral("id-1"),
                  QString(127, u'a') + QStringLiteral("…") + QString(128, u'z')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChooserModel, TheHolderIdShowsOnOneLineOrNotAtAll) {
    auto broken = credential({"id-1"});
    // The holder ID comes from SERIALNUMBER. The line separator becomes a space and the trailing
    // tab is trimmed.
    broken.subjectDN = QStringLiteral("CN=Ana,SERIALNUMBER=PNORO\u2028-123\t");
    // value(1) yields a default CardRow when the row is missing, so an absent row fails the
    // comparison instead of indexing out of range.
    EXPECT_EQ(cardModel(broken, false, testNow(), AppLanguage::english).rows.value(1),
              (CardRow{QStringLiteral("Holder ID"), QStringLiteral("PNORO -123"), false}));
    auto invisible = credential({"id-2"});
    invisible.subjectDN = QStringLiteral("CN=Ana,SERIALNUMBER=\u2800\uFFFC");
    const CardContent card = cardModel(invisible, false, testNow(), AppLanguage::english);
    // A holder ID that shows nothing drops its row entirely rather than leaving an empty one.
    ASSERT_EQ(card.rows.size(), 2) << "expiry and serial, no holder";
    EXPECT_NE(card.rows[1].label, QStringLiteral("Holder ID"));
}

TEST_F(ChooserModel, RowsComeAsExpiryHolderSerialEachOnlyWhenKnown) {
    // The ten-byte serial exercises the shortened form in the serial row.
    auto full = credential({"full", "Ana", testNow().addDays(29), QByteArray::fromHex("0102030405060708090a")});
    full.subjectDN = QStringLiteral("CN=Ana,SERIALNUMBER=PNORO-1");
    const CardContent card = cardModel(full, false, testNow(), AppLanguage::english);
    ASSERT_EQ(card.rows.size(), 3);
    EXPECT_EQ(card.rows[0].label, QStringLiteral("Expires"));
    // 29 days left is below the 30-day threshold, so the expiry row is highlighted.
    EXPECT_TRUE(card.rows[0].highlighted) << "29 days left";
    EXPECT_EQ(card.rows[1], (CardRow{QStringLiteral("Holder ID"), QStringLiteral("PNORO-1"), false}));
    // Ten bytes keep the first four pairs and the last three around the ellipsis.
    EXPECT_EQ(card.rows[2], (CardRow{QStringLiteral("Serial number"), QStringLiteral("01:02:03:04…08:09:0A"), false}));
    EXPECT_EQ(card.badge, CardBadge::expiresSoon);

    // Without a certificate there is no expiry or serial row, and a DN without SERIALNUMBER adds
    // no holder row, so the card has no rows and no badge.
    const CardContent bare = cardModel(credentialWithoutCertificate("bare", QStringLiteral("CN=X")), false, testNow(),
                                       AppLanguage::english);
    EXPECT_TRUE(bare.rows.isEmpty());
    EXPECT_EQ(bare.badge, CardBadge::none);
}

TEST_F(ChooserModel, TheInstalledCredentialIsInUseEvenWhenItExpiresSoon) {
    const auto soon = credential({"soon", "Ana", testNow().addDays(3)});
    // Being installed takes precedence: three days left still shows the in-use badge rather than
    // expires-soon.
    EXPECT_EQ(cardModel(soon, true, testNow(), AppLanguage::english).badge, CardBadge::inUse);
    const auto later = credential({"later", "Ana", testNow().addDays(30)});
    // Thirty days left is not soon, so there is no badge and no highlight.
    EXPECT_EQ(cardModel(later, false, testNow(), AppLanguage::english).badge, CardBadge::none);
    EXPECT_FALSE(cardModel(later, false, testNow(), AppLanguage::english).rows[0].highlighted);
}

// ---- choose button and Return ---------------------------------------------------

struct ButtonCase {
    const char* name;
    // This is an index into the two-entry list; 5 is out of range.
    int selected;
    // This is the installed credential's id, compared against the selected entry's id.
    std::optional<QString> current;
    bool loading;
    bool empty;
    ChooseButton button;
    ChooseAction action;
};
void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

class ChooseButtonRules : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ChooseButtonRules, FollowTheSelection) {
    const auto& c = GetParam();
    QList<rest::CredentialInfo> list;
    // Both entries lack certificates, because only their ids matter to the button rules.
    if (!c.empty) list = {credentialWithoutCertificate("a"), credentialWithoutCertificate("b")};
    EXPECT_EQ(chooseButton(list, c.selected, c.current, c.loading), c.button);
    // chooseAction takes no loading flag, so it is checked only for cases that are not loading.
    if (!c.loading) {
        EXPECT_EQ(chooseAction(list, c.selected, c.current), c.action);
    }
}

// ChooseButton carries localization keys rather than translated text, so these expectations need
// no language override.
const QString choose = QStringLiteral("select.button.choose");
const QString inUse = QStringLiteral("select.button.inUse");
// Selecting the installed credential gives a disabled "in use" button and keeps the window open.
// While loading, the button never reads "in use" and is disabled. An empty list disables the
// button and ends with no credential. An out-of-range selection leaves the button enabled but also
// ends with no credential.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseButtonRules,
    ::testing::Values(
        ButtonCase{"SignInWithoutCurrent", 0, std::nullopt, false, false, {choose, true}, ChooseAction::completeWithSelected},
        ButtonCase{"AnotherThanTheCurrent", 1, QStringLiteral("a"), false, false, {choose, true},
                   ChooseAction::completeWithSelected},
        ButtonCase{"TheCurrentIsInUse", 0, QStringLiteral("a"), false, false, {inUse, false}, ChooseAction::stayOpen},
        ButtonCase{"LoadingIsNeverInUse", 0, QStringLiteral("a"), true, false, {choose, false}, ChooseAction::stayOpen},
        ButtonCase{"EmptyList", 0, std::nullopt, false, true, {choose, false}, ChooseAction::completeWithNone},
        ButtonCase{"SelectionOutOfRange", 5, std::nullopt, false, false, {choose, true}, ChooseAction::completeWithNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChooserModel, TextsFollowTheState) {
    EXPECT_EQ(chooserTexts(false, false, false, 2).heading, QStringLiteral("Choose your signing certificate"));
    EXPECT_EQ(chooserTexts(false, false, false, 2).windowTitle, QStringLiteral("Select certificate"));
    // A true first argument gives the "Switch certificate" title. The third argument brings in the
    // "Checking for changes" hint, and the subtitle counts the credentials.
    const ChooserTexts switching = chooserTexts(true, false, true, 3);
    EXPECT_EQ(switching.windowTitle, QStringLiteral("Switch certificate"));
    EXPECT_EQ(switching.subtitle,
              QStringLiteral("You have 3 cloud certificates. The one you choose signs everything from now on."));
    EXPECT_EQ(switching.hint, QStringLiteral("Checking for changes…"));
    // While loading, the loading subtitle and the fingerprint hint replace the count and the
    // refreshing hint.
    const ChooserTexts loading = chooserTexts(true, true, true, 0);
    EXPECT_EQ(loading.subtitle, QStringLiteral("Loading your cloud certificates…"));
    EXPECT_EQ(loading.hint, QStringLiteral("The fingerprint reader may ask to unlock first"));
    EXPECT_EQ(chooserTexts(false, false, false, 2).hint, QStringLiteral("Double-click a certificate to use it"));
}

TEST_F(ChooserModel, AFreshListKeepsTheSelectedCredentialWhereverItMoved) {
    const QList<rest::CredentialInfo> list{credentialWithoutCertificate("x"), credentialWithoutCertificate("a"),
                                           credentialWithoutCertificate("b")};
    // When the previously selected id is still present, its new index is returned.
    EXPECT_EQ(selectionAfterUpdate(list, QStringLiteral("b"), QStringLiteral("a")), 2);
    // If that id is gone, the selection falls back to the current credential, which is "a" at
    // index 1.
    EXPECT_EQ(selectionAfterUpdate(list, QStringLiteral("gone"), QStringLiteral("a")), 1);
    // If neither id is found, the first entry is selected.
    EXPECT_EQ(selectionAfterUpdate(list, QStringLiteral("gone"), std::nullopt), 0);
}

}  // namespace
