// Where the simulated Mac sends a packet for a destination: the answer of
// `route -n get`, with the device of this machine that stands for the
// interface it names. Every outgoing socket of the program is bound by this
// answer (Host::bindToRoute), because the Mac's routes steer nothing in
// this machine's kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac_host_state.h"
#include "platform/mac_sim_rtable.h"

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

// The simulated Mac's state under its lock, shared by the simulator and the
// route lookups it hands out, with what a lookup needs besides the routes
// the state holds: the services' own routes and each interface's device,
// compiled again whenever the state or the machine changed (they are few;
// the added routes are read where they are, indexed).
struct LiveTable {
  std::mutex mu;
  State state;
  std::vector<OwnRoute> own;
  std::vector<OutboundRoute> targets;  // one per interface

  // Under mu, after every change of `state`.
  void compile();
  // Under mu: the route for `destination` (host order), as `route -n get`
  // finds it (matchRoute); nullopt when there is none, or it rejects or
  // drops the packet.
  std::optional<OutboundRoute> findLocked(uint32_t destination) const;
};

// One version of the Mac's table for route lookups: the simulator hands out
// the same object until the state or the machine changes, so a caller may
// keep what it derived from it while the pointer stays equal.
class RouteLookup {
 public:
  explicit RouteLookup(std::shared_ptr<LiveTable> table) : table_(std::move(table)) {}

  // The route the Mac's kernel takes for `destination` (host order), from
  // the table as it is now. nullopt when the table has none, or its route
  // rejects or drops the packet.
  std::optional<OutboundRoute> find(uint32_t destination) const;

 private:
  std::shared_ptr<LiveTable> table_;
};

}  // namespace machost
}  // namespace tessaro
