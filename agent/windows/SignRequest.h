#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <sys/types.h>

// One signing request from the token module, as received.
struct SignRequest {
    QString container;   // the key's object identifier: the certificate file's name without extension
    QString hashBase64;  // the digest, standard base64
    QString hashOid;     // dotted digest algorithm OID
    // The process that asked, from the socket's peer credentials: the module
    // runs inside the requesting application.
    pid_t requesterPid = 0;

    // The digest, or nullopt when hashBase64 is not strict base64.
    std::optional<QByteArray> hashBytes() const;
};
