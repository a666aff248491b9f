/*
 * Posts the agent's user notifications through a NotificationCenter held by reference, checking
 * its authorization status first so nothing is posted without permission; every failure ends as a
 * log line and never reaches the caller. notifyImported asks for permission only while the status
 * is notDetermined and posts on a granted answer. notifySignOutNotRecorded posts only when already
 * authorized or provisional. Each posted Request gets a fresh UUID-based identifier and localized
 * texts, and is handed to the center's add. shared() pairs one process-wide DBusNotificationCenter
 * with one service, both built on first call.
 */
#include "agent/foundation/NotificationService.h"

#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "agent/foundation/util/TextFormat.h"
#include "platform/notifications/DBusNotificationCenter.h"

#include <QUuid>

using platform::notifications::AuthorizationStatus;

NotificationService& NotificationService::shared() {
    // Declared before the service, so it is constructed first and, as a function-local static,
    // destroyed after the service that refers to it.
    static platform::notifications::DBusNotificationCenter center;
    static NotificationService service(center);
    return service;
}

// Only a reference is kept: the center must outlive this service.
NotificationService::NotificationService(platform::notifications::NotificationCenter& center) : center_(center) {}

QString NotificationService::newRequestIdentifier() {
    // A new UUID per call, so two posts never share an identifier; upper-case and without braces.
    return QStringLiteral("ro.mirovance.korvalith.import.") +
           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QCoro::Task<> NotificationService::requestAuthorization() {
    const auto answer = co_await center_.requestAuthorization();
    if (answer.error) {
        LogUtils::error(QStringLiteral("Notificări: autorizare eșuată — ") + *answer.error);
        co_return;
    }
    LogUtils::info(QStringLiteral("Notificări: autorizare ") +
                   (answer.granted ? QStringLiteral("acordată") : QStringLiteral("refuzată")));
}

QCoro::Task<> NotificationService::notifyImported(QString label) {
    // Denied and ephemeral fall out of the switch to the skip log at the end; ephemeral counts as
    // not authorized here.
    switch (co_await center_.authorizationStatus()) {
    case AuthorizationStatus::authorized:
    case AuthorizationStatus::provisional:
        co_await post(std::move(label));
        co_return;
    case AuthorizationStatus::notDetermined: {
        const auto answer = co_await center_.requestAuthorization();
        if (answer.error) {
            LogUtils::error(QStringLiteral("Notificări: autorizare eșuată — ") + *answer.error);
            co_return;
        }
        if (!answer.granted) {
            LogUtils::info(QStringLiteral("Notificări: autorizare refuzată — notificare import omisă"));
            co_return;
        }
        LogUtils::info(QStringLiteral("Notificări: autorizare acordată"));
        co_await post(std::move(label));
        co_return;
    }
    case AuthorizationStatus::denied:
    case AuthorizationStatus::ephemeral:
        break;
    }
    LogUtils::info(QStringLiteral("Notificări: neautorizate — notificare import omisă"));
}

QCoro::Task<> NotificationService::post(QString label) {
    platform::notifications::Request request;
    request.identifier = newRequestIdentifier();
    request.title = QStringLiteral("Korvalith");
    request.subtitle = L(QStringLiteral("import.notification.subtitle"));
    // The localized body template, filled with the label as its single argument.
    request.body = formatText(L(QStringLiteral("import.notification.body")), {label});
    request.defaultSound = true;
    // An error value present means the center did not take the request; the request is moved, so
    // it is not used after this.
    const auto error = co_await center_.add(std::move(request));
    if (error) {
        LogUtils::error(QStringLiteral("Notificare import eșuată — ") + *error);
        co_return;
    }
    LogUtils::info(QStringLiteral("Notificare import afișată"));
}

QCoro::Task<> NotificationService::notifySignOutNotRecorded() {
    const AuthorizationStatus status = co_await center_.authorizationStatus();
    // notDetermined is skipped too: this path never asks for permission.
    if (status != AuthorizationStatus::authorized && status != AuthorizationStatus::provisional) {
        LogUtils::info(QStringLiteral("Notificări: neautorizate — notificare deconectare omisă"));
        co_return;
    }
    platform::notifications::Request request;
    // Its own prefix, not newRequestIdentifier; unlike an import notice it sets no default sound.
    request.identifier = QStringLiteral("ro.mirovance.korvalith.signout.") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.title = QStringLiteral("Korvalith");
    request.subtitle = L(QStringLiteral("signout.notRecorded.subtitle"));
    request.body = L(QStringLiteral("signout.notRecorded.body"));
    const auto error = co_await center_.add(std::move(request));
    if (error) LogUtils::error(QStringLiteral("Notificare deconectare eșuată — ") + *error);
}
