#pragma once

#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <optional>

namespace signintest {

inline bool hasIpv6Loopback() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// Nothing listens on the port on either loopback address.
inline bool portIsFree(quint16 port) {
    QTcpServer ipv4;
    if (!ipv4.listen(QHostAddress::LocalHost, port)) return false;
    QTcpServer ipv6;
    return !hasIpv6Loopback() || ipv6.listen(QHostAddress::LocalHostIPv6, port);
}

// A browser stand-in: connects, sends the request in the given pieces and
// collects what the listener answers until it closes the connection.
class Client {
public:
    Client(const QHostAddress& address, quint16 port) {
        socket_.connectToHost(address, port);
        testsupport::spinUntil([&] {
            const auto state = socket_.state();
            return state != QAbstractSocket::HostLookupState && state != QAbstractSocket::ConnectingState;
        });
        connected_ = socket_.state() == QAbstractSocket::ConnectedState;
    }
    bool connected() const { return connected_; }

    // By default the event loop turns a few times, so the listener takes this
    // piece on its own before the next one.
    void send(const QByteArray& bytes, int turns = 5) {
        socket_.write(bytes);
        socket_.flush();
        for (int turn = 0; turn < turns; ++turn) QCoreApplication::processEvents();
    }
    void close() { socket_.abort(); }

    // Everything the listener sent, once it has closed the connection.
    std::optional<QByteArray> response() {
        if (!testsupport::spinUntil([&] {
                received_ += socket_.readAll();
                return socket_.state() == QAbstractSocket::UnconnectedState;
            }))
            return std::nullopt;
        return received_ + socket_.readAll();
    }

private:
    QTcpSocket socket_;
    QByteArray received_;
    bool connected_ = false;
};

}  // namespace signintest
