// One query's exchanges with the servers of one or two groups, asked at
// once, and per group its first usable answer or its failure. Plain UDP
// servers are asked from the asking thread (a poll loop, or an event loop
// through PendingQuery), which also waits there for the lookup of a server
// given by name; the engine runs the others on its worker pool.
// Held by value in PendingQuery, so that a query in flight that asks at
// most two servers is one allocation.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dnspolicy/dns_upstream.h"
#include "runtime/context.h"

namespace tessaro::dnspolicy {

struct Arbitrated {
  ByteBuf response;
  std::string group;
};

// Per group asked, in the order the groups were added: its answer or failure.
using GroupAnswers = std::array<Result<Arbitrated>, 2>;

struct UpstreamAsk {
  static constexpr size_t kMaxGroups = 2;
  struct Group {
    std::string name;
    ContextPtr ctx;
    CancelFunc cancel;  // ends the group's pool tasks once it has its answer
    size_t pending = 0;
    bool decided = false;
    Error last;
  };
  struct Target {
    UpstreamServerPtr server;
    size_t group = 0;
    std::optional<UdpExchange> udp;
    std::optional<UdpNameWait> name;  // waiting for the server's name
    bool done = false;
  };

  // A query nearly always asks one or two servers a group: their places
  // are kept here, not allocated.
  static constexpr size_t kInlineTargets = 2;

  UpstreamPoolPtr pool;
  std::array<Group, kMaxGroups> gs;
  size_t groupCount = 0;
  alignas(Target) std::byte targetSpace[kInlineTargets * sizeof(Target)];
  std::pmr::monotonic_buffer_resource targetMemory{targetSpace, sizeof targetSpace};
  std::pmr::vector<Target> targets{&targetMemory};
  GroupAnswers out;

  explicit UpstreamAsk(UpstreamPoolPtr p) : pool(std::move(p)) { targets.reserve(kInlineTargets); }
  ~UpstreamAsk();
  UpstreamAsk(const UpstreamAsk&) = delete;
  UpstreamAsk& operator=(const UpstreamAsk&) = delete;

  // Adds a group and its servers as targets; a group without any is
  // decided (as "no servers in group") at once. At most kMaxGroups.
  void addGroup(std::string_view name, ContextPtr ctx, CancelFunc cancel);
  bool undecided() const;
  void settle(size_t i, UpstreamQueryResult r);
  // Sends to target i from a fresh socket, or waits for the lookup of its
  // server's name; when it cannot be sent the target is settled with the
  // error.
  void startUDP(size_t i, ByteView request);
  // Target i's name lookup has ended (its wait's descriptor is readable):
  // sends, or settles with the lookup's failure.
  void continueUDP(size_t i, ByteView request);
  // Reads target i's socket. With `truncated`, a truncated answer sets it
  // and drops the exchange instead of settling (the stream retry is not for
  // an event loop).
  void readUDP(size_t i, ByteView request, bool* truncated);
  // Settles the UDP targets (sent or waiting for a name) whose group's
  // context has ended (all of the undecided ones when `force`).
  void expireUDP(ByteView request, bool force);
  // The groups' outcomes; an undecided group has failed.
  GroupAnswers finish();
};

}  // namespace tessaro::dnspolicy
