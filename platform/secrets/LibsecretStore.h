#pragma once

#include "platform/secrets/SecretStore.h"

namespace platform {

// The Secret Service (gnome-keyring, KWallet, KeePassXC) through libsecret.
// Items live in the default collection (the login keyring) under a schema of
// the two string attributes "service" and "account", and are searched by
// those two alone. Calls block the caller until the service answers, or,
// under a SecretStoreBudget, until its deadline at the latest (held while the
// service's prompt shows, where the budget lets one show). A call that finds
// the daemon it spoke to gone (ended, another started since) is made once
// more on the service's name, within the same deadline.
class LibsecretStore final : public SecretStore {
public:
    // A search, an unlock when the item is locked (the desktop may prompt,
    // where the budget lets it), then the secret. Any error, an item left locked,
    // or no item in a locked keyring is unanswered.
    Lookup lookup(const QString& service, const QString& account) override;
    bool contains(const QString& service, const QString& account) override;
    qint32 store(const QString& service, const QString& account, const QByteArray& value) override;
    bool remove(const QString& service, const QString& account) override;
    // Searches for one item, unlocking it if need be, and deletes it. An item
    // that stays locked (the unlock was refused) is found and not deleted.
    OneRemoval removeOne(const QString& service, const QString& account) override;

    // The schema name every item carries (its "xdg:schema" attribute).
    static const char* schemaName();
};

}  // namespace platform
