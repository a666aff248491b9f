#pragma once

#include "platform/nss/TokenDatabases.h"

// NSS databases that answer as the test says and remember what they were asked.
class FakeTokenDatabases final : public platform::nss::TokenDatabases {
public:
    QList<platform::nss::Outcome> registerModule(const QString& modulePath) override {
        registered << modulePath;
        return outcomes;
    }
    QList<platform::nss::Outcome> unregisterModule() override {
        ++unregistered;
        return outcomes;
    }

    QList<platform::nss::Outcome> outcomes;
    QStringList registered;  // the module path of each call
    int unregistered = 0;
};
