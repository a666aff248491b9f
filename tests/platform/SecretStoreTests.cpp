/*
 * Checks the default removeOne of platform::SecretStore through a map-backed store that implements
 * only read, contains, store and remove.
 */
#include "platform/secrets/SecretStore.h"

#include <gtest/gtest.h>
#include <map>

namespace {

// A store that keeps one item per pair and leaves removeOne to the interface.
class SingleItemStore final : public platform::SecretStore {
public:
    // nullopt when the pair was never stored.
    std::optional<QByteArray> read(const QString& service, const QString& account) override {
        const auto found = items.find({service, account});
        return found == items.end() ? std::nullopt : std::optional<QByteArray>(found->second);
    }
    bool contains(const QString& service, const QString& account) override { return items.count({service, account}) > 0; }
    qint32 store(const QString& service, const QString& account, const QByteArray& value) override {
        items[{service, account}] = value;
        // 0 is the status of success.
        return 0;
    }
    bool remove(const QString& service, const QString& account) override {
        // With removable false nothing is erased, and the failure is reported.
        if (removable) items.erase({service, account});
        return removable;
    }

    std::map<std::pair<QString, QString>, QByteArray> items;
    // Turned off to make remove fail.
    bool removable = true;
};

TEST(SecretStoreRemoveOne, ByDefaultRemovesThePairsItemAndSaysWhetherItWent) {
    SingleItemStore store;
    const QString service = QStringLiteral("ro.mirovance.helper.credentials");
    store.store(service, QStringLiteral("tesmerin-user"), "old");
    store.store(service, QStringLiteral("tesmerin-session"), "old");

    const auto removed = store.removeOne(service, QStringLiteral("tesmerin-user"));
    EXPECT_TRUE(removed.found);
    EXPECT_EQ(removed.status, 0);
    EXPECT_FALSE(store.contains(service, QStringLiteral("tesmerin-user")));
    EXPECT_TRUE(store.contains(service, QStringLiteral("tesmerin-session")));
    // A second removal finds nothing, so found is false.
    EXPECT_FALSE(store.removeOne(service, QStringLiteral("tesmerin-user")).found);

    store.removable = false;
    const auto stuck = store.removeOne(service, QStringLiteral("tesmerin-session"));
    EXPECT_TRUE(stuck.found);
    // The item was there but could not go: found stays true and the status is not 0.
    EXPECT_NE(stuck.status, 0);
}

}  // namespace
