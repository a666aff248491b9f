/*
 * Gives each store test its own in-memory fake secret store, installed for the test's length, with
 * helpers that read, test and write items keyed by service and account.
 */
#pragma once

#include "tests/support/LogCapture.h"
#include "tests/fakes/FakeSecretStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

// Every store test runs against an empty in-memory secret store.
class SecretStoreTest : public ::testing::Test {
protected:
    // Returns an empty array when the item is absent, so itemObject yields an empty object for a
    // missing item.
    QByteArray item(const char* service, const char* account) const {
        const auto found = secrets.items.find({QString::fromUtf8(service), QString::fromUtf8(account)});
        return found == secrets.items.end() ? QByteArray() : found->second;
    }
    bool has(const char* service, const char* account) const {
        return secrets.items.count({QString::fromUtf8(service), QString::fromUtf8(account)}) > 0;
    }
    // Overwrites any value already under the same service and account.
    void put(const char* service, const char* account, const QByteArray& value) {
        secrets.items[{QString::fromUtf8(service), QString::fromUtf8(account)}] = value;
    }
    QJsonObject itemObject(const char* service, const char* account) const {
        return QJsonDocument::fromJson(item(service, account)).object();
    }

    // Declared before installed because members are built in declaration order: the store exists
    // before it is installed and is destroyed only after installed.
    FakeSecretStore secrets;
    ScopedSecretStore installed{secrets};
};
