#pragma once

#include "platform/session/PowerOffNotifier.h"

// Termination requests on demand: each request() announces one at once, on
// the calling thread, as the real notifier does on the main thread.
class FakePowerOffNotifier final : public platform::PowerOffNotifier {
public:
    void request() { announce(); }
};
