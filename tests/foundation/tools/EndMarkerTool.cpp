// Ends a stored session once with an in-memory store that takes the
// deletion, so the end's marker is written and then removed; a test traces
// the calls it makes on the marker and its folder.
#include "agent/foundation/CertificateManager.h"
#include "agent/foundation/RemoteSessionStore.h"
#include "tests/fakes/FakeSecretStore.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    FakeSecretStore store;
    ScopedSecretStore installed(store);
    QDir().mkpath(CertificateManager::appSupportDir());
    RemoteSessionStore::save(QStringLiteral("ana@exemplu.ro"), QStringLiteral("cred-1"), QStringLiteral("rt-1"), true);
    const bool deleted = RemoteSessionStore::clear();
    std::puts(deleted ? "deleted" : "not deleted");
    return deleted ? 0 : 1;
}
