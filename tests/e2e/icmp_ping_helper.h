// One ICMP echo from the calling thread's network namespace.
#pragma once

#include <string>

#include "runtime/ipv4.h"

namespace tessaro::e2e {

// Sends an echo request carrying `payload` to `to` (up to five tries, 1 s
// each) and returns the payload of the matching reply; empty when none came.
std::string ping(IPv4Addr to, const std::string& payload);

}  // namespace tessaro::e2e
