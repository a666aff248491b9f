/*
 * Tests NotificationService against two backends. One is a D-Bus notification centre talking to a
 * fake notification server on the session bus; the other is an in-memory fake centre whose
 * permission status and answer each case sets. The tests check the fields of every posted
 * notification, the escaping of the certificate label for markup and plain servers, and which
 * permission states lead to asking, posting or skipping. They also check the exact log lines each
 * outcome writes: the notification text is expected in English while the log lines are expected in
 * Romanian.
 */
#include "agent/foundation/Localizer.h"
#include "agent/foundation/NotificationService.h"
#include "platform/notifications/DBusNotificationCenter.h"
#include "tests/fakes/FakeNotificationCenter.h"
#include "tests/fakes/FakeNotificationServer.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/LogCapture.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using platform::notifications::AuthorizationStatus;
using platform::notifications::DBusNotificationCenter;

namespace {

// A fixed prefix followed by an upper-case UUID in 8-4-4-4-12 hex groups; the anchors reject any
// text before or after it.
const QRegularExpression requestIdentifier(
    QStringLiteral("^ro\\.mirovance\\.korvalith\\.import\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));

// Members are built in declaration order: the server first, so the centre can target its service
// name, then the service over that centre, and the capture last, so it sees only lines logged from
// then on.
class OverBus : public ::testing::Test {
protected:
    void SetUp() override {
        Localizer::shared().setLanguageOverride(AppLanguage::english);
        // An assertion failing in SetUp skips the test body, so without a session bus every test
        // of this fixture stops here.
        ASSERT_TRUE(server.registered()) << "the tests need a session bus (scripts/test provides one)";
    }

    FakeNotificationServer server;
    DBusNotificationCenter center{QDBusConnection::sessionBus(), server.service()};
    NotificationService service{center};
    LogCapture log;
};

// Two imports of the same name must still give two separate notifications, and the single start-up
// grant must serve both.
TEST_F(OverBus, StartUpPermissionThenTwoImportsPostTwoNotificationsWithTheirOwnIdentifiers) {
    QCoro::waitFor(service.requestAuthorization());
    QCoro::waitFor(service.notifyImported(QStringLiteral("Ana Pop")));
    QCoro::waitFor(service.notifyImported(QStringLiteral("Ana Pop")));

    // This is an ASSERT rather than an EXPECT because identifiers[0] and identifiers[1] are read
    // after the loop.
    ASSERT_EQ(server.received.size(), 2u);
    EXPECT_EQ(server.serverInformationCalls, 1) << "a granted permission is not asked for again";
    QStringList identifiers;
    for (const auto& notification : server.received) {
        EXPECT_EQ(notification.appName, QStringLiteral("Korvalith"));
        EXPECT_EQ(notification.summary, QStringLiteral("Import successful"));
        EXPECT_EQ(notification.body, QStringLiteral("The certificate 'Ana Pop' was imported and registered."));
        EXPECT_EQ(notification.replacesId, 0u) << "an import must never replace an earlier notification";
        EXPECT_EQ(notification.hints.value(QStringLiteral("sound-name")).toString(),
                  QStringLiteral("message-new-instant"));
        // The request identifier travels as a hint; it is collected here so the two notifications
        // can be compared afterwards.
        identifiers << notification.hints.value(QStringLiteral("x-korvalith-request-id")).toString();
        EXPECT_TRUE(requestIdentifier.match(identifiers.last()).hasMatch()) << identifiers.last().toStdString();
    }
    EXPECT_NE(identifiers[0], identifiers[1]);
    // The expected order is one grant line from the start-up request, then one line per posted
    // notification, with no second grant line.
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("INFO Notificări: autorizare acordată"),
                                        QStringLiteral("INFO Notificare import afișată"),
                                        QStringLiteral("INFO Notificare import afișată")}));
}

// Without an earlier requestAuthorization, notifyImported asks for permission itself, exactly
// once, and then posts.
TEST_F(OverBus, AFirstImportWithoutStartUpRequestAsksThenPosts) {
    QCoro::waitFor(service.notifyImported(QStringLiteral("x")));

    EXPECT_EQ(server.serverInformationCalls, 1);
    EXPECT_EQ(server.received.size(), 1u);
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("INFO Notificări: autorizare acordată"),
                                        QStringLiteral("INFO Notificare import afișată")}));
}

// The server rejects the Notify call. waitFor still returns, so the failure stays inside the
// service: nothing is received and the last line carries the server's message after the dash.
TEST_F(OverBus, ARefusedNotificationIsLoggedAndTheImportGoesOn) {
    server.failNotifyWith = QStringLiteral("too many notifications");
    QCoro::waitFor(service.notifyImported(QStringLiteral("x")));

    EXPECT_TRUE(server.received.empty());
    EXPECT_EQ(log.lines().last(), QStringLiteral("ERROR Notificare import eșuată — too many notifications"));
}

// The centre targets a bus name that no one owns. Both calls then fail at the permission step, so
// both lines are authorization failures and no import notification is attempted.
TEST(NoNotificationServer, PermissionAndImportLogTheFailureAndReturn) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "the tests need a session bus";
    DBusNotificationCenter center{QDBusConnection::sessionBus(),
                                  QStringLiteral("ro.mirovance.korvalith.test.NobodyHere")};
    NotificationService service{center};
    LogCapture log;

    QCoro::waitFor(service.requestAuthorization());
    QCoro::waitFor(service.notifyImported(QStringLiteral("x")));

    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 2);
    for (const QString& line : lines) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("ERROR Notificări: autorizare eșuată — "))) << line.toStdString();
        // Checks that some reason text follows the dash, not just the fixed prefix.
        EXPECT_GT(line.size(), QStringLiteral("ERROR Notificări: autorizare eșuată — ").size()) << "the reason is named";
    }
}

// The body as the server receives it, for servers that read markup and for
// those that show the text as it is.
struct BodyCase {
    // The certificate name handed to notifyImported, as UTF-8.
    const char* label;
    // When false, the test narrows the server's capability list so it no longer reports markup
    // support.
    bool serverReadsMarkup;
    // The exact body the server must receive for this label.
    const char* body;
};

// Names each case in gtest output as the label plus "(markup)" or "(plain)".
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.label << (c.serverReadsMarkup ? " (markup)" : " (plain)"); }

// Reuses OverBus, so each case gets a fresh fake server, centre, service and capture.
class NotificationBody : public OverBus, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(NotificationBody, ShowsTheLabelAsWritten) {
    // Plain cases replace the capability list with only "body" and "sound"; markup cases keep the
    // fake server's own list.
    if (!GetParam().serverReadsMarkup) server.capabilities = {QStringLiteral("body"), QStringLiteral("sound")};
    QCoro::waitFor(service.notifyImported(QString::fromUtf8(GetParam().label)));

    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0].body, QString::fromUtf8(GetParam().body));
}

// A markup server gets the label escaped, so "<b>A&B</b>" becomes "&lt;b&gt;A&amp;B&lt;/b&gt;",
// while a plain server gets it verbatim. An existing entity is escaped again ("&amp;" becomes
// "&amp;amp;"). Quotes, "%" and "%@ %1" pass through unchanged, so the label is never treated as a
// format argument.
INSTANTIATE_TEST_SUITE_P(
    Labels, NotificationBody,
    ::testing::Values(
        BodyCase{"<b>A&B</b>", true, "The certificate '&lt;b&gt;A&amp;B&lt;/b&gt;' was imported and registered."},
        BodyCase{"<b>A&B</b>", false, "The certificate '<b>A&B</b>' was imported and registered."},
        BodyCase{"&amp;", true, "The certificate '&amp;amp;' was imported and registered."},
        BodyCase{"50% \"sure\" 'x'", true, "The certificate '50% \"sure\" 'x'' was imported and registered."},
        BodyCase{"%@ %1", true, "The certificate '%@ %1' was imported and registered."}),
    [](const auto& info) {
        // Labels repeat and are not valid identifiers, so case names come from the server kind
        // plus the case index, for example "MarkupServer0" or "PlainServer1".
        return std::string(info.param.serverReadsMarkup ? "MarkupServer" : "PlainServer") + std::to_string(info.index);
    });

// The permission states the desktop may report, through a centre in memory.
struct PermissionCase {
    const char* name;
    // What the centre reports before anything is asked.
    AuthorizationStatus status;
    // The reply to a permission request: a granted flag plus an optional error text.
    platform::notifications::Authorization answer;
    // How many times the service must ask the centre; only notDetermined cases expect 1.
    int expectedRequests;
    // Whether exactly one notification must be added to the centre.
    bool posted;
    const char* lastLine;
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class Permission : public ::testing::TestWithParam<PermissionCase> {};

// Each case builds its own fake centre, service and capture, so counters and log lines never carry
// over between cases.
TEST_P(Permission, PostsOnlyWhenAllowed) {
    const auto& c = GetParam();
    FakeNotificationCenter center;
    center.status = c.status;
    center.answer = c.answer;
    NotificationService service{center};
    LogCapture log;

    QCoro::waitFor(service.notifyImported(QStringLiteral("x")));

    EXPECT_EQ(center.authorizationRequests, c.expectedRequests);
    EXPECT_EQ(center.added.size(), c.posted ? 1u : 0u);
    ASSERT_FALSE(log.lines().isEmpty());
    EXPECT_EQ(log.lines().last(), QString::fromUtf8(c.lastLine));
}

// Authorized and provisional post without asking. Denied and ephemeral skip without asking and log
// INFO, not ERROR. NotDetermined asks once: a refusal skips with INFO, an error text turns the
// line into ERROR quoting it, and a grant posts.
INSTANTIATE_TEST_SUITE_P(
    States, Permission,
    ::testing::Values(
        PermissionCase{"Authorized", AuthorizationStatus::authorized, {true, std::nullopt}, 0, true,
                       "INFO Notificare import afișată"},
        PermissionCase{"Provisional", AuthorizationStatus::provisional, {true, std::nullopt}, 0, true,
                       "INFO Notificare import afișată"},
        PermissionCase{"Denied", AuthorizationStatus::denied, {true, std::nullopt}, 0, false,
                       "INFO Notificări: neautorizate — notificare import omisă"},
        PermissionCase{"Ephemeral", AuthorizationStatus::ephemeral, {true, std::nullopt}, 0, false,
                       "INFO Notificări: neautorizate — notificare import omisă"},
        PermissionCase{"UndecidedThenRefused", AuthorizationStatus::notDetermined, {false, std::nullopt}, 1, false,
                       "INFO Notificări: autorizare refuzată — notificare import omisă"},
        PermissionCase{"UndecidedThenError", AuthorizationStatus::notDetermined,
                       {false, QStringLiteral("no daemon")}, 1, false,
                       "ERROR Notificări: autorizare eșuată — no daemon"},
        PermissionCase{"UndecidedThenGranted", AuthorizationStatus::notDetermined, {true, std::nullopt}, 1, true,
                       "INFO Notificare import afișată"}),
    [](const auto& info) { return std::string(info.param.name); });

// requestAuthorization on its own must log exactly one line per answer. An answer that carries an
// error text is logged as ERROR, not as a plain refusal.
TEST(RequestAuthorization, LogsTheAnswer) {
    const struct {
        platform::notifications::Authorization answer;
        const char* line;
    } cases[] = {
        {{true, std::nullopt}, "INFO Notificări: autorizare acordată"},
        {{false, std::nullopt}, "INFO Notificări: autorizare refuzată"},
        {{false, QStringLiteral("gone")}, "ERROR Notificări: autorizare eșuată — gone"},
    };
    // A new centre, service and capture are made on every iteration, so each case's lines are
    // compared alone.
    for (const auto& c : cases) {
        FakeNotificationCenter center;
        center.answer = c.answer;
        NotificationService service{center};
        LogCapture log;
        QCoro::waitFor(service.requestAuthorization());
        EXPECT_EQ(log.lines(), QStringList{QString::fromUtf8(c.line)});
    }
}

}  // namespace
