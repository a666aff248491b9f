// The secret store as the agent uses it, in a process of its own, so that a
// test can point it at a session bus and keyring made for one case:
//   secret-store-tool [--budget MS [--prompt-once]] [--timed] [--stop-on-input] lookup SERVICE ACCOUNT
//       prints "found VALUE", "absent" or "unanswered WHY"
//   secret-store-tool [--budget MS] store SERVICE ACCOUNT VALUE   prints the status
//   secret-store-tool [--budget MS] remove SERVICE ACCOUNT        prints "removed" or "kept"
//   secret-store-tool [--budget MS] contains SERVICE ACCOUNT      prints "yes" or "no"
//   secret-store-tool [--budget MS] serve
//       reads those commands from standard input, one a line (fields split
//       at blanks), and answers each on a line of its own: one process, so
//       one connection to the secret service, for its whole life
// With --budget each command runs under a SecretStoreBudget of that many
// milliseconds, which lets the keyring's prompt show once with --prompt-once,
// and a single command says "past the deadline" once that many milliseconds
// have passed while it runs; with --timed the answer comes after a line "took MS ms", the
// time of the command alone (without this process's start); with
// --stop-on-input a line on standard input stops the calls
// (SecretStoreStop), and "asking" says once that the first call is out on
// the bus to the secret service, waiting for its answer.

// glib's headers use "signals" as a name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "platform/secrets/LibsecretStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

void say(const QString& line) {
    static std::mutex saying;
    const std::lock_guard lock(saying);
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

std::optional<QString> answerWithin(platform::LibsecretStore& store, const QStringList& arguments,
                                    std::optional<std::chrono::milliseconds> budget,
                                    platform::SecretStoreBudget::Prompt prompt) {
    std::optional<platform::SecretStoreBudget> bounded;
    if (budget) bounded.emplace(*budget, prompt);
    return answer(store, arguments);
}

// Says "past the deadline" once `budget` has passed, unless the command
// ended before.
class DeadlineNotice {
public:
    explicit DeadlineNotice(std::chrono::milliseconds budget)
        : watch_([this, budget] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, budget, [this] { return done_; })) say(QStringLiteral("past the deadline"));
          }) {}
    ~DeadlineNotice() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watch_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;
};

// Says "asking" at the first method call this process sends on the session
// bus to anyone but the bus itself: libsecret's calls go out on the
// process's shared connection to the session bus, which this filter watches.
// The filter runs once the call waits for its answer (GDBus has noted the
// call and its cancellable), just before the message is written.
void sayWhenAsking() {
    GError* error = nullptr;
    // Kept for the process's life: libsecret shares this connection.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        g_error_free(error);
        return;
    }
    static std::atomic<bool> said{false};
    g_dbus_connection_add_filter(
        bus,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
            if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                g_strcmp0(g_dbus_message_get_destination(message), "org.freedesktop.DBus") != 0 && !said.exchange(true))
                say(QStringLiteral("asking"));
            return message;
        },
        nullptr, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    std::optional<std::chrono::milliseconds> budget;
    std::stop_source stop;
    std::optional<platform::SecretStoreStop> stopping;
    auto prompt = platform::SecretStoreBudget::Prompt::never;
    bool timed = false;
    for (bool option = true; option;) {
        if (arguments.value(0) == QLatin1String("--budget")) {
            budget = std::chrono::milliseconds(arguments.value(1).toLongLong());
            arguments = arguments.mid(2);
        } else if (arguments.value(0) == QLatin1String("--prompt-once")) {
            prompt = platform::SecretStoreBudget::Prompt::once;
            arguments = arguments.mid(1);
        } else if (arguments.value(0) == QLatin1String("--timed")) {
            timed = true;
            arguments = arguments.mid(1);
        } else if (arguments.value(0) == QLatin1String("--stop-on-input")) {
            sayWhenAsking();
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
            say(answerWithin(store, command, budget, prompt).value_or(QStringLiteral("unknown command")));
        }
        return 0;
    }
    QElapsedTimer took;
    took.start();
    std::optional<QString> said;
    {
        std::optional<DeadlineNotice> notice;
        if (budget) notice.emplace(*budget);
        said = answerWithin(store, arguments, budget, prompt);
    }
    const qint64 milliseconds = took.elapsed();
    if (!said) {
        std::fprintf(stderr, "usage: secret-store-tool [--budget MS [--prompt-once]] [--timed] [--stop-on-input] "
                             "lookup|store|remove|contains SERVICE ACCOUNT [VALUE] | serve\n");
        return 64;
    }
    if (timed) say(QStringLiteral("took %1 ms").arg(milliseconds));
    say(*said);
    return 0;
}
