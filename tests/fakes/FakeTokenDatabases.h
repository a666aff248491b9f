#pragma once

#include "platform/nss/TokenDatabases.h"

#include <functional>

// NSS databases that answer as the test says and remember what they were asked.
class FakeTokenDatabases final : public platform::nss::TokenDatabases {
public:
    using platform::nss::TokenDatabases::registerModule;
    QList<platform::nss::Outcome> registerModule(const QString& modulePath, std::stop_token stop) override {
        if (whileRegistering) whileRegistering(stop);
        registered << modulePath;
        return outcomes;
    }
    QList<platform::nss::Outcome> unregisterModule() override {
        ++unregistered;
        return outcomes;
    }

    QList<platform::nss::Outcome> outcomes;
    QStringList registered;  // the module path of each call
    // Runs inside each registration, on the thread that registers, with the
    // registration's stop.
    std::function<void(std::stop_token)> whileRegistering;
    int unregistered = 0;
};
