// Where the simulated Mac sends a packet for a destination: the answer of
// `route -n get`, with the device of this machine that stands for the
// interface it names. Every outgoing socket of the program is bound by this
// answer (Host::bindToRoute), because the Mac's routes steer nothing in
// this machine's kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac_host_state.h"

namespace tessaro {

struct OutboundRoute {
  std::string interface;  // the Mac interface: "en0", "utun3", "lo0"
  // The device of this machine standing for it. Empty for loopback, and for
  // an interface that stands for none (a Mac of its own, en0 while this
  // machine has no default route): this machine's own table decides then.
  std::string device;
  bool loopback = false;
};

namespace machost {

// The Mac's unscoped IPv4 routes, compiled once per version of the state so
// that a socket's route costs a scan of a small array instead of parsing the
// table's text rows.
class RouteLookup {
 public:
  explicit RouteLookup(const State& state);

  // The route the Mac's kernel takes for `destination` (host order): its
  // host route, else the longest matching network route. nullopt when the
  // table has none, or its route rejects or drops the packet.
  std::optional<OutboundRoute> find(uint32_t destination) const;

 private:
  struct Entry {
    uint32_t dest = 0;
    uint32_t mask = 0;
    int bits = 0;
    bool unusable = false;  // RTF_REJECT or RTF_BLACKHOLE
    uint16_t target = 0;    // index into targets_
  };
  std::vector<Entry> hosts_;     // host routes
  std::vector<Entry> networks_;  // network routes, longest prefix first
  std::vector<OutboundRoute> targets_;
};

}  // namespace machost
}  // namespace tessaro
