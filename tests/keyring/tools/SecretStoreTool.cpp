// The secret store as the agent uses it, in a process of its own, so that a
// test can point it at a session bus and keyring made for one case:
//   secret-store-tool [--budget MS] [--stop-on-input] lookup SERVICE ACCOUNT
//       prints "found VALUE", "absent" or "unanswered WHY"
//   secret-store-tool [--budget MS] store SERVICE ACCOUNT VALUE   prints the status
//   secret-store-tool [--budget MS] remove SERVICE ACCOUNT        prints "removed" or "kept"
//   secret-store-tool [--budget MS] contains SERVICE ACCOUNT      prints "yes" or "no"
// With --budget the calls run under a SecretStoreBudget of that many milliseconds;
// with --stop-on-input a line on standard input stops them (SecretStoreStop).
#include "platform/secrets/LibsecretStore.h"

#include <QCoreApplication>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace {

int run(const QStringList& arguments) {
    platform::LibsecretStore store;
    const QString command = arguments.value(0);
    const QString service = arguments.value(1);
    const QString account = arguments.value(2);
    QString said;
    if (command == QLatin1String("lookup") && arguments.size() == 3) {
        const auto answer = store.lookup(service, account);
        switch (answer.outcome) {
        case platform::SecretStore::Lookup::Outcome::found: said = QStringLiteral("found ") + QString::fromUtf8(answer.value); break;
        case platform::SecretStore::Lookup::Outcome::absent: said = QStringLiteral("absent"); break;
        case platform::SecretStore::Lookup::Outcome::unanswered: said = QStringLiteral("unanswered ") + answer.failure; break;
        }
    } else if (command == QLatin1String("store") && arguments.size() == 4) {
        said = QString::number(store.store(service, account, arguments.at(3).toUtf8()));
    } else if (command == QLatin1String("remove") && arguments.size() == 3) {
        said = store.remove(service, account) ? QStringLiteral("removed") : QStringLiteral("kept");
    } else if (command == QLatin1String("contains") && arguments.size() == 3) {
        said = store.contains(service, account) ? QStringLiteral("yes") : QStringLiteral("no");
    } else {
        std::fprintf(stderr, "usage: secret-store-tool [--budget MS] lookup|store|remove|contains SERVICE ACCOUNT [VALUE]\n");
        return 64;
    }
    std::printf("%s\n", said.toUtf8().constData());
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    std::optional<platform::SecretStoreBudget> budget;
    std::stop_source stop;
    std::optional<platform::SecretStoreStop> stopping;
    for (bool option = true; option;) {
        if (arguments.value(0) == QLatin1String("--budget")) {
            budget.emplace(std::chrono::milliseconds(arguments.value(1).toLongLong()));
            arguments = arguments.mid(2);
        } else if (arguments.value(0) == QLatin1String("--stop-on-input")) {
            stopping.emplace(stop.get_token());
            // Left reading when the call ends first: the process ends with it.
            std::thread([stop]() mutable {
                std::string line;
                if (std::getline(std::cin, line)) stop.request_stop();
            }).detach();
            arguments = arguments.mid(1);
        } else {
            option = false;
        }
    }
    return run(arguments);
}
