// The secret store as the agent uses it, in a process of its own, so that a
// test can point it at a session bus and keyring made for one case:
//   secret-store-tool [--budget MS] [--stop-on-input] lookup SERVICE ACCOUNT
//       prints "found VALUE", "absent" or "unanswered WHY"
//   secret-store-tool [--budget MS] store SERVICE ACCOUNT VALUE   prints the status
//   secret-store-tool [--budget MS] remove SERVICE ACCOUNT        prints "removed" or "kept"
//   secret-store-tool [--budget MS] contains SERVICE ACCOUNT      prints "yes" or "no"
//   secret-store-tool [--budget MS] serve
//       reads those commands from standard input, one a line (fields split
//       at blanks), and answers each on a line of its own: one process, so
//       one connection to the secret service, for its whole life
// With --budget each command runs under a SecretStoreBudget of that many
// milliseconds; with --stop-on-input a line on standard input stops the
// calls (SecretStoreStop).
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

// The answer to one command; nullopt when the command is not one.
std::optional<QString> answer(platform::LibsecretStore& store, const QStringList& arguments) {
    const QString command = arguments.value(0);
    const QString service = arguments.value(1);
    const QString account = arguments.value(2);
    if (command == QLatin1String("lookup") && arguments.size() == 3) {
        const auto found = store.lookup(service, account);
        switch (found.outcome) {
        case platform::SecretStore::Lookup::Outcome::found: return QStringLiteral("found ") + QString::fromUtf8(found.value);
        case platform::SecretStore::Lookup::Outcome::absent: return QStringLiteral("absent");
        case platform::SecretStore::Lookup::Outcome::unanswered: return QStringLiteral("unanswered ") + found.failure;
        }
    } else if (command == QLatin1String("store") && arguments.size() == 4) {
        return QString::number(store.store(service, account, arguments.at(3).toUtf8()));
    } else if (command == QLatin1String("remove") && arguments.size() == 3) {
        return store.remove(service, account) ? QStringLiteral("removed") : QStringLiteral("kept");
    } else if (command == QLatin1String("contains") && arguments.size() == 3) {
        return store.contains(service, account) ? QStringLiteral("yes") : QStringLiteral("no");
    }
    return std::nullopt;
}

std::optional<QString> answerWithin(platform::LibsecretStore& store, const QStringList& arguments,
                                    std::optional<std::chrono::milliseconds> budget) {
    std::optional<platform::SecretStoreBudget> bounded;
    if (budget) bounded.emplace(*budget);
    return answer(store, arguments);
}

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    std::optional<std::chrono::milliseconds> budget;
    std::stop_source stop;
    std::optional<platform::SecretStoreStop> stopping;
    for (bool option = true; option;) {
        if (arguments.value(0) == QLatin1String("--budget")) {
            budget = std::chrono::milliseconds(arguments.value(1).toLongLong());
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
    platform::LibsecretStore store;
    if (arguments == QStringList{QStringLiteral("serve")}) {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QStringList command = QString::fromStdString(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            say(answerWithin(store, command, budget).value_or(QStringLiteral("unknown command")));
        }
        return 0;
    }
    const std::optional<QString> said = answerWithin(store, arguments, budget);
    if (!said) {
        std::fprintf(stderr, "usage: secret-store-tool [--budget MS] [--stop-on-input] lookup|store|remove|contains SERVICE ACCOUNT [VALUE] | serve\n");
        return 64;
    }
    say(*said);
    return 0;
}
