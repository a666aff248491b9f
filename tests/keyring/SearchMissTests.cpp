// A removal whose search by attributes finds nothing while a locked
// collection still holds items. gnome-keyring does this at times under load
// (about 1 in 40 searches with other tests using it beside), which no test can
// bring about on demand: a Secret Service of the test's own, alone on a bus of
// its own, answers every search with nothing and lists its collections as the
// case says. The store runs in a process of its own on that bus.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToolRun.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using testsupport::PrivateSessionBus;

namespace {

constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* loginPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* otherPath = "/org/freedesktop/secrets/collection/other";

const QString storeService = QStringLiteral("ro.mirovance.korvalith.helper.remote-session");
const QString storeAccount = QStringLiteral("korvalith-session");

// What a collection's items show of their attributes.
enum class Shown {
    theItem,    // the store's schema, service and account
    another,    // the store's schema and service, another account
    hashed,     // as a keyring loaded locked shows them: hashed values, no schema
    nothing,    // the property cannot be read
};

struct Collection {
    const char* path;
    bool locked;
    int items;
    Shown shown = Shown::another;
};

// Owns org.freedesktop.secrets on the bus at `address`; its connection's
// worker thread answers each call as it comes. The default alias names the
// login collection, unlocked and empty.
class SearchMissingService {
public:
    SearchMissingService(const QByteArray& address, std::vector<Collection> collections)
        : state_(std::make_shared<State>()) {
        state_->collections = std::move(collections);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_) {
            g_dbus_connection_add_filter(connection_, &SearchMissingService::answer, new std::shared_ptr<State>(state_),
                                         [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
            GVariant* owned = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, &error);
            if (owned) {
                guint32 reply = 0;
                g_variant_get(owned, "(u)", &reply);
                owns_ = reply == 1;
                g_variant_unref(owned);
            }
        }
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    ~SearchMissingService() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    SearchMissingService(const SearchMissingService&) = delete;
    SearchMissingService& operator=(const SearchMissingService&) = delete;

    bool owns() const { return owns_; }
    int searches() const { return state_->searches.load(); }

private:
    struct State {
        std::vector<Collection> collections;
        std::atomic<int> searches{0};
    };

    static GVariant* paths(const std::vector<const char*>& list) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
        for (const char* path : list) g_variant_builder_add(&builder, "o", path);
        return g_variant_builder_end(&builder);
    }

    static GVariant* attributes(Shown shown) {
        const QByteArray service = storeService.toUtf8();
        const QByteArray account = shown == Shown::theItem ? storeAccount.toUtf8() : QByteArray("korvalith-user");
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        if (shown == Shown::hashed) {
            g_variant_builder_add(&builder, "{ss}", "service", "0e4d1f9a5c3b7e26");
            g_variant_builder_add(&builder, "{ss}", "account", "8b1a9953c4611296");
        } else {
            g_variant_builder_add(&builder, "{ss}", "xdg:schema", "ro.mirovance.korvalith.GenericPassword");
            g_variant_builder_add(&builder, "{ss}", "service", service.constData());
            g_variant_builder_add(&builder, "{ss}", "account", account.constData());
        }
        return g_variant_builder_end(&builder);
    }

    // The value of one property; nullptr when the object has none of that name.
    static GVariant* value(const State& state, const char* path, const char* name) {
        if (g_strcmp0(path, servicePath) == 0) {
            if (g_strcmp0(name, "Collections") != 0) return nullptr;
            std::vector<const char*> list;
            for (const Collection& collection : state.collections) list.push_back(collection.path);
            return paths(list);
        }
        for (const Collection& collection : state.collections) {
            const QByteArray itemPrefix = QByteArray(collection.path) + '/';
            if (QByteArray(path).startsWith(itemPrefix) && g_strcmp0(name, "Attributes") == 0)
                return collection.shown == Shown::nothing ? nullptr : attributes(collection.shown);
            if (g_strcmp0(path, collection.path) != 0) continue;
            if (g_strcmp0(name, "Locked") == 0) return g_variant_new_boolean(collection.locked);
            if (g_strcmp0(name, "Label") == 0) return g_variant_new_string(collection.path);
            if (g_strcmp0(name, "Created") == 0 || g_strcmp0(name, "Modified") == 0) return g_variant_new_uint64(0);
            if (g_strcmp0(name, "Items") == 0) {
                std::vector<QByteArray> names;
                for (int i = 1; i <= collection.items; ++i) names.push_back(QByteArray(collection.path) + '/' + QByteArray::number(i));
                std::vector<const char*> list;
                for (const QByteArray& item : names) list.push_back(item.constData());
                return paths(list);
            }
        }
        return nullptr;
    }

    // The reply's body for a call this service knows; nullptr for any other.
    static GVariant* reply(State& state, GDBusMessage* call) {
        const char* path = g_dbus_message_get_path(call);
        const char* interface = g_dbus_message_get_interface(call);
        const char* member = g_dbus_message_get_member(call);
        GVariant* body = g_dbus_message_get_body(call);
        if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 && g_strcmp0(member, "Get") == 0) {
            const char* name = nullptr;
            g_variant_get(body, "(&s&s)", nullptr, &name);
            GVariant* found = value(state, path, name);
            return found ? g_variant_new("(v)", found) : nullptr;
        }
        if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 && g_strcmp0(member, "GetAll") == 0) {
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            for (const char* name : {"Collections", "Locked", "Label", "Created", "Modified", "Items"})
                if (GVariant* found = value(state, path, name)) g_variant_builder_add(&all, "{sv}", name, found);
            return g_variant_new("(a{sv})", &all);
        }
        if (g_strcmp0(path, servicePath) != 0 || g_strcmp0(interface, "org.freedesktop.Secret.Service") != 0) return nullptr;
        if (g_strcmp0(member, "SearchItems") == 0) {
            ++state.searches;
            return g_variant_new("(@ao@ao)", paths({}), paths({}));
        }
        if (g_strcmp0(member, "ReadAlias") == 0) return g_variant_new("(o)", loginPath);
        return nullptr;
    }

    // On the connection's worker thread.
    static GDBusMessage* answer(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        GVariant* body = reply(state, message);
        GDBusMessage* answered = body ? g_dbus_message_new_method_reply(message)
                                      : g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod",
                                                                        "not in this stand-in");
        if (body) g_dbus_message_set_body(answered, body);
        g_dbus_connection_send_message(connection, answered, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(answered);
        g_object_unref(message);
        return nullptr;
    }

    std::shared_ptr<State> state_;
    GDBusConnection* connection_ = nullptr;
    bool owns_ = false;
};

struct MissCase {
    const char* name;
    std::vector<Collection> collections;
    QString said;  // "removed" or "kept"
};

void PrintTo(const MissCase& c, std::ostream* os) { *os << c.name; }

class SearchMiss : public ::testing::TestWithParam<MissCase> {};

// Gone only when no locked collection lists an item that may be the one the
// search missed: one whose whole attributes name another pair is not; one
// that shows them hashed, or not at all, may be.
TEST_P(SearchMiss, ARemovalIsGoneOnlyWhenNoLockedItemMayBeIt) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) << "dbus-daemon is missing";
    PrivateSessionBus bus;
    ASSERT_EQ(bus.start(PrivateSessionBus::Activation::none), QString());
    const SearchMissingService secrets(bus.address().toUtf8(), GetParam().collections);
    ASSERT_TRUE(secrets.owns());

    const testsupport::ToolRun run = testsupport::runTool(
        QStringLiteral(SECRET_STORE_TOOL),
        {QStringLiteral("remove"), storeService, storeAccount},
        bus.on(QProcessEnvironment::systemEnvironment()));

    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_GE(secrets.searches(), 1) << "the store never searched: " << run.output.toStdString();
    const QStringList lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(lines.value(lines.size() - 1), GetParam().said) << run.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Collections, SearchMiss,
    ::testing::Values(
        MissCase{"LockedCollectionHoldingTheItem", {{loginPath, false, 0}, {otherPath, true, 2, Shown::theItem}},
                 QStringLiteral("kept")},
        MissCase{"LockedItemsShowingHashedAttributes", {{loginPath, false, 0}, {otherPath, true, 1, Shown::hashed}},
                 QStringLiteral("kept")},
        MissCase{"LockedItemsShowingNoAttributes", {{loginPath, false, 0}, {otherPath, true, 1, Shown::nothing}},
                 QStringLiteral("kept")},
        MissCase{"LockedCollectionHoldingOnlyOtherItems", {{loginPath, false, 0}, {otherPath, true, 3, Shown::another}},
                 QStringLiteral("removed")},
        MissCase{"LockedCollectionHoldingNothing", {{loginPath, false, 0}, {otherPath, true, 0}}, QStringLiteral("removed")},
        MissCase{"ItemsOnlyInUnlockedCollections", {{loginPath, false, 3}, {otherPath, false, 1}},
                 QStringLiteral("removed")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
