#pragma once

#include "agent/foundation/Localizer.h"
#include "platform/clock/Clock.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QTcpServer;
class QTcpSocket;

// The small HTTP server behind the browser sign-in's redirect address. It
// listens on the loopback interface only. The first request that is this
// sign-in's redirect (the path "/" with the sign-in's state) gets a fixed page,
// and its query parameters go, once, to whoever waits for them; or a time-out
// when none arrives or the wait is cancelled. Any other request, from any
// local process, gets an error page and leaves the wait running. Of OAuth it
// knows only the state; the sign-in takes the code.
//
// Everything runs on the thread that owns the object (the main thread).
class LoopbackOAuthListener : public QObject {
    Q_OBJECT

public:
    using Parameters = QMap<QString, QString>;

    class ListenerError final : public LocalizedError {
    public:
        enum Kind {
            cannotStart,  // the port is taken or the loopback interface refused us
            timeout,      // nothing arrived in time, or the wait was cancelled
        };

        explicit ListenerError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        std::optional<QString> errorDescription() const override;
        bool operator==(const ListenerError& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    static constexpr quint16 callbackPort = 9111;
    // Connections that have not sent a whole request are kept at most this
    // many. To make room for a newer one, what has arrived is read first (a
    // request found whole is served, never dropped); then the oldest that has
    // not sent its request line goes, else the oldest. No connection is
    // turned away, and each must send its whole request within the deadline
    // after it was accepted: other local processes cannot keep the browser's
    // redirect out.
    static constexpr int maxConnectionsWaiting = 64;
    static constexpr std::chrono::seconds requestDeadline{3};
    // "http://localhost:" and the port.
    static QString redirectURI(quint16 port = callbackPort);

    // Port 0 takes any free port (the same one on both addresses); the clock
    // runs the wait's time-out.
    explicit LoopbackOAuthListener(quint16 port = callbackPort, platform::Clock& clock = platform::Clock::system(),
                                   QObject* parent = nullptr);
    // Ends a wait still pending with `timeout` and frees the port at once.
    ~LoopbackOAuthListener() override;

    // The state of the sign-in this listener serves; set before the page
    // opens. Until it is set no request is taken for the redirect.
    void setExpectedState(const QString& state) { expectedState_ = state; }

    // Listens on 127.0.0.1 and, where the system has IPv6, on ::1. Throws
    // ListenerError(cannotStart) when either address refuses the port.
    void start();
    // The port listened on (after start()).
    quint16 port() const { return boundPort_; }

    // The query parameters of the redirect, or ListenerError(timeout).
    // A result that came before the wait is returned at once. The coroutine
    // never touches this object after it resumes, so the listener may be
    // destroyed meanwhile.
    QCoro::Task<Parameters> waitForCallback(std::chrono::milliseconds timeout);

    // Ends a pending or future wait with `timeout`.
    void cancel();
    // Stops listening and drops the connections that have not been answered.
    // A waiter still suspended is not resumed: cancel first.
    void stop();

    // Connections accepted that have not sent a whole request yet.
    int connectionsWaiting() const { return static_cast<int>(connections_.size()); }

    // The query of an HTTP request's request line, names and values
    // percent-decoded, a later name replacing an earlier one, items without
    // "=" skipped. Anything unreadable gives an empty map.
    static Parameters parseQuery(const QString& request);
    // The query parameters of `request` when it is the redirect of the
    // sign-in whose state is `expectedState`: the path "/" and exactly that
    // state (never an empty one). Otherwise nullopt.
    static std::optional<Parameters> redirectParameters(const QByteArray& request, const QString& expectedState);
    // The page the redirect gets.
    static const QByteArray& answer();
    // The page every other request gets.
    static const QByteArray& refusal();

    // What one wait receives. Shared with the waiting coroutine, which may
    // outlive the listener.
    struct Delivery;

private:
    struct Waiting {
        QByteArray received;
        std::chrono::steady_clock::time_point accepted;
        quint64 order = 0;
    };

    void acceptPending(QTcpServer* server);
    // Frees a place for one more connection.
    void makeRoom();
    QTcpSocket* nextToGo() const;
    void dropWhenOverdue(QTcpSocket* socket, std::chrono::milliseconds wait);
    // Drops `socket` when it is still waiting past its deadline, once what
    // has arrived on it is read; else the time left (0: not waiting).
    std::chrono::milliseconds dropIfOverdue(QTcpSocket* socket);
    void readFrom(QTcpSocket* socket);
    void serve(QTcpSocket* socket);
    void deliver(const Parameters* parameters, std::optional<ListenerError> error);
    void closeServers();
    // Detaches first: an abort emits disconnected(), which must not come back here.
    void drop(QTcpSocket* socket);
    void dropAllWaiting();

    quint16 requestedPort_;
    quint16 boundPort_ = 0;
    platform::Clock& clock_;
    QList<QTcpServer*> servers_;
    // Connections that have not sent a whole request yet, with what they sent.
    QMap<QTcpSocket*, Waiting> connections_;
    quint64 accepted_ = 0;
    QString expectedState_;
    bool finished_ = false;
    std::shared_ptr<Delivery> delivery_;
};
