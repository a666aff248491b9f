/*
 * Drives the org.freedesktop.Notifications interface over one D-Bus connection, each method call
 * made asynchronously and awaited through QCoro. requestAuthorization() asks the server for its
 * information and, on a proper reply, sets granted_, which authorizationStatus() then reports as
 * authorized for the life of this object. add() first asks the server's capabilities to decide
 * whether the body needs markup escaping, then sends Notify. Every failure comes back as the
 * error's text rather than as a status.
 */
#include "platform/notifications/DBusNotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>
#include <qcoro/qcorodbuspendingcall.h>

namespace platform::notifications {
namespace {

const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");

// D-Bus errors carry a name and usually a message; the message is preferred, and the name stands
// in when the message is empty.
QString errorText(const QDBusMessage& reply) {
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

}  // namespace

DBusNotificationCenter::DBusNotificationCenter(QDBusConnection connection, QString service)
    : connection_(std::move(connection)), service_(std::move(service)) {}

// Never reports denied: before a server has answered requestAuthorization() the status is
// notDetermined, and afterwards it is authorized.
QCoro::Task<AuthorizationStatus> DBusNotificationCenter::authorizationStatus() {
    co_return granted_ ? AuthorizationStatus::authorized : AuthorizationStatus::notDetermined;
}

QCoro::Task<Authorization> DBusNotificationCenter::requestAuthorization() {
    const QDBusMessage call =
        QDBusMessage::createMethodCall(service_, objectPath, interfaceName, QStringLiteral("GetServerInformation"));
    const QDBusPendingCall pending = connection_.asyncCall(call);
    const QDBusMessage reply = co_await pending;
    // An error reply returns without touching granted_, so an earlier grant stays in force.
    if (reply.type() != QDBusMessage::ReplyMessage) co_return Authorization{false, errorText(reply)};
    granted_ = true;
    co_return Authorization{true, std::nullopt};
}

QCoro::Task<std::optional<QString>> DBusNotificationCenter::add(Request request) {
    const QDBusMessage capabilitiesCall =
        QDBusMessage::createMethodCall(service_, objectPath, interfaceName, QStringLiteral("GetCapabilities"));
    const QDBusPendingCall capabilitiesPending = connection_.asyncCall(capabilitiesCall);
    const QDBusMessage capabilities = co_await capabilitiesPending;
    if (capabilities.type() != QDBusMessage::ReplyMessage) co_return errorText(capabilities);
    // GetCapabilities answers with a list of strings as its one argument; an empty argument list
    // counts as no markup support.
    const bool readsMarkup = !capabilities.arguments().isEmpty() &&
                             capabilities.arguments().first().toStringList().contains(QStringLiteral("body-markup"));

    QVariantMap hints;
    // The request's identifier travels as a custom hint; sound-name asks for the default
    // new-message sound only when defaultSound is set.
    hints.insert(QStringLiteral("x-korvalith-request-id"), request.identifier);
    if (request.defaultSound) hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));

    // Notify takes app name, replaces id, icon, summary, body, actions, hints and expiry in that
    // order; here the icon is empty, no actions are offered, and -1 leaves the timeout to the
    // server.
    QDBusMessage notify = QDBusMessage::createMethodCall(service_, objectPath, interfaceName, QStringLiteral("Notify"));
    // The title heads the notification as the application's name; the
    // subtitle is the summary line. A replaces_id of 0 never replaces another.
    notify << request.title << 0u << QString() << request.subtitle
           << (readsMarkup ? escapeMarkup(request.body) : request.body) << QStringList() << hints << -1;
    const QDBusPendingCall notifyPending = connection_.asyncCall(notify);
    const QDBusMessage reply = co_await notifyPending;
    if (reply.type() != QDBusMessage::ReplyMessage) co_return errorText(reply);
    // The id Notify returns is not kept, so nothing later replaces or closes this notification.
    co_return std::nullopt;
}

// Each &, < and > becomes its entity and every other character passes through, so "a<b & c" gives
// "a&lt;b &amp; c"; the reserve is only a lower bound, since entities lengthen the text.
QString DBusNotificationCenter::escapeMarkup(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&') escaped += QStringLiteral("&amp;");
        else if (c == u'<') escaped += QStringLiteral("&lt;");
        else if (c == u'>') escaped += QStringLiteral("&gt;");
        else escaped += c;
    }
    return escaped;
}

}  // namespace platform::notifications
