// The simulated Mac standing on this machine: what the Mac's own kernel and
// DHCP client would do on their own while the program runs, taken from the
// machine's facts (machine_network.h).
#pragma once

#include <string>
#include <vector>

#include "platform/mac_host_state.h"
#include "platform/machine_network.h"

namespace tessaro::machost {

// Each mapped interface that is not point-to-point takes its device's
// facts: an interface that follows the default route stands for the device
// of the machine's physical default route now (for nothing without one,
// never for a utun's tun device); its link comes from the device's flags
// (no device, or unplugged by the user: no link), its service's address,
// mask and far end (a point-to-point device's peer) from the device's
// first IPv4 address, its router from the best default route through the
// device, and its lease's name servers from the machine's. Unmapped interfaces, utuns and the
// loopback interface keep what the Mac's state says.
void applyMachineFacts(State& state, const MachineFacts& facts);

// The utuns the Mac's kernel has already taken away: those whose process
// died, and, seen from their own network namespace, those whose tun device
// is gone or is now another device of the same name.
std::vector<std::string> deadTunnels(const State& state, const MachineFacts& facts, MachineNetwork& machine);

// The Mac's `interface` standing for `device` from now on, whatever carries
// the default route (a test's or a user's pinned mapping).
void pinDevice(State& state, const std::string& interface, const std::string& device);

}  // namespace tessaro::machost
