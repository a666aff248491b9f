#pragma once

#include "platform/session/PowerOffNotifier.h"

#include <optional>

class QSocketNotifier;

namespace platform {

// SIGTERM as the power-off notification. The handler only writes a byte to a
// pipe; a socket notifier on the main thread reads it and announces, so the
// announcement comes on the main thread whichever thread took the signal.
// One instance at a time: it owns SIGTERM's disposition while it lives and
// restores the previous one when destroyed.
class SigtermPowerOffNotifier final : public PowerOffNotifier {
    Q_OBJECT
public:
    explicit SigtermPowerOffNotifier(QObject* parent = nullptr);
    ~SigtermPowerOffNotifier() override;

    // False when the pipe or the handler could not be set up (or another
    // instance lives): SIGTERM then keeps its previous disposition.
    bool isActive() const { return notifier_ != nullptr; }

    // With a status, any SIGTERM after the first ends the process at once
    // from the handler with that exit status (_exit: nothing is flushed or
    // cleaned up), even while the main thread is still busy with the first.
    // Without (the default), each one is announced.
    void setExitOnRepeat(std::optional<int> status);

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace platform
