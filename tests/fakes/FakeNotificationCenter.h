/*
 * The test sets status, answer and addError beforehand. Each requestAuthorization() is counted
 * and, unless its answer carries an error, moves status to authorized or denied, so a later
 * authorizationStatus() reads that outcome.
 */
#pragma once

#include "platform/notifications/NotificationCenter.h"

#include <vector>

// A notification centre in memory: the permission state and the answers are
// set by the test; every added request is kept.
class FakeNotificationCenter final : public platform::notifications::NotificationCenter {
public:
    platform::notifications::AuthorizationStatus status = platform::notifications::AuthorizationStatus::notDetermined;
    platform::notifications::Authorization answer{true, std::nullopt};
    std::optional<QString> addError;

    int authorizationRequests = 0;
    std::vector<platform::notifications::Request> added;

    QCoro::Task<platform::notifications::AuthorizationStatus> authorizationStatus() override { co_return status; }
    QCoro::Task<platform::notifications::Authorization> requestAuthorization() override {
        ++authorizationRequests;
        // An answer with an error leaves status unchanged, e.g. still notDetermined.
        if (!answer.error) {
            status = answer.granted ? platform::notifications::AuthorizationStatus::authorized
                                    : platform::notifications::AuthorizationStatus::denied;
        }
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> add(platform::notifications::Request request) override {
        // A failing add keeps nothing, so added holds only the requests that succeeded.
        if (addError) co_return addError;
        added.push_back(std::move(request));
        co_return std::nullopt;
    }
};
