#pragma once

#include <QIcon>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace platform::requester {

// The application that asked for a signature, as the person knows it.
struct Requester {
    QString name;      // never empty
    QIcon icon;        // null when the application has none
    QString iconName;  // the desktop entry's Icon value; empty without one
};

// Names the process that sent a signing request. The process is known from
// the socket's peer credentials, which it cannot forge; which window has the
// focus is no evidence, since a background process could borrow its name.
class RequesterLookup {
public:
    virtual ~RequesterLookup() = default;

    // The process's application in `language` ("ro", "en"); none for pid 0,
    // this process itself, or a process that is gone.
    virtual std::optional<Requester> requester(pid_t pid, const QString& language) = 0;

    // The desktop entries of the XDG application folders.
    static RequesterLookup& system();
};

}  // namespace platform::requester
