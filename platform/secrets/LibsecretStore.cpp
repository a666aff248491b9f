// glib's headers use "signals" as a name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
// For the path-only search, unchanged since libsecret 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/secrets/LibsecretStore.h"

#include <memory>
#include <optional>

namespace platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        LibsecretStore::schemaName(),
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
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

// A store that did not answer. The process-wide connection is dropped, so
// that a later call meets a restarted service afresh rather than the session
// the old one had opened.
SecretStore::Lookup unanswered(GError* error, const char* what) {
    QString why = QString::fromUtf8(what);
    if (error) {
        why += QStringLiteral(": ") + QString::fromUtf8(error->message);
        g_error_free(error);
    }
    secret_service_disconnect();
    return SecretStore::Lookup::unanswered(why);
}

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemListFree>;

// The items stored for service and account, searched with `flags`; nullopt
// when the secret service cannot be reached or the search fails.
std::optional<Items> searchItems(const QString& service, const QString& account, SecretSearchFlags flags) {
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secretService) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    const Query q = query(service, account);
    Items items(secret_service_search_sync(secretService, schema(), q.attributes.get(), flags, nullptr, &error));
    // The items hold the service themselves.
    g_object_unref(secretService);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return items;
}

}  // namespace

const char* LibsecretStore::schemaName() { return "ro.mirovance.korvalith.GenericPassword"; }

SecretStore::Lookup LibsecretStore::lookup(const QString& service, const QString& account) {
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secretService) return unanswered(error, "no secret service");
    const std::unique_ptr<SecretService, ObjectUnref> serviceGuard(secretService);

    // The lookup call of libsecret answers "nothing" also for an item whose
    // unlock was refused: search with unlocking, and an item that stays
    // locked is no answer.
    const Query q = query(service, account);
    const Items items(secret_service_search_sync(secretService, schema(), q.attributes.get(),
                                                 SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                                 nullptr, &error));
    if (error) return unanswered(error, "search failed");
    if (!items) return Lookup::absent();
    SecretItem* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item)) return Lookup::unanswered(QStringLiteral("the item is locked and was not unlocked"));

    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
        if (!secret_item_load_secret_sync(item, nullptr, &error)) return unanswered(error, "reading the secret failed");
        value = secret_item_get_secret(item);
        // Deleted between the search and the read.
        if (!value) return Lookup::absent();
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    QByteArray bytes(data, qsizetype(length));
    secret_value_unref(value);
    return Lookup::found(std::move(bytes));
}

bool LibsecretStore::contains(const QString& service, const QString& account) {
    // A search for object paths alone: it neither unlocks nor loads the value.
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secretService) {
        if (error) g_error_free(error);
        return false;
    }
    const Query q = query(service, account);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const gboolean searched = secret_service_search_for_dbus_paths_sync(secretService, schema(), q.attributes.get(),
                                                                       nullptr, &unlocked, &locked, &error);
    const bool present = searched && ((unlocked && *unlocked) || (locked && *locked));
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (error) g_error_free(error);
    g_object_unref(secretService);
    return present;
}

qint32 LibsecretStore::store(const QString& service, const QString& account, const QByteArray& value) {
    const Query q = query(service, account);
    const QByteArray label = QStringLiteral("%1 (%2)").arg(service, account).toUtf8();
    SecretValue* secret = secret_value_new(value.constData(), gssize(value.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(schema(), q.attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                               label.constData(), secret, nullptr, &error);
    secret_value_unref(secret);
    const qint32 status = stored ? 0 : statusOf(error);
    if (error) g_error_free(error);
    return status;
}

bool LibsecretStore::remove(const QString& service, const QString& account) {
    // The plain clear call skips locked items, which the next read would
    // unlock and bring back: search with unlocking, then delete each item.
    const std::optional<Items> items =
        searchItems(service, account, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    if (!items) return false;
    bool removed = true;
    for (GList* entry = items->get(); entry; entry = entry->next) {
        // A refused unlock leaves the item locked, and the service refuses to delete it.
        GError* error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(entry->data), nullptr, &error)) removed = false;
        if (error) g_error_free(error);
    }
    return removed;
}

SecretStore::OneRemoval LibsecretStore::removeOne(const QString& service, const QString& account) {
    // Without SECRET_SEARCH_ALL the search answers one item at most.
    const std::optional<Items> items = searchItems(service, account, SECRET_SEARCH_UNLOCK);
    OneRemoval removal;
    if (!items || !*items) return removal;
    SecretItem* item = SECRET_ITEM(items->get()->data);
    removal.found = true;
    GError* error = nullptr;
    if (secret_item_get_locked(item)) {
        removal.status = SECRET_ERROR_IS_LOCKED;
    } else if (!secret_item_delete_sync(item, nullptr, &error)) {
        removal.status = statusOf(error);
    }
    if (error) g_error_free(error);
    return removal;
}

}  // namespace platform
