// Plain helpers of the system DNS paths.
#pragma once

#include <string>
#include <vector>

namespace tessaro {

// The addresses that could be written back to a network service: trimmed,
// plain IPv4/IPv6 (no zone), not loopback, first occurrence only, in order.
std::vector<std::string> filterRestorableDNSServers(const std::vector<std::string>& servers);

// Whether `b` is the network that `a` describes (a must have an identity:
// service, interface and a specified router).
struct PhysicalNetworkProfile;
bool sameDNSCacheNetwork(const PhysicalNetworkProfile& a, const PhysicalNetworkProfile& b);

}  // namespace tessaro
