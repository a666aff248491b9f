// The secret store against a real Secret Service: the keyring daemon that the
// test command starts on its private session bus. Items use a service name of
// their own per process, so a run on a desktop never touches the agent's items.
#pragma push_macro("signals")
#undef signals
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/secrets/LibsecretStore.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <gtest/gtest.h>

namespace {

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
    static const SecretSchema schema = {platform::LibsecretStore::schemaName(),
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

class PairAttributes {
public:
    PairAttributes(const QString& service, const QString& account)
        : service_(service.toUtf8()), account_(account.toUtf8()), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
    }
    ~PairAttributes() { g_hash_table_unref(table_); }
    PairAttributes(const PairAttributes&) = delete;
    PairAttributes& operator=(const PairAttributes&) = delete;
    GHashTable* table() const { return table_; }

private:
    QByteArray service_;
    QByteArray account_;
    GHashTable* table_;
};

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
    if (secretService)
        secret_service_search_for_dbus_paths_sync(secretService, storeSchema(), attributes.table(), nullptr, &unlocked,
                                                  &locked, &error);
    failOn(error);
    const int count = int((unlocked ? g_strv_length(unlocked) : 0) + (locked ? g_strv_length(locked) : 0));
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (secretService) g_object_unref(secretService);
    return count;
}

// Another item with exactly these attributes beside the one the store keeps,
// as a program that does not replace its items leaves them.
void addCopy(const QString& service, const QString& account, const QByteArray& value) {
    const PairAttributes attributes(service, account);
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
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

class LibsecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!secretServiceOnTheBus())
            GTEST_SKIP() << "no Secret Service on the session bus (run the tests with scripts/test)";
    }
    void TearDown() override {
        store.remove(service, account);
        store.remove(service, otherAccount);
    }

    platform::LibsecretStore store;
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

TEST_F(LibsecretStoreTest, RemoveOneTakesOneItemOfAPairAtATime) {
    ASSERT_EQ(store.store(service, account, "first"), 0);
    addCopy(service, account, "second");
    addCopy(service, account, "third");
    ASSERT_EQ(store.store(service, otherAccount, "other"), 0);
    ASSERT_EQ(itemCount(service, account), 3);

    for (int left = 2; left >= 0; --left) {
        const auto removal = store.removeOne(service, account);
        EXPECT_TRUE(removal.found);
        EXPECT_EQ(removal.status, 0);
        EXPECT_EQ(itemCount(service, account), left);
    }
    EXPECT_FALSE(store.removeOne(service, account).found);
    EXPECT_EQ(store.read(service, otherAccount), QByteArray("other"));
}

TEST_F(LibsecretStoreTest, ValuesComeBackByteForByte) {
    const QByteArray binary("\x00\xff\xc3\x28 \n\x01", 7);  // zero byte, invalid UTF-8
    ASSERT_EQ(store.store(service, account, binary), 0);
    EXPECT_EQ(store.read(service, account), binary);
    ASSERT_EQ(store.store(service, account, QByteArray()), 0);
    EXPECT_EQ(store.read(service, account), QByteArray());
    EXPECT_TRUE(store.contains(service, account));
}

}  // namespace
