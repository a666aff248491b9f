#include "agent/core/SigningXPCService.h"

#include "agent/core/AppDelegate.h"
#include "agent/foundation/Localizer.h"
#include "agent/foundation/LogUtils.h"
#include "platform/ipc/SocketActivation.h"
#include "platform/ipc/StreamListener.h"
#include "platform/paths/Paths.h"
#include "shared/KorvalithSigningXPC.h"

#include <QTimer>
#include <cstdlib>
#include <map>
#include <span>
#include <unistd.h>

using platform::ipc::StreamConnection;

const QString SigningXPCService::machServiceName = QStringLiteral("ro.mirovance.korvalith.helper.xpc");

namespace {

const QString noHandlerText = QStringLiteral("Helper indisponibil (handler de semnare nedefinit).");

std::span<const std::uint8_t> bytesOf(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

QString textOf(const std::string& utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// One per accepted connection; owns it. The service's table keeps it while the
// connection is open and until its end has been handled on the main queue;
// an owner's pending completion keeps it after that. It is never released
// from inside one of its connection's callbacks.
class SigningXPCHandler : public std::enable_shared_from_this<SigningXPCHandler> {
public:
    SigningXPCHandler(SigningXPCService::SignRequestHandler onSignRequest, std::function<void()> onAbandoned,
                      std::chrono::milliseconds requestTimeout)
        : onSignRequest_(std::move(onSignRequest)), onAbandoned_(std::move(onAbandoned)) {
        waitingForRequest_.setSingleShot(true);
        waitingForRequest_.setInterval(requestTimeout);
        QObject::connect(&waitingForRequest_, &QTimer::timeout, [this] { connection_->close(); });
    }

    // `ended` runs on the main queue once the connection's end has been handled.
    void attach(std::unique_ptr<StreamConnection> connection, std::function<void(SigningXPCHandler*)> ended) {
        connection_ = std::move(connection);
        waitingForRequest_.start();
        connection_->onReceived = [this](const QByteArray& bytes) { received(bytes); };
        // The end of the connection is the module giving up: handled on the
        // main queue, after any request step queued before it.
        connection_->onClosed = [weak = weak_from_this(), ended = std::move(ended)] {
            QTimer::singleShot(0, [weak, ended] {
                if (auto self = weak.lock()) {
                    self->abandon();
                    ended(self.get());
                }
            });
        };
    }

    void close() { connection_->close(); }

private:
    // One request per connection: the module sends it and waits. A client
    // that sends anything more does not speak the protocol and is closed,
    // so a flood on one connection costs one request's work and memory.
    void received(const QByteArray& bytes) {
        if (requestTaken_) {
            connection_->close();
            return;
        }
        reader_.append(bytesOf(bytes));
        const auto payload = reader_.next();
        if (!payload) {
            if (reader_.failed()) connection_->close();
            return;
        }
        auto request = KorvalithSigningXPC::decodeRequest(*payload);
        if (!request || reader_.pending() > 0) {
            connection_->close();  // not our protocol, or more behind it: no answer
            return;
        }
        requestTaken_ = true;
        reader_ = {};
        signWithContainer(std::move(*request));
    }

    void signWithContainer(KorvalithSigningXPC::SignRequest received) {
        waitingForRequest_.stop();  // until its reply has gone out
        const QString hashOid = textOf(received.hashOID);
        LogUtils::info(QStringLiteral("XPC: cerere semnare hashOid=") + hashOid);
        if (!onSignRequest_) {
            reply({std::nullopt, noHandlerText.toStdString(), false});
            return;
        }
        SignRequest request{textOf(received.container), textOf(received.hashBase64), hashOid,
                            connection_->peer().pid};
        QTimer::singleShot(0, [self = shared_from_this(), request = std::move(request)] {
            self->inFlight_ = true;
            auto answered = std::make_shared<bool>(false);
            self->onSignRequest_(request, [self, answered](const SigningXPCService::Result& result) {
                if (*answered) return;  // one reply per request
                *answered = true;
                self->complete(result);
            });
        });
    }

    void complete(const SigningXPCService::Result& result) {
        inFlight_ = false;
        if (const auto* signature = std::get_if<QByteArray>(&result)) {
            reply({signature->toBase64().toStdString(), std::nullopt, false});
            return;
        }
        const auto& error = std::get<std::shared_ptr<const std::exception>>(result);
        const auto* signError = dynamic_cast<const AppDelegate::SignError*>(error.get());
        const bool cancelled = signError && signError->kind() == AppDelegate::SignError::Kind::cancelled;
        reply({std::nullopt, userMessage(*error).toStdString(), cancelled});
    }

    // After an abandonment the connection is closed and the reply goes nowhere.
    void reply(const KorvalithSigningXPC::SignReply& reply) {
        if (auto frame = KorvalithSigningXPC::encode(reply))
            connection_->send(QByteArrayView(reinterpret_cast<const char*>(frame->data()), qsizetype(frame->size())));
        else
            connection_->close();  // a signature no frame can carry
        // Answered: a client that stays connected without leaving is closed in time.
        if (connection_->isOpen()) waitingForRequest_.start();
    }

    void abandon() {
        if (!inFlight_) return;
        inFlight_ = false;
        LogUtils::error(QStringLiteral("XPC: extensia a renunțat la cererea de semnare — închid panoul"));
        if (onAbandoned_) onAbandoned_();
    }

    const SigningXPCService::SignRequestHandler onSignRequest_;
    const std::function<void()> onAbandoned_;
    // The request has been handed to the owner and not answered yet.
    bool inFlight_ = false;
    bool requestTaken_ = false;
    std::unique_ptr<StreamConnection> connection_;
    KorvalithSigningXPC::FrameReader reader_;
    QTimer waitingForRequest_;
};

}  // namespace

// The handlers of open connections. Shared with the queued end steps, which
// find it gone once the service is.
struct SigningXPCService::Connections {
    std::map<SigningXPCHandler*, std::shared_ptr<SigningXPCHandler>> live;
};

SigningXPCService::SigningXPCService()
    : allowedPeerUid(::getuid()), connections(std::make_shared<Connections>()) {}

// The process ends with its service: connections still open close with it.
SigningXPCService::~SigningXPCService() {
    listener.reset();
    auto open = std::move(connections->live);
    for (auto& [raw, handler] : open) handler->close();
}

QString SigningXPCService::socketPath() {
    const QString folder = platform::paths::temporary();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + machServiceName;
}

bool SigningXPCService::anotherAgentListens() {
    namespace activation = platform::ipc::activation;
    if (!activation::passedDescriptors(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid(),
                                       activation::firstPassedDescriptor)
             .empty())
        return false;
    return platform::ipc::someoneListens(socketPath());
}

bool SigningXPCService::start() {
    if (listener) return true;
    QString error;
    // Without a private folder the socket would be anyone's to take.
    if (platform::paths::temporary(&error).isEmpty()) {
        LogUtils::error(QStringLiteral("XPC: listener nu a pornit — folderul privat este refuzat: ") + error);
        return false;
    }
    listener = platform::ipc::StreamListener::listen(socketPath(), allowedPeerUid, &error);
    if (!listener) {
        LogUtils::error(QStringLiteral("XPC: listener nu a pornit — ") + error);
        return false;
    }
    listener->onAccepted = [this](std::unique_ptr<StreamConnection> connection) {
        auto handler = std::make_shared<SigningXPCHandler>(onSignRequest, onRequestAbandoned, requestTimeout);
        connections->live.emplace(handler.get(), handler);
        handler->attach(std::move(connection), [table = std::weak_ptr<Connections>(connections)](SigningXPCHandler* ended) {
            if (auto live = table.lock()) live->live.erase(ended);
        });
    };
    LogUtils::info(QStringLiteral("XPC: listener pornit pe ") + machServiceName);
    return true;
}

void SigningXPCService::stop() {
    listener.reset();
    LogUtils::info(QStringLiteral("XPC: listener oprit"));
}
