#pragma once

#include "agent/windows/SignRequest.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <variant>

namespace platform::ipc {
class StreamListener;
}

// The agent's end of the signing protocol (shared/KorvalithSigningXPC.h): a
// listening socket in the user's temporary folder, one handler per accepted
// connection. It decides nothing about signing: each request goes to
// onSignRequest on the main thread, the owner's result goes back as the reply,
// and a module that stops waiting is reported through onRequestAbandoned.
class SigningXPCService {
public:
    // Success with the signature bytes, or failure with an error.
    using Result = std::variant<QByteArray, std::shared_ptr<const std::exception>>;
    // Called once, on the main thread.
    using Completion = std::function<void(const Result&)>;
    using SignRequestHandler = std::function<void(const SignRequest&, Completion)>;

    // "ro.mirovance.korvalith.helper.xpc": also the socket's file name.
    static const QString machServiceName;

    SigningXPCService();
    ~SigningXPCService();
    SigningXPCService(const SigningXPCService&) = delete;
    SigningXPCService& operator=(const SigningXPCService&) = delete;

    // Set by the owner before start(). Each connection copies both when it is
    // accepted; later changes reach only connections accepted afterwards.
    SignRequestHandler onSignRequest;
    std::function<void()> onRequestAbandoned;

    // Listens on socketPath(), or on the socket systemd passed for it. True
    // when listening (also when it already was).
    bool start();
    // Stops accepting. Connections already accepted carry on.
    void stop();
    bool isListening() const { return listener != nullptr; }

    // Empty while the private folder is refused: the service listens nowhere then.
    static QString socketPath();
    // True when another process already answers on socketPath() and systemd
    // handed this one no socket: this process would be a second agent.
    static bool anotherAgentListens();
    // The exit status of an agent that could not answer on the socket; the
    // user unit lists it as one not to restart on (EX_UNAVAILABLE).
    static constexpr int unreachableExitStatus = 69;

    // Peers of this uid only (by default the agent's own).
    void setAllowedPeerUid(uid_t uid) { allowedPeerUid = uid; }

    // A connection that has no whole request in this time after it was
    // accepted, or after its last reply, is closed: silent clients cannot
    // hold the agent's descriptors. A request being answered never times out.
    static constexpr std::chrono::milliseconds defaultRequestTimeout{10000};
    // Copied by each connection when it is accepted, like the callbacks.
    void setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeout = timeout; }

    template <typename Error>
    static Result failure(Error error) {
        return std::shared_ptr<const std::exception>(std::make_shared<Error>(std::move(error)));
    }

private:
    struct Connections;

    std::unique_ptr<platform::ipc::StreamListener> listener;
    uid_t allowedPeerUid;
    std::chrono::milliseconds requestTimeout = defaultRequestTimeout;
    std::shared_ptr<Connections> connections;
};
