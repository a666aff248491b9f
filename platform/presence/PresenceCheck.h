#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace platform::presence {

// The outcome of one presence verification.
struct Verdict {
    enum class Outcome {
        confirmed,  // the user proved presence
        refused,    // the check answered no, without saying why
        failed,     // it could not be done or the user did not pass; `description` says why
    };
    Outcome outcome = Outcome::failed;
    QString description;

    bool confirmed() const { return outcome == Outcome::confirmed; }
};

// Proof that the owner is at the machine before a remembered session is used
// (the role a fingerprint prompt plays on other systems). Unavailable where no
// reader with an enrolled finger exists; callers already handle that.
class PresenceCheck {
public:
    virtual ~PresenceCheck() = default;

    // Whether verify() can succeed at all. May ask the system, so it can take a moment.
    virtual bool isAvailable() = 0;
    // Asks the user to prove presence; `reason` tells what for (shown to the user).
    virtual QCoro::Task<Verdict> verify(QString reason) = 0;
};

// The process's presence check: the fingerprint daemon on the system bus
// unless a test put another in place.
PresenceCheck& shared();
// Tests: use `check` from now on (not owned); nullptr goes back to the system's.
void setShared(PresenceCheck* check);

}  // namespace platform::presence
