// The simulated Mac's routing table as its kernel keeps it: the routes
// added to (or deleted from) the table, in the order they came, as netstat
// shows them, and indexed by destination, so that adding, deleting or
// finding a route, and the longest match for an address, cost the same at
// ten routes as at ten thousand (a direct-route list holds thousands).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaro::machost {

// A table row as netstat prints it.
struct Route {
  std::string destination;  // "default", "10.0.0.0/8", "192.168.1.1"
  std::string gateway;      // address, or "link#N"
  std::string flags;        // netstat letters, e.g. "UGScg" ('1' RTF_PROTO1, 'I' RTF_IFSCOPE)
  std::string interface;
  uint32_t hopcount = 0;    // rmx_hopcount (the client's ownership marker lives here)
  bool hopcountLocked = false;  // RTV_HOPCOUNT in rmx_locks ("-lock -hopcount N")
  bool operator==(const Route&) const = default;
};

// Darwin's route flags (net/route.h).
inline constexpr uint32_t kRTF_UP = 0x1;
inline constexpr uint32_t kRTF_GATEWAY = 0x2;
inline constexpr uint32_t kRTF_HOST = 0x4;
inline constexpr uint32_t kRTF_REJECT = 0x8;
inline constexpr uint32_t kRTF_DYNAMIC = 0x10;
inline constexpr uint32_t kRTF_CLONING = 0x100;
inline constexpr uint32_t kRTF_LLINFO = 0x400;
inline constexpr uint32_t kRTF_STATIC = 0x800;
inline constexpr uint32_t kRTF_BLACKHOLE = 0x1000;
inline constexpr uint32_t kRTF_PROTO2 = 0x4000;
inline constexpr uint32_t kRTF_PROTO1 = 0x8000;
inline constexpr uint32_t kRTF_PRCLONING = 0x10000;
inline constexpr uint32_t kRTF_WASCLONED = 0x20000;
inline constexpr uint32_t kRTF_PROTO3 = 0x40000;
inline constexpr uint32_t kRTF_BROADCAST = 0x400000;
inline constexpr uint32_t kRTF_MULTICAST = 0x800000;
inline constexpr uint32_t kRTF_IFSCOPE = 0x1000000;
inline constexpr uint32_t kRTF_IFREF = 0x4000000;
inline constexpr uint32_t kRTF_GLOBAL = 0x40000000;

// netstat's flag letters <-> RTF_* bits.
uint32_t flagBits(const std::string& letters);
std::string flagLetters(uint32_t bits);

struct KernelRoute {
  uint32_t dest = 0;  // network address, host byte order, masked
  int bits = 32;      // prefix length
  uint32_t flags = 0;
  bool hasGatewayAddr = false;  // gateway is an IPv4 address
  uint32_t gateway = 0;
  unsigned gatewayLink = 0;  // link#N gateway (interface routes, ARP entries)
  std::string gatewayText;   // as the table shows it
  std::string interface;
  unsigned index = 0;  // the interface's; 0 where only the name is known
  uint32_t hopcount = 0;
  bool hopcountLocked = false;

  bool scoped() const { return (flags & kRTF_IFSCOPE) != 0; }
  bool host() const { return (flags & kRTF_HOST) != 0; }
  // The interface a scoped route serves; "" for an unscoped one.
  const std::string& scope() const;
};

// The identity of a route in the table: prefix, scope and the scope's index.
struct RouteKey {
  uint32_t dest = 0;
  int bits = 0;
  bool scoped = false;
  unsigned index = 0;
  bool operator==(const RouteKey&) const = default;
};
RouteKey keyOf(const KernelRoute& r);

// A row's route, with index 0 (the row names its interface only); nullopt
// for a row that is not an IPv4 route.
std::optional<KernelRoute> parseRouteRow(const Route& row);
Route rowOf(const KernelRoute& r);

// Rows in the order they came, one per key (a host route and a /32
// network route to one address share theirs, as in the kernel). Keys name
// a scope by its interface's name: the rows do not know indices.
class RouteRows {
 public:
  // One change of the rows, as recorded between startRecording and
  // stopRecording: what undo() takes back, and what the state file's
  // change log replays.
  struct Change {
    enum Kind { kAdded, kErased, kReplaced };
    Kind kind = kAdded;
    uint64_t seq = 0;  // the row's place in the table order
    Route row;         // added, erased, or what replaced `before`
    Route before;
  };

  RouteRows() = default;
  RouteRows(std::initializer_list<Route> rows);
  RouteRows(const RouteRows& other);
  RouteRows(RouteRows&& other) noexcept;
  // Assigning is a change like any other: clear, then each row pushed.
  RouteRows& operator=(const RouteRows& other);
  RouteRows& operator=(std::initializer_list<Route> rows);
  // Takes the other's rows and recording as they are.
  RouteRows& operator=(RouteRows&& other) noexcept;
  ~RouteRows() = default;

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // A row whose route has the key of a row held takes that row's place;
  // any other row is appended.
  void push_back(Route row);
  void clear();
  // Removes the rows `pred` holds for; how many it removed.
  size_t eraseIf(const std::function<bool(const Route&)>& pred);
  // Lets `fn` change each row in place (a row whose key changes takes the
  // place of one holding its new key).
  void modify(const std::function<void(Route&)>& fn);

  // The row with this key (`scope` "" for an unscoped route, else the
  // interface's name), and its route.
  const Route* find(uint32_t dest, int bits, const std::string& scope) const;
  const KernelRoute* findRoute(uint32_t dest, int bits, const std::string& scope) const;
  // Removes the row with this key; whether there was one.
  bool erase(uint32_t dest, int bits, const std::string& scope);
  // The route of `scope` with the longest prefix holding `dest` and longer
  // than `longerThan` bits; nullptr when none.
  const KernelRoute* longestMatch(uint32_t dest, const std::string& scope, int longerThan = -1) const;

  bool operator==(const RouteRows& other) const;

  // Changes from now on are recorded (and a change already recording is
  // recorded afresh).
  void startRecording();
  // Ends the recording and hands the changes over, oldest first.
  std::vector<Change> stopRecording();
  // Takes back `changes` (as stopRecording gave them).
  void undo(const std::vector<Change>& changes);

  struct Entry {
    uint64_t seq = 0;
    Route row;
    std::optional<KernelRoute> route;  // nullopt: not an IPv4 route, so not indexed
  };
  using Rows = std::map<uint64_t, Entry>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Route;
    using difference_type = std::ptrdiff_t;
    using pointer = const Route*;
    using reference = const Route&;
    const_iterator() = default;
    reference operator*() const { return at_->second.row; }
    pointer operator->() const { return &at_->second.row; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const const_iterator&) const = default;
    // The row's route; nullptr for a row that is not an IPv4 route.
    const KernelRoute* route() const { return at_->second.route ? &*at_->second.route : nullptr; }

   private:
    friend class RouteRows;
    explicit const_iterator(Rows::const_iterator at) : at_(at) {}
    Rows::const_iterator at_;
  };
  const_iterator begin() const { return const_iterator(rows_.begin()); }
  const_iterator end() const { return const_iterator(rows_.end()); }

 private:
  // The rows of one scope by prefix ((bits << 32) | dest), with the prefix
  // lengths present, so that a longest match probes only those.
  struct Scope {
    std::unordered_map<uint64_t, Entry*> byPrefix;
    std::array<uint32_t, 33> perLength{};
    uint64_t lengths = 0;  // bit b: some row of length b
  };
  Scope* scopeOf(const std::string& name, bool create);
  const Scope* scopeOf(const std::string& name) const;
  Entry* findEntry(uint32_t dest, int bits, const std::string& scope) const;
  Entry& insertAt(uint64_t seq, Route row);
  void eraseEntry(Entry& entry);
  void replaceRow(Entry& entry, Route row);
  void index(Entry& entry);
  void unindex(Entry& entry);
  void record(Change change);

  Rows rows_;
  uint64_t nextSeq_ = 1;
  Scope unscoped_;
  std::map<std::string, Scope> scoped_;
  bool recording_ = false;
  std::vector<Change> changes_;
};

}  // namespace tessaro::machost
