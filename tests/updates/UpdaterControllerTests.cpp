/*
 * Tests the updater controller, first through its two pure choices (which release to offer and how
 * to offer it) and then whole, against a local fake HTTP server that serves a feed signed by a
 * test key. Each fixture test writes a bundle info file (build 100, version 1.0.0, feed URL and
 * public key) that the controller reads, and drives deadlines with a manual clock. A fake URL
 * opener records what would open in the browser. The tests check the result box and the
 * required-update alert, overlapping manual and hourly checks, how an in-flight check ends, and
 * layout and text with long or hostile versions.
 */
#include "agent/core/UpdateFeed.h"
#include "agent/core/UpdateGate.h"
#include "agent/core/UpdatePolicyMonitor.h"
#include "agent/core/UpdaterController.h"
#include "agent/foundation/Localizer.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/settings/Preferences.h"
#include "tests/fakes/FakeUrlOpener.h"
#include "tests/fakes/ManualClock.h"
#include "tests/fakes/TestFeedSigner.h"
#include "tests/fakes/signing-service/FakeHttpServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OnScreen.h"
#include "tests/support/OutsideText.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;
using Item = UpdatePolicy::Item;
using FindingKind = UpdaterController::Finding::Kind;

// Builds a feed item from its strings; the fourth field is always left empty by these tests.
Item release(QString version, std::optional<QString> shortVersion = std::nullopt,
             std::optional<QString> minimumSystem = std::nullopt, std::optional<QString> url = std::nullopt) {
    return Item{std::move(version), std::move(shortVersion), std::move(minimumSystem), std::nullopt, std::move(url)};
}

// Each row offers its items against installed build "100". "none newer" yields nothing because 100
// equals the installed build and is not above it. "needs a newer system" drops 103, which needs
// system 13 while this one is 12, leaving 101. "numeric order" picks 100.10 over 100.9, so
// components compare as numbers (10 > 9), not as text.
TEST(UpdaterOffer, NewestCompatibleReleaseAboveTheInstalledBuild) {
    const UpdatePolicy::SystemVersion debian12{12, 0, 0};
    struct Row {
        const char* name;
        QList<Item> items;
        std::optional<UpdatePolicy::SystemVersion> system;
        // A missing value means no release may be offered.
        std::optional<QString> expected;  // its version
    } const rows[] = {
        {"none newer", {release("99"), release("100")}, debian12, std::nullopt},
        {"highest wins whatever the order", {release("101"), release("103"), release("102")}, debian12, "103"},
        {"needs a newer system", {release("101"), release("103", {}, "13")}, debian12, "101"},
        {"unknown system runs all", {release("101"), release("103", {}, "13")}, std::nullopt, "103"},
        {"numeric order", {release("100.9"), release("100.10")}, debian12, "100.10"},
        {"empty feed", {}, debian12, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With no system version in the row, no minimum-system limit applies, as "unknown system
        // runs all" shows.
        const auto newest = UpdaterController::newestCompatibleRelease(row.items, QStringLiteral("100"), row.system);
        // A missing result maps to nullopt so that absence and a version compare in one
        // expectation.
        EXPECT_EQ(newest ? std::optional<QString>(newest->version) : std::nullopt, row.expected);
    }
}

// Only an https URL with a host, on an installation not package-managed, gives a download finding.
// Plain http, file, script, a host-less https URL, text that is no URL, and no URL at all each
// fall back to the package manager.
TEST(UpdaterOffer, OnlyAnHttpsPageIsOffered) {
    struct Row {
        std::optional<QString> url;
        bool packageManaged;
        FindingKind expected;
    } const rows[] = {
        {"https://downloads.example.org/korvalith-1.1.tar.xz", false, FindingKind::download},
        {"https://downloads.example.org/korvalith-1.1.tar.xz", true, FindingKind::packageManager},
        {"http://downloads.example.org/korvalith-1.1.tar.xz", false, FindingKind::packageManager},
        {"file:///tmp/korvalith", false, FindingKind::packageManager},
        {"javascript:alert(1)", false, FindingKind::packageManager},
        {"https://", false, FindingKind::packageManager},
        {"not a url", false, FindingKind::packageManager},
        {std::nullopt, false, FindingKind::packageManager},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url.value_or(QStringLiteral("(none)")).toStdString());
        // Build 110 carries short version "1.1", which is what the finding must show.
        const auto finding = UpdaterController::offer(release("110", "1.1", {}, row.url), row.packageManaged);
        EXPECT_EQ(finding.kind, row.expected);
        EXPECT_EQ(finding.version, QStringLiteral("1.1"));
        // The finding carries a download URL exactly when its kind is download.
        EXPECT_EQ(finding.downloadURL.isEmpty(), row.expected != FindingKind::download);
    }
    // With no short version, or an empty one, the version shown falls back to the build "110".
    EXPECT_EQ(UpdaterController::offer(release("110"), false).version, QStringLiteral("110"));
    EXPECT_EQ(UpdaterController::offer(release("110", ""), false).version, QStringLiteral("110"));
}

// The updater against a local feed server, with the English texts.
class UpdaterTest : public testing::Test {
protected:
    // English is forced so the expected texts match. The server must listen before writeInfo,
    // because the default feed URL embeds its port.
    void SetUp() override {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        ASSERT_TRUE(server.listen());
        writeInfo(true);
    }
    // Clears the language and bundle-path overrides and the gate's requirement keys in the
    // preferences, so the next test finds no stored requirement.
    void TearDown() override {
        updater.reset();
        platform::bundle::setInfoPathOverride(QString());
        Localizer::shared().setLanguageOverride(std::nullopt);
        const auto preferences = platform::preferences();
        preferences->remove(UpdateGate::requiredBuildKey);
        preferences->remove(UpdateGate::requiredVersionKey);
    }

    // Installed build is 100 and version 1.0.0. Without a feed, the controller reports that no
    // update source is set, as the "notConfigured" row checks. An empty feedURL means the local
    // server's feed.
    void writeInfo(bool withFeed, const QString& feedURL = QString()) {
        QJsonObject info{{QStringLiteral("CFBundleVersion"), QStringLiteral("100")},
                         {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0.0")}};
        if (withFeed) {
            info.insert(updatefeed::feedURLKey, feedURL.isEmpty()
                                                    ? QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.port())
                                                    : feedURL);
            info.insert(updatefeed::publicKeyKey, signer.publicKey());
        }
        testsupport::writeAll(dir.file("Info.json"), QJsonDocument(info).toJson());
        platform::bundle::setInfoPathOverride(dir.file("Info.json"));
    }
    // Replaces any earlier controller. The environment holds raw pointers to the fixture's opener,
    // gate and clock, which must outlive it. The system is fixed at 12.0.0. The package-managed
    // lambda reads the field whenever it is called, so a test may set the flag after make.
    UpdaterController& make() {
        updater = std::make_unique<UpdaterController>(UpdaterController::Environment{
            &opener, &gate, &clock, updatefeed::deadlines, [] { return UpdatePolicy::SystemVersion{12, 0, 0}; },
            [this] { return packageManaged; }});
        return *updater;
    }
    // Every later request gets this signed feed with status 200 until the response is replaced.
    void serve(const QList<TestFeedItem>& items) {
        response = HttpResponse::text(200, signer.sign(TestFeedSigner::document(items)));
    }
    // Spins the event loop until a visible result box exists, then returns whatever resultBox
    // holds, so callers assert it is non-null.
    QMessageBox* awaitResult() {
        testsupport::spinUntil([&] { return updater->resultBox() && updater->resultBox()->isVisible(); });
        return updater->resultBox();
    }
    // Sorted so the comparison does not depend on the order of the buttons.
    static QStringList buttonTexts(QMessageBox* box) {
        QStringList texts;
        for (QAbstractButton* button : box->buttons()) texts << button->text();
        texts.sort();
        return texts;
    }

    const TestFeedSigner signer;
    testsupport::ScratchDir dir;
    // Shared by every request; a 404 until a test serves a feed.
    HttpResponse response = HttpResponse::text(404, "");
    // Counts every request the server handles, so a test can prove a check made none, or only one.
    int requests = 0;
    fakes::FakeHttpServer server{[this](const HttpRequest&) {
        ++requests;
        return response;
    }};
    FakeUrlOpener opener;
    bool packageManaged = false;
    ManualClock clock;
    // Built at run time like the one read from Info.json: a literal's text is
    // never freed, which would hide a string released once too often.
    UpdateGate gate{QString::number(100)};
    std::unique_ptr<UpdaterController> updater;
};

// Release 120 needs system 13 and is skipped; of the rest, 110 is newer than 105. The box shows
// the short version 1.1.0 against the installed 1.0.0.
TEST_F(UpdaterTest, OffersTheDownloadPageOfTheNewestRelease) {
    serve({{QStringLiteral("105"), QStringLiteral("1.0.5"), {}, {}, QStringLiteral("https://example.org/k-1.0.5.tar.xz")},
           {QStringLiteral("110"), QStringLiteral("1.1.0"), {}, {}, QStringLiteral("https://example.org/k-1.1.0.tar.xz")},
           {QStringLiteral("120"), QStringLiteral("1.2.0"), QStringLiteral("13"), {}, QStringLiteral("https://example.org/k-1.2.0.tar.xz")}});
    make().checkForUpdates();
    EXPECT_TRUE(updater->isChecking());
    updater->checkForUpdates();  // dropped while the first runs
    QMessageBox* box = awaitResult();
    ASSERT_TRUE(box);
    // One request proves the second call started no download of its own.
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(updater->isChecking());
    EXPECT_EQ(box->text(), QStringLiteral("A new version of Korvalith is available"));
    EXPECT_EQ(box->informativeText(),
              QStringLiteral("Korvalith 1.1.0 is available — you have 1.0.0. Open its download page in your browser?"));
    // Plain text, so the version from the feed is never read as markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    ASSERT_TRUE(box->defaultButton());
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Open Download Page"));
    EXPECT_EQ(buttonTexts(box), (QStringList{QStringLiteral("Not Now"), QStringLiteral("Open Download Page")}));
    // Nothing opens until the user clicks the default button.
    EXPECT_TRUE(opener.opened.isEmpty());
    box->defaultButton()->click();
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/k-1.1.0.tar.xz"))});
}

TEST_F(UpdaterTest, NotNowOpensNothing) {
    serve({{QStringLiteral("110"), QStringLiteral("1.1.0"), {}, {}, QStringLiteral("https://example.org/k.tar.xz")}});
    make().checkForUpdates();
    QMessageBox* box = awaitResult();
    ASSERT_TRUE(box);
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("Not Now")) button->click();
    // Waits until the controller drops its box after "Not Now"; only then is it clear that nothing
    // opened.
    testsupport::spinUntil([&] { return !updater->resultBox(); });
    EXPECT_TRUE(opener.opened.isEmpty());
}

// Each row starts from a feed-bearing info file and packageManaged false, then changes what its
// case needs. Every outcome here has only an OK button and opens nothing.
TEST_F(UpdaterTest, EachOutcomeHasItsBox) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        const char* text;
        const char* informative;
    };
    const Row rows[] = {
        {"packageManaged",
         [&] {
             packageManaged = true;
             serve({{QStringLiteral("110"), QStringLiteral("1.1.0"), {}, {}, QStringLiteral("https://example.org/k.tar.xz")}});
         },
         "A new version of Korvalith is available",
         "Korvalith 1.1.0 is available — you have 1.0.0. Your system's package manager installs it with the other updates."},
        {"plainHttpLink",
         [&] { serve({{QStringLiteral("110"), QStringLiteral("1.1.0"), {}, {}, QStringLiteral("http://example.org/k.tar.xz")}}); },
         "A new version of Korvalith is available",
         "Korvalith 1.1.0 is available — you have 1.0.0. Your system's package manager installs it with the other updates."},
        {"upToDate", [&] { serve({{QStringLiteral("100"), QStringLiteral("1.0.0")}}); }, "Korvalith is up to date",
         "Korvalith 1.0.0 is the newest version available for this system."},
        {"newerNeedsANewerSystem",
         [&] { serve({{QStringLiteral("110"), QStringLiteral("1.1.0"), QStringLiteral("13")}}); },
         "Korvalith is up to date", "Korvalith 1.0.0 is the newest version available for this system."},
        {"serverError", [&] { response = HttpResponse::text(500, ""); }, "Could not check for updates",
         "The update information could not be read. Try again later."},
        {"badSignature", [&] { response = HttpResponse::text(200, TestFeedSigner::document({})); },
         "Could not check for updates", "The update information could not be read. Try again later."},
        {"notConfigured", [&] { writeInfo(false); }, "Could not check for updates",
         "This installation of Korvalith has no update source set."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        packageManaged = false;
        writeInfo(true);
        row.prepare();
        make().checkForUpdates();
        QMessageBox* box = awaitResult();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), QString::fromUtf8(row.text));
        EXPECT_EQ(box->informativeText(), QString::fromUtf8(row.informative));
        EXPECT_EQ(buttonTexts(box), QStringList{QStringLiteral("OK")});
        box->buttons().first()->click();
        EXPECT_TRUE(opener.opened.isEmpty());
        // A fresh controller per row, so no box or check carries into the next.
        updater.reset();
    }
}

TEST_F(UpdaterTest, RequiredUpdateAlertShowsOneAtATime) {
    // The stored requirement supplies the version 1.0.5 in the alert text. The key passed to
    // presentRequiredUpdateAlert chooses what the text says can no longer be done.
    gate.saveRequirement(UpdatePolicy::Requirement{"105", "1.0.5"});
    make().presentRequiredUpdateAlert(QStringLiteral("update.required.sign"));
    QMessageBox* alert = updater->requiredUpdateAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    EXPECT_EQ(alert->text(), QStringLiteral("Update required"));
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("This version of Korvalith can no longer sign. Update to version 1.0.5 or later to sign again."));
    ASSERT_TRUE(alert->defaultButton());
    EXPECT_EQ(alert->defaultButton()->text(), QStringLiteral("Update Now"));
    EXPECT_EQ(buttonTexts(alert), (QStringList{QStringLiteral("Not Now"), QStringLiteral("Update Now")}));

    updater->presentRequiredUpdateAlert(QStringLiteral("update.required.signIn"));  // dropped
    // The first alert stays, with its first wording.
    EXPECT_EQ(updater->requiredUpdateAlert(), alert);
    EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("sign again")));

    for (QAbstractButton* button : alert->buttons())
        if (button->text() == QStringLiteral("Not Now")) button->click();
    ASSERT_TRUE(testsupport::spinUntil([&] { return !updater->requiredUpdateAlert(); }));
    EXPECT_FALSE(updater->isChecking());
    // Declining the alert starts no check and makes no request.
    EXPECT_EQ(requests, 0);

    // Once the first alert is gone, a new one shows, with the wording of the new key.
    updater->presentRequiredUpdateAlert(QStringLiteral("update.required.signIn"));
    ASSERT_TRUE(updater->requiredUpdateAlert());
    EXPECT_EQ(updater->requiredUpdateAlert()->informativeText(),
              QStringLiteral("This version of Korvalith can no longer install certificates. Update to version 1.0.5 or "
                             "later to sign in."));
}

TEST_F(UpdaterTest, UpdateNowChecksForUpdates) {
    serve({{QStringLiteral("110"), QStringLiteral("1.1.0"), {}, {}, QStringLiteral("https://example.org/k.tar.xz")}});
    make().presentRequiredUpdateAlert(QStringLiteral("update.required.sign"));
    ASSERT_TRUE(updater->requiredUpdateAlert());
    // The default button is "Update Now"; clicking it starts a check at once.
    updater->requiredUpdateAlert()->defaultButton()->click();
    EXPECT_TRUE(updater->isChecking());
    QMessageBox* box = awaitResult();
    ASSERT_TRUE(box);
    EXPECT_EQ(requests, 1);
    // The alert is gone once the check's result shows.
    EXPECT_FALSE(updater->requiredUpdateAlert());
    EXPECT_EQ(box->text(), QStringLiteral("A new version of Korvalith is available"));
}

// With no requirement stored, the version is empty, leaving two spaces in the text.
TEST_F(UpdaterTest, WithoutAStoredRequirementTheVersionIsEmpty) {
    make().presentRequiredUpdateAlert(QStringLiteral("update.required.sign"));
    ASSERT_TRUE(updater->requiredUpdateAlert());
    EXPECT_EQ(updater->requiredUpdateAlert()->informativeText(),
              QStringLiteral("This version of Korvalith can no longer sign. Update to version  or later to sign again."));
}

// "Check for Updates…" as a user repeats it, with an hourly check running beside
// it, whatever the feed does: a second click while a check runs, Return on the
// result box before the next check, a box still open (closed then before the
// answer), and an updater that goes before its answer comes.
TEST_F(UpdaterTest, ChecksEndSafelyWhateverTheFeedDoes) {
    // A local port that refuses connections, for the "refused" row.
    const testsupport::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const QString refusedURL = QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(refusing.port());
    const struct {
        const char* name;
        std::function<void()> prepare;
        // Only the timeout row needs the clock moved before any box appears.
        bool stalls;  // the answer comes when the deadline passes
        const char* heading;
    } rows[] = {
        {"answersWell",
         [&] { serve({{QStringLiteral("110"), QStringLiteral("1.1.0"), {}, {}, QStringLiteral("https://example.org/k.tar.xz")}}); },
         false, "A new version of Korvalith is available"},
        {"notFound", [&] { response = HttpResponse::text(404, "missing"); }, false, "Could not check for updates"},
        {"refused", [&] { writeInfo(true, refusedURL); }, false, "Could not check for updates"},
        {"timesOut", [&] { response = HttpResponse::stall(); }, true, "Could not check for updates"},
    };
    // Each row runs four rounds with a fresh controller and its own hourly monitor, which shares
    // the clock and gate and fetches the same feed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Restores the default feed URL before the row's prepare, which may point it at the
        // refusing port.
        writeInfo(true);
        row.prepare();
        make();
        UpdatePolicyMonitor hourly(UpdatePolicyMonitor::Environment{
            &clock, &gate, updatefeed::deadlines, [] { return UpdatePolicy::SystemVersion{12, 0, 0}; }});
        // The head deadline passes once each of the round's `checks` holds a
        // connection of its own; at it each hangs up.
        const auto answer = [&](int checks) {
            if (!row.stalls) return true;
            const bool held = testsupport::spinUntil([&] { return server.stalledConnections() == checks; });
            EXPECT_TRUE(held) << server.stalledConnections() << " stalled connections, not " << checks;
            clock.advance(updatefeed::deadlines.head);
            const bool dropped = testsupport::spinUntil([&] { return server.stalledConnections() == 0; });
            EXPECT_TRUE(dropped) << server.stalledConnections() << " stalled connections left after the deadline";
            return held && dropped;
        };
        // Sends Return straight to the box, as a user's keyboard would, so the default button
        // acts.
        const auto pressReturn = [](QWidget* box) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(box, &press);
        };

        // Twice at once, then Return on the box.
        hourly.check();
        updater->checkForUpdates();
        updater->checkForUpdates();
        ASSERT_TRUE(answer(2));
        QPointer<QMessageBox> box = awaitResult();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), QString::fromUtf8(row.heading));
        pressReturn(box);
        // A QPointer turns null when the box is deleted, so this proves Return both closed the box
        // and freed it.
        ASSERT_TRUE(testsupport::spinUntil([&] { return !box; }));
        // Each round waits for the hourly check to end, so the next round's connection count
        // starts from zero.
        ASSERT_TRUE(testsupport::spinUntil([&] { return !hourly.isInFlight(); }));

        // Again, the box left open.
        hourly.check();
        updater->checkForUpdates();
        ASSERT_TRUE(answer(2));
        box = awaitResult();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), QString::fromUtf8(row.heading));

        // A third time, that box closed before the answer comes.
        updater->checkForUpdates();
        box->close();
        ASSERT_TRUE(answer(1));
        // The answer must bring a new visible box, not revive the one just closed.
        ASSERT_TRUE(testsupport::spinUntil([&] { return updater->resultBox() && updater->resultBox() != box; }));
        EXPECT_TRUE(updater->resultBox()->isVisible());
        EXPECT_EQ(updater->resultBox()->text(), QString::fromUtf8(row.heading));
        ASSERT_TRUE(testsupport::spinUntil([&] { return !hourly.isInFlight(); }));

        // The updater goes while its check runs: its download ends with it,
        // and only the hourly check is left to answer; nothing shows.
        hourly.check();
        updater->checkForUpdates();
        // Destroying the controller ends its download, which leaves one connection, the hourly
        // one.
        updater.reset();
        ASSERT_TRUE(answer(1));
        ASSERT_TRUE(testsupport::spinUntil([&] { return !hourly.isInFlight(); }));
        // Gives a late result 100 ms in which to appear before checking that none shows.
        testsupport::spinUntil([] { return false; }, 100ms);
        for (QWidget* window : QApplication::topLevelWidgets())
            EXPECT_FALSE(window->objectName() == QStringLiteral("updateCheckResult") && window->isVisible());
    }
}

// A manual check while an hourly one still downloads a trickling feed gets its
// own answer and box; the hourly one ends at its deadline.
TEST_F(UpdaterTest, AManualCheckDuringAnHourlyOneShowsItsBox) {
    // The trickled response sends the feed slowly. The tally records when the server is done with
    // it and whether the client hung up first.
    const QByteArray feed = signer.sign(TestFeedSigner::document(
        {{QStringLiteral("110"), QStringLiteral("1.1.0"), {}, {}, QStringLiteral("https://example.org/k.tar.xz")}}));
    const auto tally = std::make_shared<fakes::EndlessTally>();
    response = HttpResponse::trickle(HttpResponse::text(200, feed), 1s, tally);
    UpdatePolicyMonitor hourly(UpdatePolicyMonitor::Environment{
        &clock, &gate, updatefeed::deadlines, [] { return UpdatePolicy::SystemVersion{12, 0, 0}; }});
    hourly.start();
    // The hourly check has opened its slow download.
    ASSERT_TRUE(testsupport::spinUntil([&] { return requests == 1; }));

    // Later requests get the whole feed at once, so the manual check answers while the hourly one
    // still reads.
    response = HttpResponse::text(200, feed);
    make().checkForUpdates();
    QMessageBox* box = awaitResult();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("A new version of Korvalith is available"));
    EXPECT_TRUE(hourly.isInFlight());

    // Passing the whole-download deadline ends the hourly check at once, with no spinning, and its
    // client hangs up on the trickle.
    clock.advance(updatefeed::deadlines.whole);
    EXPECT_FALSE(hourly.isInFlight());
    ASSERT_TRUE(testsupport::spinUntil([&] { return tally->done; }));
    EXPECT_TRUE(tally->clientHungUp);
}

// A check still out ends at once when the updater goes or is stopped (the
// agent's quit), not at its deadline: its download is dropped, nothing waits
// on it, and no box or line tells of it. A stopped updater checks no more.
TEST_F(UpdaterTest, ACheckInFlightEndsAtOnceAndSilentlyWithTheUpdaterOrItsStop) {
    // Runs once with the controller destroyed and once with it stopped; the stopped one stays
    // alive so its later state can be checked.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "destroyed");
        requests = 0;
        response = HttpResponse::stall();
        make().checkForUpdates();
        ASSERT_TRUE(testsupport::spinUntil([&] { return server.stalledConnections() == 1; }));
        // The stalled download waits on the manual clock, so a pending sleep shows it is still
        // out.
        ASSERT_GE(clock.pendingSleeps(), 1);
        // Captures only what is logged from here on, so that ending the check must log nothing.
        LogCapture log;

        if (stopped) updater->stop();
        else updater.reset();

        // No sleep is left after stop or destruction, so the check did not wait for its deadline.
        EXPECT_EQ(clock.pendingSleeps(), 0) << "the download still waits";
        if (updater) {
            EXPECT_FALSE(updater->isChecking());
            // A stopped controller starts no new check.
            updater->checkForUpdates();
            EXPECT_FALSE(updater->isChecking());
        }
        EXPECT_TRUE(testsupport::spinUntil([&] { return server.stalledConnections() == 0; }));
        testsupport::spinUntil([] { return false; }, 50ms);
        // Still one request: ending the check made no retry, and the stopped controller made no
        // second one.
        EXPECT_EQ(requests, 1);
        EXPECT_TRUE(log.lines().isEmpty()) << log.text().toStdString();
        if (updater) {
            EXPECT_EQ(updater->resultBox(), nullptr);
        }
        for (QWidget* window : QApplication::topLevelWidgets())
            EXPECT_FALSE(window->objectName() == QStringLiteral("updateCheckResult") && window->isVisible());
        // The stopped controller is destroyed so the next pass, or teardown, starts without it.
        updater.reset();
    }
}

// A version too long for a window leaves its release out of the feed; the
// longest one kept shows elided in the middle, so both boxes fit a small
// screen with their buttons.
TEST_F(UpdaterTest, LongVersionsNeverPushTheButtonsOffTheScreen) {
    ASSERT_NE(testsupport::shortScreen(), nullptr);
    // The room a box may take on the short test screen; each box's frame must fit in it.
    const QSize room = testsupport::shortScreen()->availableGeometry().size();
    const auto fits = [&](QMessageBox* box) {
        QList<const QWidget*> buttons;
        for (const QAbstractButton* button : box->buttons()) buttons << button;
        testsupport::expectOnScreen(box, buttons);
        EXPECT_LE(box->frameGeometry().width(), room.width());
        EXPECT_LE(box->frameGeometry().height(), room.height());
    };
    // The 110 release has a 4-kilobyte version, which drops that release from the feed, so 1.0.5
    // is offered instead.
    serve({{QStringLiteral("110"), testsupport::fourKilobytesUnbroken, {}, {}, QStringLiteral("https://example.org/k.tar.xz")},
           {QStringLiteral("105"), QStringLiteral("1.0.5"), {}, {}, QStringLiteral("https://example.org/k.tar.xz")}});
    make().checkForUpdates();
    QMessageBox* box = awaitResult();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("Korvalith 1.0.5 is available")));
    fits(box);
    box->close();

    // The longest version kept, which is still shortened for display.
    const QString longest(UpdatePolicy::maximumVersionLength, u'W');
    // Matches Ws on both sides of an ellipsis between spaces, so the version is cut in its middle
    // with both ends kept.
    const QRegularExpression elided(QStringLiteral(" W+…W+ "));
    // Both languages are checked, since the wording around the version differs in length.
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::romanian}) {
        SCOPED_TRACE(int(language));
        Localizer::shared().setLanguageOverride(language);
        serve({{QStringLiteral("110"), longest, {}, {}, QStringLiteral("https://example.org/k.tar.xz")}});
        make().checkForUpdates();
        box = awaitResult();
        ASSERT_TRUE(box);
        EXPECT_TRUE(elided.match(box->informativeText()).hasMatch()) << box->informativeText().toStdString();
        fits(box);
        box->close();

        // The alert gets the same long version through the stored requirement, and must fit the
        // screen too.
        gate.saveRequirement(UpdatePolicy::Requirement{QStringLiteral("200"), longest});
        updater->presentRequiredUpdateAlert(QStringLiteral("update.required.sign"));
        QMessageBox* alert = updater->requiredUpdateAlert();
        ASSERT_TRUE(alert);
        EXPECT_TRUE(elided.match(alert->informativeText()).hasMatch()) << alert->informativeText().toStdString();
        fits(alert);
        // Destroyed so the next language starts with a new controller and no alert.
        updater.reset();
    }
}

// The feed's version in both boxes shows as written, never as markup.
class FeedTextInTheBoxes : public UpdaterTest, public testing::WithParamInterface<QString> {};

TEST_P(FeedTextInTheBoxes, ShowsAsWritten) {
    const QString version = GetParam();
    serve({{QStringLiteral("110"), version, {}, {}, QStringLiteral("https://example.org/k.tar.xz")}});
    make().checkForUpdates();
    QMessageBox* box = awaitResult();
    ASSERT_TRUE(box);
    // The shown text is the heading, a newline, then the informative text, with the version
    // exactly as the feed wrote it.
    EXPECT_EQ(outsidetext::shown(box),
              QStringLiteral("A new version of Korvalith is available\nKorvalith %1 is available — you have 1.0.0. "
                             "Open its download page in your browser?")
                  .arg(version));
    box->close();

    // The same string, stored as the required version, must show unchanged in the alert.
    gate.saveRequirement(UpdatePolicy::Requirement{QStringLiteral("200"), version});
    updater->presentRequiredUpdateAlert(QStringLiteral("update.required.sign"));
    ASSERT_TRUE(updater->requiredUpdateAlert());
    EXPECT_EQ(outsidetext::shown(updater->requiredUpdateAlert()),
              QStringLiteral("Update required\nThis version of Korvalith can no longer sign. Update to version %1 or "
                             "later to sign again.")
                  .arg(version));
}

// Instantiates one test per entry of outsidetext::hostile.
INSTANTIATE_TEST_SUITE_P(Hostile, FeedTextInTheBoxes, testing::ValuesIn(outsidetext::hostile));

}  // namespace

