// The resolution core's two lowest layers: a minimal, bounds-checked reader
// for RFC 1035 messages (header, first question, names with compression,
// answer addresses) and the answer cache the engine consults before asking
// any upstream. Nothing here encodes a full message: replies are upstream
// answers or copies of the request with the header rewritten.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro::dnspolicy {

using ByteBuf = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct DnsHeader {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  uint16_t QDCount = 0;
  uint16_t ANCount = 0;
  uint16_t NSCount = 0;
  uint16_t ARCount = 0;
};

struct DnsQuestion {
  std::string Name;  // labels joined with ".", always ending in "."; case as on the wire
  uint16_t QType = 0;
  uint16_t QClass = 0;
};

struct ParsedName {
  std::string name;
  size_t next = 0;  // offset just after the name (after the first pointer, if any)
};

struct ParsedQuestion {
  DnsQuestion question;
  size_t next = 0;  // offset just after the question
};

struct AnswerIPs {
  std::vector<ByteBuf> ips;  // 4 or 16 bytes each, in answer order
  uint32_t ttl = 0;        // smallest TTL of every answer record read; 300 when none was read
};

Result<DnsHeader> parseDnsHeader(ByteView msg);
Result<ParsedQuestion> parseDnsQuestion(ByteView msg);
// Each offset is visited at most once, so compression loops end with
// "name has circular reference" instead of spinning.
Result<ParsedName> parseDnsName(ByteView msg, size_t offset);
// The same into the caller's buffer (replaced, not appended to), so that a
// caller reading many names reuses one: the offset after the name.
Result<size_t> readDnsName(ByteView msg, size_t offset, std::string& name);
// The offset after the name at `offset` when it is written out label by
// label, without a compression pointer, inside the message; else nullopt.
std::optional<size_t> uncompressedNameEnd(ByteView msg, size_t offset);
// Damaged answer records end the walk quietly: the addresses read before
// the damage are returned without an error.
Result<AnswerIPs> extractAnswerIPs(ByteView msg);
// The same walk for callers that need only how many addresses there are
// and the TTL (the cache): nothing is copied.
struct AnswerSummary {
  size_t addresses = 0;
  uint32_t ttl = 0;
};
Result<AnswerSummary> summarizeAnswer(ByteView msg);
// 0-15, or -1 when the message is shorter than 4 bytes.
int getRCode(ByteView msg);
void setTransactionID(std::span<uint8_t> msg, uint16_t id);
std::string CacheKey(std::string_view name, uint16_t qtype, uint16_t qclass);
// The first question of a message as the cache keys it: its name read,
// lower-cased and completed to CacheKey's form in one string, so that the
// name and the key cost one buffer. The errors are parseDnsQuestion's.
struct QuestionKey {
  std::string key;     // CacheKey(name(), qtype, qclass)
  size_t nameLen = 0;  // the name is the key's first nameLen bytes
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::string_view name() const { return std::string_view(key).substr(0, nameLen); }
};
Result<QuestionKey> parseQuestionKey(ByteView msg);
std::string uitoa(uint16_t value);

inline Result<DnsHeader> ParseDnsHeader(ByteView msg) { return parseDnsHeader(msg); }
inline Result<ParsedQuestion> ParseDnsQuestion(ByteView msg) { return parseDnsQuestion(msg); }
inline Result<ParsedName> ParseDnsName(ByteView msg, size_t offset) { return parseDnsName(msg, offset); }
inline Result<AnswerIPs> ExtractAnswerIPs(ByteView msg) { return extractAnswerIPs(msg); }
inline int GetRCode(ByteView msg) { return getRCode(msg); }
inline void SetTransactionID(std::span<uint8_t> msg, uint16_t id) { setTransactionID(msg, id); }
inline std::string Uitoa(uint16_t value) { return uitoa(value); }

struct DnsCacheEntry {
  // Shared, never modified after storing: a caller that rewrites the
  // message (the engine sets the ID) copies it first.
  std::shared_ptr<const ByteBuf> Response;
  MonoTime ExpireAt{};
  MonoTime InsertAt{};
  uint64_t HitCount = 0;
  bool IsNeg = false;
  std::string GeoGroup;
};

struct DnsCacheStats {
  size_t size = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
};

// Every answer lives 30-60 s (negative ones 60 s) whatever its records say.
// Entry limit always applies; the byte budget only once SetByteLimit gave one.
//
// Two indexes beside the table keep a full cache cheap: binary heaps of
// the entries, one ordered by (hit count, insert time, insert sequence),
// whose top is the entry to evict, and one by expiry, so that the sweep of
// a full cache visits only the dead entries. Each entry knows its place in
// both, so a store, a hit or a removal costs O(log n) and 16 bytes a heap.
class DnsCache {
 public:
  static constexpr Duration minTTL = std::chrono::seconds(30);
  static constexpr Duration maxTTL = std::chrono::seconds(60);
  static constexpr Duration negTTL = std::chrono::seconds(60);

  explicit DnsCache(int64_t maxSize, std::shared_ptr<Clock> clock = systemClock());

  std::optional<DnsCacheEntry> Get(const std::string& key);
  void Put(const std::string& key, ByteView response, Duration ttl, bool negative, const std::string& group);
  // The same, taking over the caller's buffer instead of copying it.
  void Put(const std::string& key, ByteBuf&& response, Duration ttl, bool negative, const std::string& group);
  bool NeedsPrefetch(const std::string& key) const;
  void Flush();
  DnsCacheStats Stats() const;
  void SetByteLimit(int64_t maxBytes);
  int64_t MemoryBytes() const;

  // The same test as NeedsPrefetch on an entry already in hand (no lookup).
  bool inLastFifth(const DnsCacheEntry& entry) const;
  // The key that the next single eviction would remove ("" when empty).
  std::string nextVictim() const;

 private:
  struct Slot {
    DnsCacheEntry entry;
    uint64_t seq = 0;  // insert order among equal insert times
    const std::string* key = nullptr;
    uint32_t victimPos = 0;
    uint32_t expiryPos = 0;
  };
  using Table = std::unordered_map<std::string, Slot>;
  // A min-heap of slots that keeps each slot's position up to date.
  template <bool (*Less)(const Slot*, const Slot*), uint32_t Slot::*Pos>
  struct SlotHeap {
    std::vector<Slot*> items;
    void push(Slot* s);
    void remove(Slot* s);
    void sink(Slot* s);  // after the slot's key grew
    void clear() { items.clear(); }
    Slot* top() const { return items.empty() ? nullptr : items.front(); }

   private:
    void place(size_t i, Slot* s) {
      items[i] = s;
      s->*Pos = static_cast<uint32_t>(i);
    }
    void up(size_t i);
    void down(size_t i);
  };
  static bool victimLess(const Slot* a, const Slot* b);
  static bool expiryLess(const Slot* a, const Slot* b);

  static int64_t cost(const std::string& key, const DnsCacheEntry& e);
  // Both hand back the removed entry's node, for Put to reuse.
  Table::node_type removeLocked(Table::iterator it);
  Table::node_type evictOneLocked();

  std::shared_ptr<Clock> clock_;
  int64_t maxBytes_ = 0;
  int64_t usedBytes_ = 0;
  mutable std::shared_mutex mu_;
  Table items_;
  SlotHeap<&DnsCache::victimLess, &Slot::victimPos> byVictim_;
  SlotHeap<&DnsCache::expiryLess, &Slot::expiryPos> byExpiry_;
  uint64_t nextSeq_ = 0;
  int64_t maxSize_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t evictions_ = 0;
};

std::shared_ptr<DnsCache> NewDnsCache(int64_t maxSize, std::shared_ptr<Clock> clock = systemClock());

// The byte budget under which a cache of `entries` (0 or less: the default
// 4,096) holds that many answers of up to `largestAnswer` bytes each, under
// the longest key an ordinary question gives. Larger answers, were any ever
// stored, would make it hold fewer of them, never use more memory.
int64_t cacheByteBudget(int64_t entries, size_t largestAnswer);

}  // namespace tessaro::dnspolicy
