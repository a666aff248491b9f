#pragma once

// glib's headers use "signals" as a name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QByteArray>
#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

// Holds the name of the desktop's password prompter for one scope and answers
// nothing on it: every unlock or new keyring that needs a password is refused
// at once, as when no one can answer the prompt, instead of a dialogue on
// whatever display the session bus knows of. It counts the calls it was
// asked. A connection of its own, whose worker thread answers "no such
// object" (and counts) while the test's thread waits in the store.
class NoPrompter {
public:
    // On this process's session bus, or on the bus at `address`.
    explicit NoPrompter(const QByteArray& address = {}) {
        GError* error = nullptr;
        gchar* busAddress = address.isEmpty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                              : g_strdup(address.constData());
        if (busAddress)
            connection_ = g_dbus_connection_new_for_address_sync(
                busAddress,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        g_free(busAddress);
        if (connection_)
            g_dbus_connection_add_filter(connection_, &NoPrompter::count, new std::shared_ptr<std::atomic<int>>(asked_),
                                         [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });
        // Another test process may hold the name for a moment: wait for it.
        const QDeadlineTimer deadline(10000);
        while (connection_ && !error && !registered_ && !deadline.hasExpired()) {
            // 4: do not queue behind another owner; 1: now the primary owner.
            GVariant* answer = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (answer) {
                guint32 reply = 0;
                g_variant_get(answer, "(u)", &reply);
                registered_ = reply == 1;
                g_variant_unref(answer);
            }
            if (!registered_) QThread::msleep(50);
        }
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    ~NoPrompter() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    NoPrompter(const NoPrompter&) = delete;
    NoPrompter& operator=(const NoPrompter&) = delete;

    bool registered() const { return registered_; }
    // The calls that reached the prompter so far.
    int asked() const { return asked_->load(); }

private:
    // On the connection's worker thread; the message goes on to be refused.
    static GDBusMessage* count(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            ++**static_cast<std::shared_ptr<std::atomic<int>>*>(data);
        return message;
    }

    GDBusConnection* connection_ = nullptr;
    bool registered_ = false;
    // Shared with the filter, which may run once more while the connection closes.
    std::shared_ptr<std::atomic<int>> asked_ = std::make_shared<std::atomic<int>>(0);
};
