#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace fakes {

// A program that prints its port on a line, then serves until killed.
class PortServer {
public:
    PortServer(const QString& program, const QStringList& arguments) {
        process_.start(program, arguments);
        if (!process_.waitForStarted(10000)) return;
        while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
        }
        bool ok = false;
        const int port = process_.readLine().trimmed().toInt(&ok);
        if (ok) port_ = port;
    }
    ~PortServer() {
        process_.kill();
        process_.waitForFinished(10000);
    }
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;

    int port() const { return port_; }  // 0 when it did not start
    qint64 processId() const { return process_.processId(); }
    // What it said since it printed its port, all it wrote so far included.
    QByteArray said() {
        while (process_.waitForReadyRead(0)) {
        }
        said_ += process_.readAllStandardOutput();
        return said_;
    }

private:
    QByteArray said_;
    QProcess process_;
    int port_ = 0;
};

}  // namespace fakes
