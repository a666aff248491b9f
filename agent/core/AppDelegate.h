#pragma once

#include "agent/foundation/Localizer.h"

#include <QString>

// The agent's application delegate. Its start-up and the sign-request road
// join this class; so far it carries the error it answers requests with.
class AppDelegate {
public:
    // The error sent back in a signing reply.
    class SignError final : public LocalizedError {
    public:
        enum class Kind { failed, cancelled };

        // The request failed; `message` is the text for the requesting application.
        static SignError failed(QString message) { return SignError(Kind::failed, std::move(message)); }
        // The user cancelled, or the request was abandoned.
        static SignError cancelled() { return SignError(Kind::cancelled, QString()); }

        Kind kind() const { return kind_; }
        // For `failed` its message unchanged; for `cancelled` the text of "error.cancelled".
        std::optional<QString> errorDescription() const override;

    private:
        SignError(Kind kind, QString message) : kind_(kind), message_(std::move(message)) {}

        Kind kind_;
        QString message_;
    };
};
