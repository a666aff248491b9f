/*
 * Keeps the process's activation policy in one atomic that starts as regular, so any thread may
 * read or set it.
 */
#include "platform/activation/ActivationPolicy.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<ActivationPolicy> current{ActivationPolicy::regular};

}  // namespace

void setActivationPolicy(ActivationPolicy policy) { current = policy; }

ActivationPolicy activationPolicy() { return current; }

}  // namespace platform
