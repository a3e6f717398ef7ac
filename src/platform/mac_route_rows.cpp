/*
 * Turns netstat-style text rows into parsed routes and back, and keeps an ordered table of them
 * with a hash index per scope. Rows live in a map keyed by sequence number, which gives the table
 * order; the index holds pointers to those map nodes, so a row has to leave the index before its
 * key changes or it is erased. push_back parses a row, then appends it or replaces the row with
 * the same key. While recording is on, changes are logged by sequence number, and undo walks such
 * a log backwards to restore both rows and order.
 */
#include "platform/mac_route_rows.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "platform/mac_sim_ipv4.h"

namespace tessaro::machost {

namespace {

struct FlagLetter {
  char letter;
  uint32_t bit;
};

// netstat's letters in the order it prints them.
constexpr FlagLetter kLetters[] = {
    {'U', kRTF_UP},        {'G', kRTF_GATEWAY},   {'H', kRTF_HOST},      {'R', kRTF_REJECT},
    {'D', kRTF_DYNAMIC},   {'C', kRTF_CLONING},   {'L', kRTF_LLINFO},    {'S', kRTF_STATIC},
    {'B', kRTF_BLACKHOLE}, {'1', kRTF_PROTO1},    {'2', kRTF_PROTO2},    {'3', kRTF_PROTO3},
    {'c', kRTF_PRCLONING}, {'W', kRTF_WASCLONED}, {'b', kRTF_BROADCAST}, {'m', kRTF_MULTICAST},
    {'I', kRTF_IFSCOPE},   {'i', kRTF_IFREF},     {'g', kRTF_GLOBAL},
};

bool allDigits(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit); }

// "10", "192.168.1", "10.20.28.0" -> value and the number of octets given.
std::optional<std::pair<uint32_t, int>> partialQuad(const std::string& text) {
  uint32_t value = 0;
  int octets = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // At most three digits keeps stoi in range. An empty part fails as well, so "", "10." and
    // "10..1" are all refused.
    if (part.size() > 3 || !allDigits(part)) return std::nullopt;
    int v = std::stoi(part);
    // The octet count is tested before the shift: a fifth octet would shift by 24 - 32 = -8.
    if (v > 255 || octets == 4) return std::nullopt;
    value |= static_cast<uint32_t>(v) << (24 - 8 * octets);
    ++octets;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return std::make_pair(value, octets);
}

uint64_t prefixKey(uint32_t dest, int bits) { return (static_cast<uint64_t>(bits) << 32) | dest; }

// scope() returns a reference, so the empty name needs storage that outlives the call.
const std::string kUnscoped;

}  // namespace

uint32_t flagBits(const std::string& letters) {
  uint32_t bits = 0;
  for (char c : letters)
    for (const auto& f : kLetters)
      if (f.letter == c) bits |= f.bit;
  return bits;
}

std::string flagLetters(uint32_t bits) {
  std::string out;
  for (const auto& f : kLetters)
    if (bits & f.bit) out += f.letter;
  return out;
}

const std::string& KernelRoute::scope() const { return scoped() ? interface : kUnscoped; }

RouteKey keyOf(const KernelRoute& r) { return RouteKey{r.dest, r.bits, r.scoped(), r.scoped() ? r.index : 0}; }

std::optional<KernelRoute> parseRouteRow(const Route& row) {
  KernelRoute r;
  r.flags = flagBits(row.flags);
  if (row.destination == "default") {
    r.dest = 0;
    r.bits = 0;
  } else {
    size_t slash = row.destination.find('/');
    auto quad = partialQuad(row.destination.substr(0, slash));
    if (!quad) return std::nullopt;
    if (slash != std::string::npos) {
      std::string len = row.destination.substr(slash + 1);
      if (len.size() > 2 || !allDigits(len)) return std::nullopt;
      r.bits = std::stoi(len);
      if (r.bits > 32) return std::nullopt;
    } else {
      // Without a slash the octets given decide the length: "10" is /8, "192.168.1" is /24, a full
      // quad is /32.
      r.bits = quad->second * 8;
    }
    r.dest = quad->first & bitsMask(r.bits);
  }
  // The host flag wins over whatever length the text gave, "default" included.
  if (r.host()) r.bits = 32;
  r.gatewayText = row.gateway;
  // For a link gateway, the size limit leaves at most nine digits after "link#", so the number
  // fits in 32 bits. Other text stays in gatewayText alone, and the row still counts as a route.
  if (auto gw = parseQuad(row.gateway)) {
    r.hasGatewayAddr = true;
    r.gateway = *gw;
  } else if (row.gateway.starts_with("link#") && allDigits(row.gateway.substr(5)) && row.gateway.size() < 15) {
    r.gatewayLink = static_cast<unsigned>(std::stoul(row.gateway.substr(5)));
  }
  r.interface = row.interface;
  r.hopcount = row.hopcount;
  r.hopcountLocked = row.hopcountLocked;
  return r;
}

Route rowOf(const KernelRoute& r) {
  Route row;
  if (r.bits == 0) row.destination = "default";
  else if (r.host()) row.destination = quadText(r.dest);
  else row.destination = quadText(r.dest) + "/" + std::to_string(r.bits);
  // Kept gateway text beats a rebuilt link name, so a new gatewayLink shows only once gatewayText
  // is empty.
  if (r.hasGatewayAddr) row.gateway = quadText(r.gateway);
  else if (!r.gatewayText.empty()) row.gateway = r.gatewayText;
  else row.gateway = "link#" + std::to_string(r.gatewayLink ? r.gatewayLink : r.index);
  row.flags = flagLetters(r.flags);
  row.interface = r.interface;
  row.hopcount = r.hopcount;
  row.hopcountLocked = r.hopcountLocked;
  return row;
}

// ---------------------------------------------------------------- RouteRows

RouteRows::RouteRows(std::initializer_list<Route> rows) {
  for (const Route& r : rows) push_back(r);
}

RouteRows::RouteRows(const RouteRows& other) : nextSeq_(other.nextSeq_) {
  // The copy keeps each row's place; its index points into its own rows.
  for (const auto& [seq, entry] : other.rows_) {
    Entry& copy = rows_.emplace_hint(rows_.end(), seq, entry)->second;
    index(copy);
  }
}

RouteRows::RouteRows(RouteRows&& other) noexcept
    : rows_(std::move(other.rows_)),
      nextSeq_(other.nextSeq_),
      unscoped_(std::move(other.unscoped_)),
      scoped_(std::move(other.scoped_)),
      recording_(other.recording_),
      changes_(std::move(other.changes_)) {
  other.rows_.clear();
  // Moved map nodes stay where they are, so the taken index remains valid. The counts and length
  // bits are plain values that a move merely copies, hence the reset here.
  other.unscoped_ = Scope{};
  other.scoped_.clear();
  other.recording_ = false;
  other.changes_.clear();
}

RouteRows& RouteRows::operator=(RouteRows&& other) noexcept {
  if (this == &other) return *this;
  rows_ = std::move(other.rows_);
  nextSeq_ = other.nextSeq_;
  unscoped_ = std::move(other.unscoped_);
  scoped_ = std::move(other.scoped_);
  recording_ = other.recording_;
  changes_ = std::move(other.changes_);
  other.rows_.clear();
  other.unscoped_ = Scope{};
  other.scoped_.clear();
  other.recording_ = false;
  other.changes_.clear();
  return *this;
}

RouteRows& RouteRows::operator=(const RouteRows& other) {
  // Without this check clear() would empty the source before it is read.
  if (this == &other) return *this;
  clear();
  for (const Route& r : other) push_back(r);
  return *this;
}

RouteRows& RouteRows::operator=(std::initializer_list<Route> rows) {
  clear();
  for (const Route& r : rows) push_back(r);
  return *this;
}

RouteRows::Scope* RouteRows::scopeOf(const std::string& name, bool create) {
  if (name.empty()) return &unscoped_;
  auto it = scoped_.find(name);
  if (it != scoped_.end()) return &it->second;
  return create ? &scoped_[name] : nullptr;
}

const RouteRows::Scope* RouteRows::scopeOf(const std::string& name) const {
  if (name.empty()) return &unscoped_;
  auto it = scoped_.find(name);
  return it == scoped_.end() ? nullptr : &it->second;
}

// The key must be free on entry: a second row with the same key would replace the pointer yet
// still raise perLength, and the count would no longer match the rows.
void RouteRows::index(Entry& entry) {
  if (!entry.route) return;
  Scope* scope = scopeOf(entry.route->scope(), true);
  scope->byPrefix[prefixKey(entry.route->dest, entry.route->bits)] = &entry;
  if (scope->perLength[entry.route->bits]++ == 0) scope->lengths |= uint64_t{1} << entry.route->bits;
}

void RouteRows::unindex(Entry& entry) {
  if (!entry.route) return;
  Scope* scope = scopeOf(entry.route->scope(), false);
  if (!scope) return;
  auto it = scope->byPrefix.find(prefixKey(entry.route->dest, entry.route->bits));
  if (it == scope->byPrefix.end() || it->second != &entry) return;
  scope->byPrefix.erase(it);
  if (--scope->perLength[entry.route->bits] == 0) scope->lengths &= ~(uint64_t{1} << entry.route->bits);
  // An emptied interface scope is dropped, which leaves `scope` dangling; unscoped_ is a member
  // and stays.
  if (scope != &unscoped_ && scope->byPrefix.empty()) scoped_.erase(entry.route->scope());
}

RouteRows::Entry* RouteRows::findEntry(uint32_t dest, int bits, const std::string& scope) const {
  const Scope* s = scopeOf(scope);
  if (!s || bits < 0 || bits > 32) return nullptr;
  auto it = s->byPrefix.find(prefixKey(dest & bitsMask(bits), bits));
  return it == s->byPrefix.end() ? nullptr : it->second;
}

void RouteRows::record(Change change) {
  if (recording_) changes_.push_back(std::move(change));
}

RouteRows::Entry& RouteRows::insertAt(uint64_t seq, Route row) {
  Entry& entry = rows_.emplace(seq, Entry{seq, std::move(row), std::nullopt}).first->second;
  entry.route = parseRouteRow(entry.row);
  index(entry);
  // undo reinserts rows under their old numbers, and the max keeps the counter from falling: at
  // 10, restoring row 3 leaves it at 10.
  nextSeq_ = std::max(nextSeq_, seq + 1);
  return entry;
}

void RouteRows::eraseEntry(Entry& entry) {
  unindex(entry);
  record(Change{Change::kErased, entry.seq, entry.row, {}});
  rows_.erase(entry.seq);
}

void RouteRows::replaceRow(Entry& entry, Route row) {
  // Leaving the index first keeps findEntry from returning this very entry when the key is
  // unchanged, which would erase the row being replaced.
  unindex(entry);
  auto parsed = parseRouteRow(row);
  // A changed key may meet another row's: this one takes its place.
  if (parsed) {
    if (Entry* other = findEntry(parsed->dest, parsed->bits, parsed->scope())) eraseEntry(*other);
  }
  // Logged after the displaced row's erasure, so undo gives this row its old key back before it
  // reinserts the other one.
  record(Change{Change::kReplaced, entry.seq, row, entry.row});
  entry.row = std::move(row);
  entry.route = std::move(parsed);
  index(entry);
}

void RouteRows::push_back(Route row) {
  // A row that does not parse has no key, so it is appended even if an identical one is held.
  if (auto parsed = parseRouteRow(row)) {
    if (Entry* same = findEntry(parsed->dest, parsed->bits, parsed->scope())) {
      replaceRow(*same, std::move(row));
      return;
    }
  }
  Entry& entry = insertAt(nextSeq_, std::move(row));
  record(Change{Change::kAdded, entry.seq, entry.row, {}});
}

void RouteRows::clear() {
  if (recording_)
    for (const auto& [seq, entry] : rows_) changes_.push_back(Change{Change::kErased, seq, entry.row, {}});
  // nextSeq_ is left alone, so rows added later do not reuse numbers that the log refers to.
  rows_.clear();
  unscoped_ = Scope{};
  scoped_.clear();
}

size_t RouteRows::eraseIf(const std::function<bool(const Route&)>& pred) {
  // Collected first, because erasing inside the loop would invalidate its iterator; pointers to
  // other map nodes survive each erasure.
  std::vector<Entry*> doomed;
  for (auto& [seq, entry] : rows_)
    if (pred(entry.row)) doomed.push_back(&entry);
  for (Entry* e : doomed) eraseEntry(*e);
  return doomed.size();
}

void RouteRows::modify(const std::function<void(Route&)>& fn) {
  // Sequence numbers rather than pointers, since replaceRow may erase a row still waiting its
  // turn.
  std::vector<uint64_t> seqs;
  for (const auto& [seq, entry] : rows_) seqs.push_back(seq);
  for (uint64_t seq : seqs) {
    auto it = rows_.find(seq);
    if (it == rows_.end()) continue;  // taken over by a row changed before it
    Route changed = it->second.row;
    fn(changed);
    if (!(changed == it->second.row)) replaceRow(it->second, std::move(changed));
  }
}

const Route* RouteRows::find(uint32_t dest, int bits, const std::string& scope) const {
  const Entry* e = findEntry(dest, bits, scope);
  return e ? &e->row : nullptr;
}

const KernelRoute* RouteRows::findRoute(uint32_t dest, int bits, const std::string& scope) const {
  const Entry* e = findEntry(dest, bits, scope);
  return e ? &*e->route : nullptr;
}

bool RouteRows::erase(uint32_t dest, int bits, const std::string& scope) {
  Entry* e = findEntry(dest, bits, scope);
  if (!e) return false;
  eraseEntry(*e);
  return true;
}

const KernelRoute* RouteRows::longestMatch(uint32_t dest, const std::string& scope, int longerThan) const {
  const Scope* s = scopeOf(scope);
  if (!s) return nullptr;
  for (uint64_t lengths = s->lengths; lengths != 0;) {
    const int bits = 63 - std::countl_zero(lengths);
    if (bits <= longerThan) break;
    lengths &= ~(uint64_t{1} << bits);
    auto it = s->byPrefix.find(prefixKey(dest & bitsMask(bits), bits));
    if (it != s->byPrefix.end()) return &*it->second->route;
  }
  return nullptr;
}

bool RouteRows::operator==(const RouteRows& other) const {
  // The size test also keeps std::equal from running past a shorter `other`. Sequence numbers are
  // not compared.
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

void RouteRows::startRecording() {
  recording_ = true;
  changes_.clear();
}

std::vector<RouteRows::Change> RouteRows::stopRecording() {
  recording_ = false;
  return std::exchange(changes_, {});
}

void RouteRows::undo(const std::vector<Change>& changes) {
  const bool was = std::exchange(recording_, false);
  // Newest first, so each step meets the table as its change left it and the key it restores is
  // free again.
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    auto it = rows_.find(c->seq);
    switch (c->kind) {
      case Change::kAdded:
        if (it != rows_.end()) {
          unindex(it->second);
          rows_.erase(it);
        }
        break;
      case Change::kErased:
        if (it == rows_.end()) insertAt(c->seq, c->row);
        break;
      case Change::kReplaced:
        if (it != rows_.end()) {
          unindex(it->second);
          it->second.row = c->before;
          it->second.route = parseRouteRow(it->second.row);
          index(it->second);
        }
        break;
    }
  }
  recording_ = was;
}

}  // namespace tessaro::machost
