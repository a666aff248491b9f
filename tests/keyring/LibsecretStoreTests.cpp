// The secret store against a real Secret Service: the keyring daemon that the
// test command starts on its private session bus. Items use a service name of
// their own per process, so a run on a desktop never touches the agent's items.
// Locked items live in a collection each test makes for itself, so locking
// never touches the login keyring that tests running beside them use.
#pragma push_macro("signals")
#undef signals
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/secrets/LibsecretStore.h"
#include "tests/keyring/NoPrompter.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

// True when the Secret Service name is owned right now, or when the bus lists it among the names
// it can start on demand, since the first libsecret call then starts it. With no session bus
// connection, or a failed ListActivatableNames call (an invalid reply), the answer is false.
bool secretServiceOnTheBus() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(name)) return true;
    const QDBusReply<QStringList> activatable =
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"),
                                                QStringLiteral("ListActivatableNames")));
    return activatable.isValid() && activatable.value().contains(name);
}

// The store's schema, and one pair's attributes for a libsecret call.
const SecretSchema* storeSchema() {
    // Static so the pointer handed to libsecret stays valid for every call. The attribute list
    // ends at the entry whose name is nullptr, and its names and the schema name must match the
    // store's own so that these searches and creations see the store's items.
    static const SecretSchema schema = {platform::LibsecretStore::schemaName(),
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Builds the GHashTable of attributes that libsecret calls take. The table stores pointers into
// service_ and account_ and has no destroy functions, so it copies nothing. The byte arrays must
// therefore outlive it, which member order ensures.
class PairAttributes {
public:
    PairAttributes(const QString& service, const QString& account)
        : service_(service.toUtf8()), account_(account.toUtf8()), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
    }
    ~PairAttributes() { g_hash_table_unref(table_); }
    // Copying is deleted because a copy would share table_ and unref it twice.
    PairAttributes(const PairAttributes&) = delete;
    PairAttributes& operator=(const PairAttributes&) = delete;
    GHashTable* table() const { return table_; }

private:
    QByteArray service_;
    QByteArray account_;
    GHashTable* table_;
};

// Takes ownership of a GError. It reports the error as a non-fatal test failure and frees it; a
// null error means success, and nothing happens.
void failOn(GError* error) {
    if (!error) return;
    ADD_FAILURE() << error->message;
    g_error_free(error);
}

// How many items carry exactly these attributes, locked or not.
int itemCount(const QString& service, const QString& account) {
    const PairAttributes attributes(service, account);
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    // If the service could not be got, error is already set and both vectors stay null, so the
    // count below is 0 after failOn has reported it.
    if (secretService)
        secret_service_search_for_dbus_paths_sync(secretService, storeSchema(), attributes.table(), nullptr, &unlocked,
                                                  &locked, &error);
    failOn(error);
    // Each vector is null or NULL-terminated; the count sums both, so 2 unlocked paths and 1
    // locked give 3. g_strfreev accepts null.
    const int count = int((unlocked ? g_strv_length(unlocked) : 0) + (locked ? g_strv_length(locked) : 0));
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (secretService) g_object_unref(secretService);
    return count;
}

// Another item with exactly these attributes beside the one the store keeps,
// as a program that does not replace its items leaves them.
void addCopy(const QString& service, const QString& account, const QByteArray& value) {
    // Creates with SECRET_ITEM_CREATE_NONE rather than replace, so the store's item with the same
    // attributes stays and the pair ends up with several items.
    const PairAttributes attributes(service, account);
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    // Each step runs only if the one before succeeded, so a failure leaves the later pointers
    // null, and failOn reports the single error.
    SecretCollection* collection =
        secretService ? secret_collection_for_alias_sync(secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                         nullptr, &error)
                      : nullptr;
    SecretValue* secret = secret_value_new(value.constData(), gssize(value.size()), "application/octet-stream");
    SecretItem* item = collection ? secret_item_create_sync(collection, storeSchema(), attributes.table(), "copy", secret,
                                                            SECRET_ITEM_CREATE_NONE, nullptr, &error)
                                  : nullptr;
    failOn(error);
    EXPECT_NE(item, nullptr);
    if (item) g_object_unref(item);
    secret_value_unref(secret);
    if (collection) g_object_unref(collection);
    if (secretService) g_object_unref(secretService);
}

// Lets Service release its reference to the SecretService when it goes out of scope.
struct ServiceUnref {
    void operator()(SecretService* service) const { g_object_unref(service); }
};
using Service = std::unique_ptr<SecretService, ServiceUnref>;

// SECRET_SERVICE_OPEN_SESSION opens the transfer session that secret_service_encode_dbus_secret
// needs when TestCollection encodes its password.
Service secretService() {
    GError* error = nullptr;
    Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    failOn(error);
    return service;
}

// A keyring collection made through gnome-keyring's prompt-free interface
// with the given password, deleted again at the end. gnome-keyring unlocks a
// collection whose password is empty without asking anyone; any other needs
// a prompt.
class TestCollection {
public:
    // If the service or the creation call fails, path_ stays empty. made() then returns false and
    // the destructor does nothing.
    explicit TestCollection(const QByteArray& password) : service_(secretService()), password_(password) {
        if (!service_) return;
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("korvalith-tests"));
        // CreateWithMasterPassword takes the collection's properties and the encoded password; its
        // answer holds the new collection's object path.
        GVariant* answer = call("CreateWithMasterPassword", g_variant_new("(a{sv}@(oayays))", &properties, secret()));
        if (!answer) return;
        const gchar* created = nullptr;
        // "&o" only borrows the path from answer, so path_ copies it before answer is
        // unreferenced.
        g_variant_get(answer, "(&o)", &created);
        path_ = created;
        g_variant_unref(answer);
    }
    // Tests leave the collection locked, so it is first unlocked with the same password and then
    // deleted. A failed unlock is reported through call; an error from Delete is freed without
    // failing the test.
    ~TestCollection() {
        if (path_.isEmpty()) return;
        if (GVariant* unlocked = call("UnlockWithMasterPassword", g_variant_new("(o@(oayays))", path_.constData(), secret())))
            g_variant_unref(unlocked);
        GError* error = nullptr;
        GVariant* deleted = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())), "org.freedesktop.secrets", path_.constData(),
            "org.freedesktop.Secret.Collection", "Delete", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (deleted) g_variant_unref(deleted);
        if (error) g_error_free(error);
    }
    TestCollection(const TestCollection&) = delete;
    TestCollection& operator=(const TestCollection&) = delete;

    bool made() const { return !path_.isEmpty(); }

    // How many items the collection holds, locked or not, as the collection
    // itself lists them. With other tests using the service beside this one,
    // a search by attributes at times found none of a locked collection's
    // items while the collection still listed them.
    int itemCount() const {
        GError* error = nullptr;
        GVariant* items = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())), "org.freedesktop.secrets", path_.constData(),
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Items"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        failOn(error);
        if (!items) return -1;
        GVariant* list = nullptr;
        g_variant_get(items, "(v)", &list);
        const int count = int(g_variant_n_children(list));
        g_variant_unref(list);
        g_variant_unref(items);
        return count;
    }

    // An item with the store's attributes, stored in this collection.
    bool put(const QString& service, const QString& account, const QByteArray& value) {
        const PairAttributes attributes(service, account);
        GError* error = nullptr;
        // Passing path_ as the collection makes the item land in this collection instead of the
        // default one.
        const gboolean stored = secret_password_storev_sync(storeSchema(), attributes.table(), path_.constData(), "test item",
                                                            value.constData(), nullptr, &error);
        failOn(error);
        return stored;
    }

    bool lock() {
        const gchar* paths[] = {path_.constData(), nullptr};
        gchar** locked = nullptr;
        GError* error = nullptr;
        // The returned count is how many of the given paths got locked; only one path is given, so
        // success is exactly 1.
        const gint count = secret_service_lock_dbus_paths_sync(service_.get(), paths, nullptr, &locked, &error);
        g_strfreev(locked);
        failOn(error);
        return count == 1;
    }

private:
    // Encodes password_ for the service's open session in the form the prompt-free calls take. The
    // SecretValue is released right after encoding.
    GVariant* secret() const {
        SecretValue* value = secret_value_new(password_.constData(), password_.size(), "text/plain");
        GVariant* encoded = secret_service_encode_dbus_secret(service_.get(), value);
        secret_value_unref(value);
        return encoded;
    }

    GVariant* call(const char* method, GVariant* parameters) const {
        GError* error = nullptr;
        // gnome-keyring's prompt-free methods live on this interface; the method name is appended
        // to it.
        const QByteArray name = QByteArray("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface.") + method;
        GVariant* answer = g_dbus_proxy_call_sync(G_DBUS_PROXY(service_.get()), name.constData(), parameters,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        // Errors become non-fatal failures that name the method. The caller gets null and decides
        // whether to go on.
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return answer;
    }

    Service service_;
    QByteArray password_;
    QByteArray path_;
};

class LibsecretStoreTest : public ::testing::Test {
protected:
    // Skips every test of the fixture when no Secret Service can be reached.
    void SetUp() override {
        if (!secretServiceOnTheBus())
            GTEST_SKIP() << "no Secret Service on the session bus (run the tests with scripts/test)";
    }
    // Removes both pairs the tests use, so an item a failing test left behind cannot leak into the
    // next test. Removing a pair that is not there is harmless, as the first test shows.
    void TearDown() override {
        store.remove(service, account);
        store.remove(service, otherAccount);
    }

    platform::LibsecretStore store;
    // The process id in the service name keeps runs beside each other from sharing items.
    const QString service =
        QStringLiteral("ro.mirovance.korvalith.tests.%1").arg(QCoreApplication::applicationPid());
    const QString account = QStringLiteral("korvalith-session");
    const QString otherAccount = QStringLiteral("korvalith-user");
};

TEST_F(LibsecretStoreTest, SavesReadsReplacesInPlaceAndDeletes) {
    EXPECT_EQ(store.read(service, account), std::nullopt);
    EXPECT_FALSE(store.contains(service, account));

    ASSERT_EQ(store.store(service, account, R"({"email":"ana@exemplu.ro"})"), 0);
    EXPECT_EQ(store.read(service, account), QByteArray(R"({"email":"ana@exemplu.ro"})"));
    EXPECT_TRUE(store.contains(service, account));

    // Two more stores must still leave one item: the store replaces the value in place instead of
    // adding a second item.
    ASSERT_EQ(store.store(service, account, "second"), 0);
    ASSERT_EQ(store.store(service, account, "third"), 0);
    EXPECT_EQ(itemCount(service, account), 1);
    EXPECT_EQ(store.read(service, account), QByteArray("third"));

    store.remove(service, account);
    EXPECT_EQ(itemCount(service, account), 0);
    EXPECT_EQ(store.read(service, account), std::nullopt);
    EXPECT_FALSE(store.contains(service, account));
    store.remove(service, account);  // deleting what is not there is fine
}

TEST_F(LibsecretStoreTest, ServiceAndAccountTogetherIdentifyAnItem) {
    ASSERT_EQ(store.store(service, account, "session"), 0);
    ASSERT_EQ(store.store(service, otherAccount, "user"), 0);
    EXPECT_EQ(store.read(service, account), QByteArray("session"));
    EXPECT_EQ(store.read(service, otherAccount), QByteArray("user"));
    EXPECT_FALSE(store.contains(service + QStringLiteral(".other"), account));

    store.remove(service, otherAccount);
    EXPECT_EQ(store.read(service, account), QByteArray("session"));
}

// One item comes from the store and two from addCopy, giving 3 for the pair. Each removeOne
// deletes a single item, so the counts run 2, 1, 0. After that the outcome is none, and the other
// account's item is never touched.
TEST_F(LibsecretStoreTest, RemoveOneTakesOneItemOfAPairAtATime) {
    ASSERT_EQ(store.store(service, account, "first"), 0);
    addCopy(service, account, "second");
    addCopy(service, account, "third");
    ASSERT_EQ(store.store(service, otherAccount, "other"), 0);
    ASSERT_EQ(itemCount(service, account), 3);

    using Outcome = platform::SecretStore::OneRemoval::Outcome;
    for (int left = 2; left >= 0; --left) {
        const auto removal = store.removeOne(service, account);
        EXPECT_EQ(removal.outcome, Outcome::deleted);
        EXPECT_EQ(removal.status, 0);
        EXPECT_EQ(itemCount(service, account), left);
    }
    EXPECT_EQ(store.removeOne(service, account).outcome, Outcome::none);
    EXPECT_EQ(store.read(service, otherAccount), QByteArray("other"));
}

TEST_F(LibsecretStoreTest, ValuesComeBackByteForByte) {
    // The zero byte and the invalid UTF-8 show that values are not treated as C strings or text.
    const QByteArray binary("\x00\xff\xc3\x28 \n\x01", 7);  // zero byte, invalid UTF-8
    ASSERT_EQ(store.store(service, account, binary), 0);
    EXPECT_EQ(store.read(service, account), binary);
    // An empty value still makes an item: contains is true even though the value read is empty.
    ASSERT_EQ(store.store(service, account, QByteArray()), 0);
    EXPECT_EQ(store.read(service, account), QByteArray());
    EXPECT_TRUE(store.contains(service, account));
}

TEST_F(LibsecretStoreTest, RemoveUnlocksALockedItemAndDeletesIt) {
    // An empty password lets gnome-keyring unlock the collection without a prompt, so remove can
    // unlock the item and delete it.
    TestCollection collection("");
    ASSERT_TRUE(collection.made());
    ASSERT_TRUE(collection.put(service, account, "session"));
    ASSERT_TRUE(collection.lock());
    ASSERT_EQ(itemCount(service, account), 1);

    EXPECT_TRUE(store.remove(service, account));

    EXPECT_EQ(itemCount(service, account), 0) << "the next read would unlock the item and bring it back";
}

TEST_F(LibsecretStoreTest, RemoveThatCannotUnlockSaysSoAndKeepsTheItem) {
    // A real password needs a prompt. NoPrompter takes the prompter role so that no prompt is ever
    // answered, which leaves remove unable to unlock the item.
    TestCollection collection("the collection password");
    ASSERT_TRUE(collection.made());
    ASSERT_TRUE(collection.put(service, account, "session"));
    ASSERT_TRUE(collection.put(service, otherAccount, "user"));
    ASSERT_TRUE(collection.lock());
    const NoPrompter noPrompter;
    ASSERT_TRUE(noPrompter.registered()) << "another password prompter runs on this session bus";

    EXPECT_FALSE(store.remove(service, account));

    // Counted through the collection's own listing, since an attribute search can miss a locked
    // collection's items.
    EXPECT_EQ(collection.itemCount(), 2) << "both items stay";
}

// A locked collection that holds only other items does not keep an item
// that is nowhere from being gone: the attributes its items show name
// another pair.
TEST_F(LibsecretStoreTest, ALockedCollectionOfOtherItemsLeavesAnAbsentItemGone) {
    TestCollection collection("the collection password");
    ASSERT_TRUE(collection.made());
    ASSERT_TRUE(collection.put(service, otherAccount, "user"));
    ASSERT_TRUE(collection.lock());
    const NoPrompter noPrompter;
    ASSERT_TRUE(noPrompter.registered()) << "another password prompter runs on this session bus";

    // True, because the only locked item has other attributes, so nothing matching the pair is
    // kept.
    EXPECT_TRUE(store.remove(service, account));

    EXPECT_EQ(collection.itemCount(), 1) << "the other item stays";
}

}  // namespace

namespace {

using Outcome = platform::SecretStore::Lookup::Outcome;

TEST_F(LibsecretStoreTest, LookupFindsAnItemOrSaysThereIsNone) {
    // Before anything is stored, lookup says absent rather than unanswered.
    EXPECT_EQ(store.lookup(service, account).outcome, Outcome::absent);
    ASSERT_EQ(store.store(service, account, "session"), 0);

    const auto found = store.lookup(service, account);

    EXPECT_EQ(found.outcome, Outcome::found);
    EXPECT_EQ(found.value, QByteArray("session"));
    EXPECT_EQ(store.lookup(service, otherAccount).outcome, Outcome::absent);
}

// gnome-keyring unlocks a collection without a password by itself; one with
// a password needs the prompt, which nobody answers here.
TEST_F(LibsecretStoreTest, ALockedItemIsUnlockedOrLeftUnanswered) {
    // One locked-collection scenario: its trace name, the collection password, and the outcome
    // lookup must give.
    struct Case {
        const char* name;
        QByteArray password;
        Outcome outcome;
    };
    // The empty password gives found with value "session" and an empty failure. "a password" gives
    // unanswered, an empty value and a non-empty failure.
    for (const Case& c : {Case{"NoPassword", "", Outcome::found}, Case{"PasswordAndNoPrompt", "a password", Outcome::unanswered}}) {
        SCOPED_TRACE(c.name);
        TestCollection collection(c.password);
        ASSERT_TRUE(collection.made());
        ASSERT_TRUE(collection.put(service, account, "session"));
        ASSERT_TRUE(collection.lock());
        // Only the password case needs NoPrompter, since the empty password unlocks without a
        // prompt. The optional keeps it alive through the lookup, and it ends with its iteration,
        // as the collection does.
        std::optional<NoPrompter> noPrompter;
        if (!c.password.isEmpty()) {
            noPrompter.emplace();
            ASSERT_TRUE(noPrompter->registered()) << "another password prompter runs on this session bus";
        }

        const auto answer = store.lookup(service, account);

        EXPECT_EQ(answer.outcome, c.outcome) << answer.failure.toStdString();
        EXPECT_EQ(answer.value, c.outcome == Outcome::found ? QByteArray("session") : QByteArray());
        EXPECT_EQ(answer.failure.isEmpty(), c.outcome != Outcome::unanswered);
        // read gives nullopt for an unanswered item just as for an absent one; only lookup tells
        // the two apart.
        EXPECT_EQ(store.read(service, account),
                  c.outcome == Outcome::found ? std::optional<QByteArray>("session") : std::nullopt);
    }
}

}  // namespace
