// glib's headers use "signals" as a name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
// For the path-only search, unchanged since libsecret 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/secrets/LibsecretStore.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr SecretSchemaAttribute serviceAndAccount[] = {
    {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
};

// The schema items are written with: it names itself in their "xdg:schema"
// attribute.
const SecretSchema* schema() {
    static const SecretSchema value = {
        LibsecretStore::schemaName(),
        SECRET_SCHEMA_NONE,
        {serviceAndAccount[0], serviceAndAccount[1], {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// The schema items are searched with: service and account alone. A keyring
// loaded locked from its file does not match "xdg:schema" (gnome-keyring
// keeps it inside the encrypted part), so a search naming it would find
// nothing there and read a locked item as no item.
const SecretSchema* searchSchema() {
    static const SecretSchema value = {
        LibsecretStore::schemaName(),
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {serviceAndAccount[0], serviceAndAccount[1], {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

struct HashTableFree {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

// Holds the UTF-8 copies alive as long as the table that points at them.
struct Query {
    QByteArray service;
    QByteArray account;
    Attributes attributes;
};

Query query(const QString& service, const QString& account) {
    Query q{service.toUtf8(), account.toUtf8(), Attributes(g_hash_table_new(g_str_hash, g_str_equal))};
    g_hash_table_insert(q.attributes.get(), const_cast<char*>("service"), q.service.data());
    g_hash_table_insert(q.attributes.get(), const_cast<char*>("account"), q.account.data());
    return q;
}

// A status for the log: the error's own code, never 0 for a failure.
qint32 statusOf(GError* error) {
    if (!error || error->code == 0) return -1;
    return qint32(error->code);
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemListFree>;

// Cancels `cancellable` from whatever thread asks. libsecret answers the
// cancel of a call at a prompt by dismissing the prompt with a call of its
// own, whose reply comes to the canceller's main context: a context of the
// moment's own keeps that reply, and libsecret's work on it, away from the
// thread that asked (the agent's main thread), so that only the calling
// thread goes on with the call.
void cancelFromElsewhere(GCancellable* cancellable) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_cancellable_cancel(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

class CallBounds;

// The call that the calling thread makes now: the one a prompt that libsecret
// performs on this thread belongs to.
thread_local CallBounds* activeCall = nullptr;

// One call under the budget and the stop in force, as libsecret takes them:
// whether it may prompt, and a cancellable that a watchdog cancels at the
// deadline, or the stop when it is requested, which ends a D-Bus call waiting
// on a store that does not answer. While the service's prompt shows, the
// watchdog waits for it to go and then moves the deadline on by that time:
// the person's time at the prompt is theirs. Cancelled while its prompt
// shows, libsecret dismisses the prompt and waits for the service to say it
// has gone (or to leave the bus: gnome-keyring 42 aborts on the dismissal of
// an unlock prompt, and libsecret 0.20 may then never return).
class CallBounds {
public:
    CallBounds() : outer_(std::exchange(activeCall, this)) {
        budget_ = SecretStoreBudget::current();
        const SecretStoreStop* stop = SecretStoreStop::current();
        if (!budget_ && !stop) return;
        cancellable_ = g_cancellable_new();
        // Run by the thread that requests the stop, or here when it already was.
        if (stop) onStop_.emplace(stop->token(), Stop{this});
        if (!budget_) return;
        mayPrompt_ = budget_->mayPrompt();
        const QDeadlineTimer deadline = budget_->deadline();
        if (deadline.hasExpired()) {
            g_cancellable_cancel(cancellable_);
            return;
        }
        deadline_ = std::chrono::steady_clock::now() + deadline.remainingTimeAsDuration();
        watchdog_ = std::thread([this] { watch(); });
    }
    ~CallBounds() {
        // Waits for a stop that is cancelling right now.
        onStop_.reset();
        if (watchdog_.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                done_ = true;
            }
            changed_.notify_all();
            watchdog_.join();
        }
        if (cancellable_) g_object_unref(cancellable_);
        activeCall = outer_;
    }
    CallBounds(const CallBounds&) = delete;
    CallBounds& operator=(const CallBounds&) = delete;

    bool mayPrompt() const { return mayPrompt_; }
    GCancellable* cancellable() const { return cancellable_; }
    // The deadline has passed, or the stop was requested: no call goes on.
    bool outOfTime() const { return cancellable_ && g_cancellable_is_cancelled(cancellable_); }
    bool stopped() const { return stopped_; }
    // The search flags: unlocking prompts, so only where a prompt may show.
    SecretSearchFlags search(SecretSearchFlags flags) const {
        return mayPrompt_ ? SecretSearchFlags(flags | SECRET_SEARCH_UNLOCK) : flags;
    }

    // On the calling thread, as libsecret performs the service's prompt for
    // this call and once it has ended.
    void promptShows() {
        if (budget_) budget_->promptShows();
        const std::lock_guard lock(mutex_);
        promptSince_ = std::chrono::steady_clock::now();
        prompting_ = true;
        changed_.notify_all();
    }
    void promptGone() {
        if (budget_) budget_->promptGone();
        const std::lock_guard lock(mutex_);
        if (!std::exchange(prompting_, false)) return;
        deadline_ += std::chrono::steady_clock::now() - promptSince_;
        changed_.notify_all();
    }

private:
    struct Stop {
        CallBounds* bounds;
        void operator()() const {
            bounds->stopped_ = true;
            cancelFromElsewhere(bounds->cancellable_);
        }
    };

    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (prompting_) {
                changed_.wait(lock);
                continue;
            }
            const auto until = deadline_;
            if (changed_.wait_until(lock, until, [&] { return done_ || prompting_ || deadline_ != until; })) continue;
            cancelFromElsewhere(cancellable_);
            return;
        }
    }

    CallBounds* outer_;
    SecretStoreBudget* budget_ = nullptr;
    bool mayPrompt_ = true;
    GCancellable* cancellable_ = nullptr;
    std::atomic<bool> stopped_{false};
    std::optional<std::stop_callback<Stop>> onStop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool prompting_ = false;
    std::chrono::steady_clock::time_point promptSince_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread watchdog_;
};

// The Secret Service proxy of this process: libsecret's own, of a type that
// tells the call in progress on the calling thread when the service's prompt
// shows and when it has gone (libsecret's documented way to follow prompts).
SecretServiceClass* serviceParent = nullptr;

struct PromptWait {
    GAsyncReadyCallback callback;
    gpointer data;
    CallBounds* call;
};

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* returnType, GCancellable* cancellable,
                 GAsyncReadyCallback callback, gpointer data) {
    CallBounds* call = activeCall;
    if (call) call->promptShows();
    // Completed on this thread, inside the call that waits for it.
    serviceParent->prompt_async(
        self, prompt, returnType, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer raw) {
            const std::unique_ptr<PromptWait> wait(static_cast<PromptWait*>(raw));
            if (wait->call) wait->call->promptGone();
            wait->callback(source, result, wait->data);
        },
        new PromptWait{callback, data, call});
}

GVariant* promptSync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable, const GVariantType* returnType,
                     GError** error) {
    CallBounds* call = activeCall;
    if (call) call->promptShows();
    GVariant* result = serviceParent->prompt_sync(self, prompt, cancellable, returnType, error);
    if (call) call->promptGone();
    return result;
}

GType followedServiceType() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "KorvalithFollowedSecretService", sizeof(SecretServiceClass),
        [](gpointer klass, gpointer) {
            serviceParent = static_cast<SecretServiceClass*>(g_type_class_peek_parent(klass));
            auto* service = static_cast<SecretServiceClass*>(klass);
            service->prompt_async = promptAsync;
            service->prompt_sync = promptSync;
        },
        sizeof(SecretService), nullptr, GTypeFlags(0));
    return type;
}

// The proxy is shared by every call, as libsecret shares its default one,
// and dropped when the service leaves the bus or a call meets a daemon that
// went, so that the next call meets the service afresh.
std::mutex serviceLock;
SecretService* sharedService = nullptr;
guint sharedServiceWatch = 0;

void dropService(SecretService* which = nullptr) {
    SecretService* dropped = nullptr;
    guint watch = 0;
    {
        const std::lock_guard lock(serviceLock);
        if (which && which != sharedService) return;
        dropped = std::exchange(sharedService, nullptr);
        watch = std::exchange(sharedServiceWatch, 0);
    }
    if (watch) g_bus_unwatch_name(watch);
    if (dropped) g_object_unref(dropped);
}

void keepService(SecretService* service) {
    {
        const std::lock_guard lock(serviceLock);
        if (sharedService) return;
        sharedService = SECRET_SERVICE(g_object_ref(service));
    }
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    const guint watch = g_bus_watch_name_on_connection(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer which) { dropService(static_cast<SecretService*>(which)); }, service,
        nullptr);
    const std::lock_guard lock(serviceLock);
    if (sharedService == service && !sharedServiceWatch) sharedServiceWatch = watch;
    else g_bus_unwatch_name(watch);
}

// Whether an error says that the daemon the call went to is no longer
// there. libsecret's process-wide connection keeps sending to the unique bus
// name of the daemon it first met, so a daemon that ended and another that
// took the service's name since are told apart only by such an error.
bool daemonWentAway(const GError* error) {
    if (!error) return false;
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_UNKNOWN_OBJECT))
        return true;
    // The session the old daemon opened for passing secrets.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool noSession = remote && g_strcmp0(remote, "org.freedesktop.Secret.Error.NoSession") == 0;
    g_free(remote);
    return noSession;
}

// One try of a call: its bounds, and whether it met a daemon that had gone.
class Attempt {
public:
    explicit Attempt(const CallBounds& bounds) : bounds(bounds) {}
    // Frees the error (if any), noting first whether the daemon had gone.
    void drop(GError* error) {
        if (!error) return;
        if (daemonWentAway(error)) daemonGone = true;
        g_error_free(error);
    }

    const CallBounds& bounds;
    bool daemonGone = false;
};

// Runs `call` once and, when it met a daemon that had gone, once more on the
// service's well-known name with a fresh connection, within the same bounds.
template <typename Call>
auto reconnectingOnce(Call call) {
    const CallBounds bounds;
    Attempt first(bounds);
    auto result = call(first);
    if (!first.daemonGone || bounds.outOfTime()) return result;
    dropService();
    Attempt second(bounds);
    return call(second);
}

// A store that did not answer. The process-wide connection is dropped, so
// that a later call meets a restarted service afresh rather than the session
// the old one had opened.
SecretStore::Lookup unanswered(Attempt& attempt, GError* error, const char* what) {
    QString why = QString::fromUtf8(what);
    if (attempt.bounds.stopped()) why = QStringLiteral("stopped: ") + why;
    else if (attempt.bounds.outOfTime()) why = QStringLiteral("no answer in time: ") + why;
    else if (error) why += QStringLiteral(": ") + QString::fromUtf8(error->message);
    attempt.drop(error);
    dropService();
    return SecretStore::Lookup::unanswered(why);
}

// The Secret Service, or none (error set) when it cannot be reached in time.
Service connect(const CallBounds& bounds, GError** error) {
    if (bounds.outOfTime()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "out of time");
        return nullptr;
    }
    {
        const std::lock_guard lock(serviceLock);
        if (sharedService) return Service(SECRET_SERVICE(g_object_ref(sharedService)));
    }
    Service opened(secret_service_open_sync(followedServiceType(), nullptr, SECRET_SERVICE_NONE, bounds.cancellable(), error));
    if (opened) keepService(opened.get());
    return opened;
}

// The same, for a caller that needs no reason.
Service connect(Attempt& attempt) {
    GError* error = nullptr;
    Service service = connect(attempt.bounds, &error);
    attempt.drop(error);
    return service;
}

// The items stored for service and account, searched with `flags` (plus
// unlocking where a prompt may show); nullopt when the secret service cannot
// be reached or the search fails.
std::optional<Items> searchItems(Attempt& attempt, SecretService* secretService, const QString& service,
                                 const QString& account, SecretSearchFlags flags) {
    GError* error = nullptr;
    const Query q = query(service, account);
    Items items(secret_service_search_sync(secretService, searchSchema(), q.attributes.get(),
                                           attempt.bounds.search(flags), attempt.bounds.cancellable(), &error));
    if (error) {
        attempt.drop(error);
        return std::nullopt;
    }
    return items;
}

// The keyring new items go into, as far as can be told in time.
enum class DefaultKeyring { unknown, none, locked, unlocked };

DefaultKeyring defaultKeyring(Attempt& attempt, SecretService* secretService) {
    GError* error = nullptr;
    const std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
        secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, attempt.bounds.cancellable(), &error));
    if (error) {
        attempt.drop(error);
        return DefaultKeyring::unknown;
    }
    if (!collection) return DefaultKeyring::none;
    return secret_collection_get_locked(collection.get()) ? DefaultKeyring::locked : DefaultKeyring::unlocked;
}

// Whether that keyring is locked. A locked one may hold items it does not
// show; nullopt when that cannot be told in time. No default keyring at all
// holds nothing.
std::optional<bool> defaultKeyringLocked(Attempt& attempt, SecretService* secretService) {
    switch (defaultKeyring(attempt, secretService)) {
    case DefaultKeyring::unknown: return std::nullopt;
    case DefaultKeyring::locked: return true;
    case DefaultKeyring::none:
    case DefaultKeyring::unlocked: return false;
    }
    return std::nullopt;
}

// One property of an object of the secret service, asked afresh (the
// proxies' cached copies may lag); nullptr when it cannot be had in time.
GVariant* property(Attempt& attempt, SecretService* secretService, const char* path, const char* interface,
                   const char* name) {
    GDBusProxy* proxy = G_DBUS_PROXY(secretService);
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
        attempt.bounds.cancellable(), &error);
    if (!answer) {
        attempt.drop(error);
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    g_variant_unref(answer);
    return value;
}

// Whether a locked item may be the one for service and account: unless the
// attributes it shows are whole (its schema among them; a keyring loaded
// locked shows hashed ones without it) and name another pair.
bool mayBeTheItem(Attempt& attempt, SecretService* secretService, const char* path, const QString& service,
                  const QString& account) {
    GVariant* attributes = property(attempt, secretService, path, "org.freedesktop.Secret.Item", "Attributes");
    if (!attributes || !g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}"))) {
        if (attributes) g_variant_unref(attributes);
        return true;
    }
    const auto value = [&](const char* name) -> std::optional<QString> {
        const gchar* found = nullptr;
        if (!g_variant_lookup(attributes, name, "&s", &found)) return std::nullopt;
        return QString::fromUtf8(found);
    };
    const bool whole = value("xdg:schema").has_value();
    const bool another = value("service") != service || value("account") != account;
    g_variant_unref(attributes);
    return !(whole && another);
}

// Whether a locked collection lists an item that may be the one for service
// and account, as the collections themselves list their items: a search by
// attributes at times finds none of a locked collection's items while it
// holds them. nullopt when that cannot be told in time.
std::optional<bool> lockedCollectionMayHold(Attempt& attempt, SecretService* secretService, const QString& service,
                                            const QString& account) {
    GVariant* collections = property(attempt, secretService, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                     "Collections");
    if (!collections || !g_variant_is_of_type(collections, G_VARIANT_TYPE("ao"))) {
        if (collections) g_variant_unref(collections);
        return std::nullopt;
    }
    std::optional<bool> holds = false;
    GVariantIter each;
    g_variant_iter_init(&each, collections);
    const gchar* path = nullptr;
    while (holds == false && g_variant_iter_next(&each, "&o", &path)) {
        GVariant* locked = property(attempt, secretService, path, "org.freedesktop.Secret.Collection", "Locked");
        if (!locked || !g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN)) {
            holds = std::nullopt;
        } else if (g_variant_get_boolean(locked)) {
            GVariant* items = property(attempt, secretService, path, "org.freedesktop.Secret.Collection", "Items");
            if (!items || !g_variant_is_of_type(items, G_VARIANT_TYPE("ao"))) {
                holds = std::nullopt;
            } else {
                GVariantIter itemIter;
                g_variant_iter_init(&itemIter, items);
                const gchar* item = nullptr;
                while (holds == false && g_variant_iter_next(&itemIter, "&o", &item))
                    if (mayBeTheItem(attempt, secretService, item, service, account)) holds = true;
            }
            if (items) g_variant_unref(items);
        }
        if (locked) g_variant_unref(locked);
    }
    g_variant_unref(collections);
    return holds;
}

}  // namespace

const char* LibsecretStore::schemaName() { return "ro.mirovance.korvalith.GenericPassword"; }

SecretStore::Lookup LibsecretStore::lookup(const QString& service, const QString& account) {
    return reconnectingOnce([&](Attempt& attempt) -> Lookup {
        const CallBounds& bounds = attempt.bounds;
        GError* error = nullptr;
        const Service secretService = connect(bounds, &error);
        if (!secretService) return unanswered(attempt, error, "no secret service");

        // The lookup call of libsecret answers "nothing" also for an item whose
        // unlock was refused: search, unlocking where a prompt may show, and an
        // item that stays locked is no answer.
        const Query q = query(service, account);
        const Items items(secret_service_search_sync(secretService.get(), searchSchema(), q.attributes.get(),
                                                     bounds.search(SECRET_SEARCH_NONE), bounds.cancellable(), &error));
        if (error) return unanswered(attempt, error, "search failed");
        if (!items) {
            const std::optional<bool> locked = defaultKeyringLocked(attempt, secretService.get());
            if (!locked) return unanswered(attempt, nullptr, "the keyring's state is not known");
            if (*locked) return Lookup::lockedAway(QStringLiteral("the keyring is locked"));
            return Lookup::absent();
        }
        SecretItem* item = SECRET_ITEM(items->data);
        if (secret_item_get_locked(item))
            return Lookup::lockedAway(bounds.mayPrompt() ? QStringLiteral("the item is locked and was not unlocked")
                                                         : QStringLiteral("the item is locked"));

        if (!secret_item_load_secret_sync(item, bounds.cancellable(), &error))
            return unanswered(attempt, error, "reading the secret failed");
        SecretValue* value = secret_item_get_secret(item);
        // Deleted between the search and the read.
        if (!value) return Lookup::absent();
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        QByteArray bytes(data, qsizetype(length));
        secret_value_unref(value);
        return Lookup::found(std::move(bytes));
    });
}

bool LibsecretStore::contains(const QString& service, const QString& account) {
    // A search for object paths alone: it neither unlocks nor loads the value.
    return reconnectingOnce([&](Attempt& attempt) {
        const Service secretService = connect(attempt);
        if (!secretService) return false;
        const Query q = query(service, account);
        GError* error = nullptr;
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        const gboolean searched = secret_service_search_for_dbus_paths_sync(
            secretService.get(), searchSchema(), q.attributes.get(), attempt.bounds.cancellable(), &unlocked, &locked,
            &error);
        const bool present = searched && ((unlocked && *unlocked) || (locked && *locked));
        g_strfreev(unlocked);
        g_strfreev(locked);
        attempt.drop(error);
        return present;
    });
}

qint32 LibsecretStore::store(const QString& service, const QString& account, const QByteArray& value) {
    return reconnectingOnce([&](Attempt& attempt) -> qint32 {
        const CallBounds& bounds = attempt.bounds;
        GError* error = nullptr;
        const Service secretService = connect(bounds, &error);
        if (!secretService) {
            const qint32 status = statusOf(error);
            attempt.drop(error);
            return status;
        }
        // Storing into a locked keyring, or into none (which makes the first
        // one), asks for a password: without a prompt only an unlocked one
        // takes the item.
        if (!bounds.mayPrompt() && defaultKeyring(attempt, secretService.get()) != DefaultKeyring::unlocked)
            return SECRET_ERROR_IS_LOCKED;
        const Query q = query(service, account);
        const QByteArray label = QStringLiteral("%1 (%2)").arg(service, account).toUtf8();
        SecretValue* secret = secret_value_new(value.constData(), gssize(value.size()), "application/octet-stream");
        const gboolean stored = secret_service_store_sync(secretService.get(), schema(), q.attributes.get(),
                                                          SECRET_COLLECTION_DEFAULT, label.constData(), secret,
                                                          bounds.cancellable(), &error);
        secret_value_unref(secret);
        const qint32 status = stored ? 0 : statusOf(error);
        attempt.drop(error);
        return status;
    });
}

bool LibsecretStore::remove(const QString& service, const QString& account) {
    // The plain clear call skips locked items, which the next read would
    // unlock and bring back: search with unlocking, then delete each item.
    return reconnectingOnce([&](Attempt& attempt) {
        const Service secretService = connect(attempt);
        if (!secretService) return false;
        const std::optional<Items> items = searchItems(attempt, secretService.get(), service, account, SECRET_SEARCH_ALL);
        if (!items) return false;
        // A locked keyring that shows nothing may still hold the item, and a
        // search may miss a locked collection's items: gone only when no
        // locked collection lists an item that may be it.
        if (!*items)
            return defaultKeyringLocked(attempt, secretService.get()) == false &&
                   lockedCollectionMayHold(attempt, secretService.get(), service, account) == false;
        GError* error = nullptr;
        bool removed = true;
        for (GList* entry = items->get(); entry; entry = entry->next) {
            // An item left locked is refused by the service.
            SecretItem* item = SECRET_ITEM(entry->data);
            if (secret_item_get_locked(item) || !secret_item_delete_sync(item, attempt.bounds.cancellable(), &error))
                removed = false;
            attempt.drop(std::exchange(error, nullptr));
        }
        return removed;
    });
}

SecretStore::OneRemoval LibsecretStore::removeOne(const QString& service, const QString& account) {
    return reconnectingOnce([&](Attempt& attempt) -> OneRemoval {
        GError* error = nullptr;
        const Service secretService = connect(attempt.bounds, &error);
        if (!secretService) return OneRemoval::unanswered(unanswered(attempt, error, "no secret service").failure);
        // Without SECRET_SEARCH_ALL the search answers one item at most.
        const Query q = query(service, account);
        const Items items(secret_service_search_sync(secretService.get(), searchSchema(), q.attributes.get(),
                                                     attempt.bounds.search(SECRET_SEARCH_NONE),
                                                     attempt.bounds.cancellable(), &error));
        if (error) return OneRemoval::unanswered(unanswered(attempt, error, "search failed").failure);
        if (!items) return {};
        SecretItem* item = SECRET_ITEM(items->data);
        if (secret_item_get_locked(item)) return OneRemoval::lockedAway(QStringLiteral("the item is locked"));
        if (secret_item_delete_sync(item, attempt.bounds.cancellable(), &error)) return {OneRemoval::Outcome::deleted, 0, {}};
        if (attempt.bounds.outOfTime()) return OneRemoval::unanswered(unanswered(attempt, error, "deleting failed").failure);
        const qint32 status = statusOf(error);
        attempt.drop(error);
        return {OneRemoval::Outcome::failed, status, {}};
    });
}

}  // namespace platform
