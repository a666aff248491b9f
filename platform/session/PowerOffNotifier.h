#pragma once

#include <QObject>

namespace platform {

// The end of the user's session as the agent learns of it: systemd stops user
// services with SIGTERM at log-out and shut-down, so each termination request
// is a "will power off". The first starts the orderly way out; a further one
// means the owner should not wait any longer.
class PowerOffNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // How many requests have been announced so far.
    int requestCount() const { return count_; }

signals:
    // On the main thread, once per request, in order: `count` is 1 for the first.
    void willPowerOff(int count);

protected:
    // Announces the next request.
    void announce() { emit willPowerOff(++count_); }

private:
    int count_ = 0;
};

}  // namespace platform
