// The answer cache under any sequence of stores, lookups, refresh tests,
// byte budgets, flushes and passing time, checked step by step against a
// plain model of the rules it keeps: lifetimes of 30-60 s (60 s for
// negative answers), the entry limit with its expiry sweep, the byte budget,
// and eviction of the least used, oldest entry first. The first byte is the
// entry limit; then each operation is a byte and its arguments.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "dns/dnspolicy/dns_cache.h"
#include "fuzz/fuzz_input.h"

using namespace tessaro;
using namespace tessaro::dnspolicy;

namespace {

using namespace std::chrono_literals;

// The model's copy of one cached answer. `hits` starts at 0 on every store, so replacing an answer
// also resets its standing for eviction.
struct ModelEntry {
  ByteBuf response;
  MonoTime expireAt, insertAt;
  uint64_t hits = 0;
  uint64_t seq = 0;
  bool negative = false;
  std::string group;
};

// Predicts what the cache should return, count and evict. Its containers and searches are kept
// simple, since it holds at most eight entries here.
class Model {
 public:
  Model(int64_t maxSize, const ManualClock& clock) : maxSize_(maxSize), clock_(clock) {}

  std::optional<ModelEntry> get(const std::string& key) {
    auto it = items_.find(key);
    if (it == items_.end()) {
      ++misses;
      return std::nullopt;
    }
    // An entry is still served at the exact instant it expires. One found later is removed and
    // counts as both an eviction and a miss.
    if (clock_.monotonicNow() > it->second.expireAt) {
      remove(it);
      ++evictions;
      ++misses;
      return std::nullopt;
    }
    // Counted before the copy is returned, so the caller sees a hit count that includes this
    // lookup.
    ++it->second.hits;
    ++hits;
    return it->second;
  }

  void put(const std::string& key, const ByteBuf& response, Duration ttl, bool negative, const std::string& group) {
    const Duration life = negative ? 60s : std::clamp<Duration>(ttl, 30s, 60s);
    const MonoTime now = clock_.monotonicNow();
    const int64_t c = cost(key, response);
    // An answer too large for the whole budget is dropped before the old entry is touched, so an
    // earlier answer under the same key stays.
    if (maxBytes_ > 0 && c > maxBytes_) return;
    // Replacing a key is not an eviction. Removing it first also keeps its bytes and its slot from
    // pushing out other entries.
    if (auto it = items_.find(key); it != items_.end()) remove(it);
    while (maxBytes_ > 0 && used + c > maxBytes_ && !items_.empty()) evictOne();
    // Expired entries are swept only when the table is full; a live one is evicted only if the
    // sweep freed nothing.
    if (static_cast<int64_t>(items_.size()) >= maxSize_) {
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->second.expireAt < now) {
          used -= cost(it->first, it->second.response);
          it = items_.erase(it);
          ++evictions;
        } else {
          ++it;
        }
      }
      if (static_cast<int64_t>(items_.size()) >= maxSize_) evictOne();
    }
    items_[key] = ModelEntry{response, now + life, now, 0, seq_++, negative, group};
    used += c;
  }

  bool needsPrefetch(const std::string& key) const {
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    const Duration lifetime = it->second.expireAt - it->second.insertAt;
    const Duration remaining = it->second.expireAt - clock_.monotonicNow();
    // True in the last fifth of the lifetime: a 60 s entry qualifies with less than 12 s left, a
    // 30 s one with less than 6 s. At the expiry instant it is already false, though `get` still
    // serves the entry.
    return remaining > Duration::zero() && remaining < lifetime / 5;
  }

  // Zero or a negative limit turns the budget off; a lower positive one evicts at once until the
  // entries fit.
  void setByteLimit(int64_t limit) {
    maxBytes_ = limit;
    if (maxBytes_ <= 0) return;
    while (used > maxBytes_ && !items_.empty()) evictOne();
  }

  // Flushed entries do not count as evictions, and the counters and the byte limit stay as they
  // were.
  void flush() {
    items_.clear();
    used = 0;
  }

  std::string victim() const {
    auto it = std::min_element(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
      if (a.second.hits != b.second.hits) return a.second.hits < b.second.hits;
      if (a.second.insertAt != b.second.insertAt) return a.second.insertAt < b.second.insertAt;
      // The clock moves only on its own operation, so several stores can share one insert time;
      // the sequence number then decides.
      return a.second.seq < b.second.seq;
    });
    return it == items_.end() ? std::string() : it->first;
  }

  size_t size() const { return items_.size(); }

  int64_t used = 0;
  uint64_t hits = 0, misses = 0, evictions = 0;

 private:
  // Each entry is charged 256 bytes on top of its data: a 6-byte key with a 100-byte answer costs
  // 362.
  static int64_t cost(const std::string& key, const ByteBuf& response) {
    return static_cast<int64_t>(key.size() + response.size()) + 256;
  }
  void remove(std::map<std::string, ModelEntry>::iterator it) {
    // The cost is read from the entry, so it must be subtracted before the erase.
    used -= cost(it->first, it->second.response);
    items_.erase(it);
  }
  void evictOne() {
    const std::string key = victim();
    // `victim` returns "" both for an empty table and for the entry whose key is "", so only the
    // lookup tells them apart.
    if (key.empty() && !items_.contains(key)) return;
    remove(items_.find(key));
    ++evictions;
  }

  std::map<std::string, ModelEntry> items_;
  int64_t maxSize_;
  int64_t maxBytes_ = 0;
  uint64_t seq_ = 0;
  // The same clock the cache reads, held by reference, so it must outlive the model.
  const ManualClock& clock_;
};

void mustAgree(bool same) {
  if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const int64_t maxSize = in.byte() % 8 + 1;
  auto clock = std::make_shared<ManualClock>();
  DnsCache cache(maxSize, clock);
  Model model(maxSize, *clock);
  // Keys of several lengths, so that costs differ; "" is a key like any other.
  static const char* const kKeys[] = {"", "a.|1|1", "example.com.|1|1", "example.com.|28|1", "x.y.z.|16|1"};
  for (int step = 0; step < 256 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    // One byte gives both choices: 8 is a lookup (8 % 7 = 1) of the second key (8 >> 3 = 1).
    const std::string key = kKeys[(op >> 3) % 5];
    switch (op % 7) {
      case 0: {
        const uint8_t flags = in.byte();
        const Duration ttl = std::chrono::seconds(in.u16());
        auto bytes = in.chunk();
        const ByteBuf response(bytes.begin(), bytes.end());
        const std::string group = flags & 2 ? "global" : "cn";
        cache.Put(key, response, ttl, flags & 1, group);
        model.put(key, response, ttl, flags & 1, group);
        break;
      }
      case 1: {
        auto got = cache.Get(key);
        auto want = model.get(key);
        mustAgree(got.has_value() == want.has_value());
        if (got) {
          mustAgree(got->Response && *got->Response == want->response && got->HitCount == want->hits &&
                    got->IsNeg == want->negative && got->GeoGroup == want->group &&
                    got->ExpireAt == want->expireAt && got->InsertAt == want->insertAt);
        }
        break;
      }
      case 2:
        mustAgree(cache.NeedsPrefetch(key) == model.needsPrefetch(key));
        break;
      case 3:
        // Steps of 4 ms up to about 262 s, enough to pass the longest lifetime in one move.
        clock->advance(std::chrono::milliseconds(in.u16()) * 4);
        break;
      case 4: {
        // Ranges from -1024 to 261116, so arguments up to 256 give a limit of zero or less.
        const int64_t limit = static_cast<int64_t>(in.u16()) * 4 - 1024;
        cache.SetByteLimit(limit);
        model.setByteLimit(limit);
        break;
      }
      case 5:
        cache.Flush();
        model.flush();
        break;
      case 6:
        mustAgree(cache.nextVictim() == model.victim());
        break;
    }
    const DnsCacheStats stats = cache.Stats();
    // Compared after every operation, so a drift in the counters or the byte total shows at the
    // step that caused it.
    mustAgree(stats.size == model.size() && stats.hits == model.hits && stats.misses == model.misses &&
              stats.evictions == model.evictions && cache.MemoryBytes() == model.used);
    // Checks the cache against the limit itself, whatever the model says.
    mustAgree(static_cast<int64_t>(stats.size) <= maxSize);
  }
  return 0;
}
