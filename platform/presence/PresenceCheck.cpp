#include "platform/presence/PresenceCheck.h"

#include "platform/presence/FprintdPresenceCheck.h"

#include <atomic>

namespace platform::presence {
namespace {

std::atomic<PresenceCheck*> replacement{nullptr};

}  // namespace

PresenceCheck& shared() {
    if (PresenceCheck* check = replacement.load()) return *check;
    static FprintdPresenceCheck* system = new FprintdPresenceCheck;  // kept for the life of the process
    return *system;
}

void setShared(PresenceCheck* check) { replacement.store(check); }

}  // namespace platform::presence
