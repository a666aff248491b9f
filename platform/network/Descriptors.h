#pragma once

#include <set>

namespace platform::network {

// The descriptors this process has open now.
std::set<int> openDescriptors();

// Libraries that open descriptors without close-on-exec and offer no option
// for it (libcurl's wake-up pair, libproxy's pipes to its settings helper):
// what was opened since `before` gets the flag, so that a browser or helper
// the agent starts next does not inherit it.
void closeOnExecSince(const std::set<int>& before);

}  // namespace platform::network
