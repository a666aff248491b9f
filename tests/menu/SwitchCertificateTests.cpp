// The menu's switch-certificate flow against the fake signing service: the
// chooser opened from the cached list or with loading cards, the fresh list,
// its failures, the choice and the installation.
#include "tests/menu/MenuTestSupport.h"
#include "tests/support/LogCapture.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace menutest;
using fakes::FakeSigningService;
using testsupport::spinUntil;
using namespace std::chrono_literals;

namespace {

class SwitchFlow : public MenuFixture {
protected:
    void SetUp() override {
        MenuFixture::SetUp();
        // Signed in with the first credential: the client holds tokens, the
        // session names the credential, its certificate is installed.
        const auto refresh = testsupport::finish(rest->login(service.defaultUser().email, service.defaultUser().password));
        ASSERT_TRUE(refresh.value && *refresh.value) << "sign-in at the fake service failed";
        storedRefresh = **refresh.value;
        RemoteSessionStore::save(service.defaultUser().email, QStringLiteral("cred-ana-1"), storedRefresh, false);
        CertificateManager::saveCertificate(service.certificateDer(QStringLiteral("cred-ana-1")), QStringLiteral("Ana Popescu"));
    }
    // The fake service's certificates are valid from today on: the chooser
    // must judge them by today.
    MenuBarController::Environment environment() override {
        MenuBarController::Environment environment = MenuFixture::environment();
        environment.clock = nullptr;
        return environment;
    }

    RestCertificateSelectionWindowController& chooser() { return controller->selectionController(); }

    // A listing kept from before, with the count stored beside it.
    void cache(const QStringList& ids) {
        QList<rest::CredentialInfo> list;
        for (const QString& id : ids) {
            rest::CredentialInfo credential;
            credential.credentialID = id;
            credential.certificateDER = service.certificateDer(QStringLiteral("cred-ana-1"));
            list << credential;
        }
        CredentialListCache::save(list);
        RemoteSessionStore::setCredentialCount(int(ids.size()));
    }
    static QStringList cachedIds() { return certificatewindowstest::idsOf(CredentialListCache::load()); }
    QStringList shownIds() {
        QStringList ids = certificatewindowstest::idsOf(chooser().credentials());
        ids.sort();
        return ids;
    }
    bool settled(const LogCapture& log) {
        return spinUntil([&] { return !log.lines().filter(QStringLiteral(" certificate, activ=")).isEmpty(); }, 60s);
    }
    // Opens the chooser on the cached list of three and waits for the fresh list.
    void openWithFreshList(const LogCapture& log) {
        cache({QStringLiteral("cred-ana-1"), QStringLiteral("cred-ana-2"), QStringLiteral("cred-old")});
        controller->switchCertificate();
        ASSERT_TRUE(settled(log));
        ASSERT_TRUE(chooser().isOpen());
    }

    QString storedRefresh;
};

// ---- the listing ----

enum class Alert { none, onlyOne, error };

struct ListingCase {
    const char* name;
    QStringList cached;
    QStringList withCertificate;     // credentials of the account beyond the first, with a certificate
    bool firstHasCertificate = true;
    bool listingFails = false;
    // Expected afterwards:
    bool chooserOpen = false;
    QStringList shown;  // sorted
    Alert alert = Alert::none;
    int count = 0;
    QStringList cachedAfter;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class SwitchListing : public SwitchFlow, public testing::WithParamInterface<ListingCase> {};

TEST_P(SwitchListing, ChooserAlertCountAndCache) {
    const ListingCase& row = GetParam();
    service.credentials().first().withCertificate = row.firstHasCertificate;
    for (const QString& id : row.withCertificate) addCredential(id, QStringLiteral("Ana ") + id);
    addCredential(QStringLiteral("cred-nocert"), QStringLiteral("Fara"), false);
    if (row.listingFails)
        service.reactAlways(FakeSigningService::listPath,
                            FakeSigningService::Reaction::error(503, QStringLiteral("server_error"),
                                                               QStringLiteral("Down for maintenance")));
    cache(row.cached);
    const int requestsBefore = int(service.requestsTo(FakeSigningService::listPath).size());

    controller->switchCertificate();
    EXPECT_TRUE(chooser().win()->isVisible()) << "at once: the cached cards or loading cards";
    EXPECT_EQ(chooser().isLoading(), row.cached.size() < 2);
    EXPECT_EQ(chooser().isRefreshing(), row.cached.size() >= 2);

    const auto alertUp = [&] { return controller->currentAlert() && controller->currentAlert()->isVisible(); };
    const auto done = [&] {
        if (int(service.requestsTo(FakeSigningService::listPath).size()) == requestsBefore) return false;
        if (row.alert != Alert::none) return alertUp();
        return !chooser().isLoading() && !chooser().isRefreshing();
    };
    ASSERT_TRUE(spinUntil(done, 60s));

    EXPECT_EQ(chooser().isOpen(), row.chooserOpen);
    if (row.chooserOpen) {
        EXPECT_EQ(shownIds(), row.shown);
        EXPECT_FALSE(chooser().isRefreshing());
    }
    EXPECT_EQ(RemoteSessionStore::credentialCount(), row.count);
    EXPECT_EQ(cachedIds(), row.cachedAfter);
    ::Alert* alert = controller->currentAlert();
    switch (row.alert) {
    case Alert::none:
        EXPECT_FALSE(alert && alert->isVisible());
        break;
    case Alert::onlyOne:
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->icon(), QMessageBox::Information);
        EXPECT_EQ(alert->text(), QStringLiteral("Switch certificate…"));
        EXPECT_EQ(alert->informativeText(), QStringLiteral("Your account has only one signing certificate."));
        EXPECT_EQ(alert->buttons().size(), 1);
        break;
    case Alert::error:
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->icon(), QMessageBox::Warning);
        EXPECT_EQ(alert->text(), QStringLiteral("Switch certificate…"));
        EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("Down for maintenance")))
            << alert->informativeText().toStdString();
        EXPECT_EQ(alert->textFormat(), Qt::PlainText);
        break;
    }
}

const QStringList three{"cred-ana-1", "cred-ana-2", "cred-old"};

INSTANTIATE_TEST_SUITE_P(
    Menu, SwitchListing,
    testing::Values(
        ListingCase{"CachedListIsShownAtOnceThenRefreshed", three, {"cred-ana-2"}, true, false,
                    true, {"cred-ana-1", "cred-ana-2"}, Alert::none, 2, {"cred-ana-1", "cred-ana-2"}},
        ListingCase{"LoadingCardsBecomeTheFreshList", {"cred-ana-1"}, {"cred-ana-2", "cred-ana-3"}, true, false,
                    true, {"cred-ana-1", "cred-ana-2", "cred-ana-3"}, Alert::none, 3,
                    {"cred-ana-1", "cred-ana-2", "cred-ana-3"}},
        ListingCase{"LoadingThenOnlyOneCertificate", {}, {}, true, false,
                    false, {}, Alert::onlyOne, 1, {"cred-ana-1"}},
        ListingCase{"CachedListThenOnlyOneCertificateClosesTheChooser", three, {}, true, false,
                    false, {}, Alert::onlyOne, 1, {"cred-ana-1"}},
        ListingCase{"CredentialsWithoutCertificateAreNeverOffered", {}, {}, false, false,
                    false, {}, Alert::onlyOne, 0, {}},
        ListingCase{"AFailedRefreshKeepsTheCachedListSilently", three, {"cred-ana-2"}, true, true,
                    true, {"cred-ana-1", "cred-ana-2", "cred-old"}, Alert::none, 3, three},
        ListingCase{"AFailedListingWhileLoadingShowsTheError", {"cred-ana-1"}, {"cred-ana-2"}, true, true,
                    false, {}, Alert::error, 1, {"cred-ana-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An Info.json that names no usable service: a switch that has no list from
// before says why it cannot ask for one, naming the key, and sends nothing;
// one with a list from before still switches from it.
TEST_F(SwitchFlow, AWrongConfigurationIsSaidWhenTheListMustComeFromTheService) {
    const RestService::ConfigurationProblem problem{QString(), {QStringLiteral("KorvalithApiBaseURL")}, QString()};
    RestService misconfigured{RestService::Configuration{service.apiBaseUrl(), service.authBaseUrl(),
                                                         service.settings.clientID, {}, problem}};
    MenuBarController::Environment wrong = environment();
    wrong.service = &misconfigured;
    controller = std::make_unique<MenuBarController>(wrong);
    service.clearRequests();

    cache({QStringLiteral("cred-ana-1")});
    controller->switchCertificate();
    ASSERT_TRUE(spinUntil([&] { return controller->currentAlert() && controller->currentAlert()->isVisible(); }, 60s));
    ::Alert* alert = controller->currentAlert();
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    EXPECT_EQ(alert->informativeText(), problem.userText());
    EXPECT_FALSE(chooser().win()->isVisible());
    alert->done(0);

    cache(three);
    controller->switchCertificate();
    ASSERT_TRUE(spinUntil([&] { return !chooser().isRefreshing(); }, 60s));
    EXPECT_TRUE(chooser().isOpen()) << "the list from before stays to choose from";
    EXPECT_EQ(cachedIds(), three);
    chooser().dismiss();
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(SwitchFlow, TheFreshListIsLoggedWithTheActiveCredential) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Popescu (firma)"));
    addCredential(QStringLiteral("cred-nocert"), QStringLiteral("Fara"), false);
    LogCapture log;
    controller->switchCertificate();
    ASSERT_TRUE(settled(log));
    EXPECT_EQ(log.count(QStringLiteral("INFO Switch: 2 certificate, activ=cred-ana-1, oferite=cred-ana-1,cred-ana-2")), 1)
        << log.lines().join(u'\n').toStdString();
}

TEST_F(SwitchFlow, ClosingTheChooserBeforeTheListArrivesStillStoresIt) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Popescu (firma)"));
    cache(three);
    LogCapture log;
    controller->switchCertificate();
    QTest::keyClick(chooser().win(), Qt::Key_Escape);
    EXPECT_EQ(log.count(QStringLiteral("INFO Switch: ales=anulat")), 1);
    ASSERT_TRUE(settled(log));
    EXPECT_EQ(RemoteSessionStore::credentialCount(), 2);
    EXPECT_EQ(cachedIds(), (QStringList{"cred-ana-1", "cred-ana-2"}));
    EXPECT_FALSE(chooser().win()->isVisible());
    EXPECT_EQ(controller->currentAlert(), nullptr);
}

TEST_F(SwitchFlow, WithoutASessionNothingHappens) {
    RemoteSessionStore::clear();
    controller->switchCertificate();
    spinUntil([] { return false; }, 100ms);
    EXPECT_FALSE(chooser().win()->isVisible());
    EXPECT_TRUE(service.requestsTo(FakeSigningService::listPath).isEmpty());
}

// ---- the choice ----

TEST_F(SwitchFlow, ChoosingAnotherCredentialInstallsItAndKeepsTheStoredRefreshToken) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Popescu (firma)"));
    LogCapture log;
    openWithFreshList(log);
    ASSERT_TRUE(chooseCard(chooser(), QStringLiteral("Ana Popescu (firma)")));

    ASSERT_TRUE(spinUntil([&] { return center.added.size() == 1; }, 60s));
    EXPECT_EQ(center.added.front().body,
              QStringLiteral("The certificate 'Ana Popescu (firma)' was imported and registered."));
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu (firma)"});
    EXPECT_EQ(publishedNames(), std::vector<std::string>{"Ana Popescu (firma)"});
    const auto session = RemoteSessionStore::load();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->credentialID, QStringLiteral("cred-ana-2"));
    EXPECT_EQ(session->email, service.defaultUser().email);
    EXPECT_EQ(session->refreshToken, storedRefresh);
    EXPECT_EQ(titles(controller->menu(), QStringLiteral("menu.certificate")),
              QStringList{"Certificate: Ana Popescu (firma)"})
        << "rebuilt after the switch";
    EXPECT_EQ(log.count(QStringLiteral("INFO Switch: ales=cred-ana-2")), 1);
    EXPECT_EQ(controller->currentAlert(), nullptr);
}

TEST_F(SwitchFlow, ChoosingTheActiveCredentialOrCancellingOnlyLogs) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Popescu (firma)"));
    struct Row {
        const char* name;
        bool cancel;
        const char* logged;
    } const rows[] = {
        {"the active one", false, "INFO Switch: ales=cred-ana-1"},
        {"cancel", true, "INFO Switch: ales=anulat"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        openWithFreshList(log);
        if (row.cancel) chooser().didTapCancel();
        else chooser().complete(chooser().credentials().at(chooser().selectedIndex()));
        EXPECT_EQ(log.count(QString::fromUtf8(row.logged)), 1);
        spinUntil([] { return false; }, 100ms);
        EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu"});
        EXPECT_EQ(RemoteSessionStore::load()->credentialID, QStringLiteral("cred-ana-1"));
        EXPECT_TRUE(center.added.empty());
        EXPECT_EQ(controller->currentAlert(), nullptr);
    }
}

TEST_F(SwitchFlow, AFailedInstallationWarnsWithTheError) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Popescu (firma)"));
    LogCapture log;
    openWithFreshList(log);
    // The certificate folder cannot be written: a file stands in its place.
    QDir(CertificateManager::certificateDir()).removeRecursively();
    testsupport::writeAll(CertificateManager::certificateDir(), "in the way");
    ASSERT_TRUE(chooseCard(chooser(), QStringLiteral("Ana Popescu (firma)")));

    ASSERT_TRUE(spinUntil([&] { return controller->currentAlert() && controller->currentAlert()->isVisible(); }, 60s));
    ::Alert* alert = controller->currentAlert();
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    EXPECT_EQ(alert->text(), QStringLiteral("Switch certificate…"));
    EXPECT_FALSE(alert->informativeText().isEmpty());
    EXPECT_EQ(RemoteSessionStore::load()->credentialID, QStringLiteral("cred-ana-1"));
    EXPECT_TRUE(center.added.empty());
    QFile::remove(CertificateManager::certificateDir());
}

TEST_F(SwitchFlow, AFailedPublicationWarnsWithTheLabelInsteadOfTheNotification) {
    addCredential(QStringLiteral("cred-ana-2"), QStringLiteral("Ana Popescu (firma)"));
    LogCapture log;
    openWithFreshList(log);
    QFile::remove(userModules() + QStringLiteral("/") + TokenProvisioner::driverIdentifier + QStringLiteral(".module"));
    ASSERT_TRUE(chooseCard(chooser(), QStringLiteral("Ana Popescu (firma)")));

    ASSERT_TRUE(spinUntil([&] { return controller->currentAlert() && controller->currentAlert()->isVisible(); }, 60s));
    ::Alert* alert = controller->currentAlert();
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    EXPECT_EQ(alert->text(), QStringLiteral("Switch certificate…"));
    EXPECT_TRUE(alert->informativeText().startsWith(
        QStringLiteral("Certificate saved locally as 'Ana Popescu (firma)', but the token's registration failed: ")))
        << alert->informativeText().toStdString();
    EXPECT_EQ(storedCertificates(), QStringList{"Ana Popescu (firma)"});
    EXPECT_EQ(titles(controller->menu(), QStringLiteral("menu.certificate")),
              QStringList{"Certificate: Ana Popescu (firma)"});
    EXPECT_TRUE(center.added.empty());
}

}  // namespace
