/*
 * Reads DNS messages with every length checked before use, and keeps answers in a table bounded by
 * entries and optionally by bytes. Names are read by one walker, whose labels become either plain
 * text or the cache key that lookups and stores share. The table and its two heaps must hold the
 * same slots: a store pushes into both, and a removal leaves both before the node leaves the
 * table. The byte count moves with them. Functions ending in Locked expect the cache mutex to be
 * held exclusively.
 */
#include "dns/dnspolicy/dns_cache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

// Network byte order. The caller must have checked that both bytes lie inside the message; the
// same goes for the four of be32.
uint16_t be16(ByteView msg, size_t at) { return static_cast<uint16_t>((msg[at] << 8) | msg[at + 1]); }

uint32_t be32(ByteView msg, size_t at) {
  return (static_cast<uint32_t>(msg[at]) << 24) | (static_cast<uint32_t>(msg[at + 1]) << 16) |
         (static_cast<uint32_t>(msg[at + 2]) << 8) | msg[at + 3];
}

}  // namespace

Result<DnsHeader> parseDnsHeader(ByteView msg) {
  if (msg.size() < 12) return Fail(Errorf("dns packet too short: %d", msg.size()));
  return DnsHeader{be16(msg, 0), be16(msg, 2), be16(msg, 4), be16(msg, 6), be16(msg, 8), be16(msg, 10)};
}

namespace {

// Walks one name from `offset` and returns the offset after it (after the
// first pointer, if any), handing each label to `onLabel(data, length)`.
// The one walker of parseDnsName and of the callers that only skip names.
//
// A walk can only come back to an offset by following a pointer, and from
// there it retraces its steps to the same pointer; so remembering the
// pointers followed finds every loop, without a set per name.
template <typename OnLabel>
Result<size_t> walkDnsName(ByteView msg, size_t offset, OnLabel&& onLabel) {
  // Left uninitialised: only the first jumpCount places hold offsets. Names with more than 16
  // pointers go on in the vector, so ordinary names allocate nothing.
  std::array<uint32_t, 16> jumpsInline;
  std::vector<uint32_t> jumpsMore;
  size_t jumpCount = 0;
  auto seenJump = [&](size_t at) {
    for (size_t i = 0; i < std::min(jumpCount, jumpsInline.size()); ++i) {
      if (jumpsInline[i] == at) return true;
    }
    return std::find(jumpsMore.begin(), jumpsMore.end(), at) != jumpsMore.end();
  };
  bool jumped = false;
  size_t returnOffset = 0;
  while (true) {
    if (offset >= msg.size()) return Fail(Error::New("name extends beyond packet"));
    uint8_t len = msg[offset];
    // The zero byte is the root label. After a jump it lies elsewhere in the message, so the
    // reader must resume after the first pointer instead.
    if (len == 0) return jumped ? returnOffset : offset + 1;
    if ((len & 0xC0) == 0xC0) {
      // The position of the pointer itself is recorded, not its target: meeting the same pointer
      // twice means the walk would repeat forever.
      if (seenJump(offset)) return Fail(Error::New("name has circular reference"));
      if (jumpCount < jumpsInline.size()) {
        jumpsInline[jumpCount] = static_cast<uint32_t>(offset);
      } else {
        jumpsMore.push_back(static_cast<uint32_t>(offset));
      }
      ++jumpCount;
      if (offset + 1 >= msg.size()) return Fail(Error::New("pointer extends beyond packet"));
      // The top two bits mark a pointer and the other 14 are the offset: bytes C0 0C lead to 12,
      // just after the header.
      size_t target = be16(msg, offset) & 0x3FFF;
      // Only the first pointer sets the return offset. A name at 40 with label "www" has its
      // pointer at 44, so reading resumes at 46 however many jumps follow.
      if (!jumped) {
        returnOffset = offset + 2;
        jumped = true;
      }
      offset = target;
      continue;
    }
    // Lengths 64 to 191 are neither a label nor a pointer.
    if (len > 63) return Fail(Error::New("invalid DNS label"));
    if (offset + 1 + len > msg.size()) return Fail(Error::New("label extends beyond packet"));
    onLabel(reinterpret_cast<const char*>(msg.data() + offset + 1), len);
    offset += 1 + len;
  }
}

// Skips a name.
Result<size_t> skipDnsName(ByteView msg, size_t offset) {
  return walkDnsName(msg, offset, [](const char*, uint8_t) {});
}

// Walks the answer records of a response as extractAnswerIPs describes,
// handing each address record's data to `address`; returns the smallest
// TTL (300 when no record was read).
template <typename OnAddress>
Result<uint32_t> walkAnswers(ByteView msg, OnAddress address) {
  if (msg.size() < 12) return Fail(Error::New("response too short"));
  DnsHeader header = *parseDnsHeader(msg);
  size_t offset = 12;
  for (uint16_t i = 0; i < header.QDCount; ++i) {
    // Reading past the end here is harmless: the answer loop below only
    // runs while the offset is inside the message.
    auto next = skipDnsName(msg, offset);
    // A damaged question is an error, because the start of the answers is then unknown; damage in
    // the answers below only ends the walk.
    if (!next) return Fail(next.error());
    offset = *next + 4;
  }
  uint32_t minTTL = std::numeric_limits<uint32_t>::max();
  for (uint16_t i = 0; i < header.ANCount && offset < msg.size(); ++i) {
    auto next = skipDnsName(msg, offset);
    if (!next) break;
    offset = *next;
    // Type, class, TTL and data length take 10 bytes. A successful skip never returns an offset
    // past the end, so the subtraction cannot wrap.
    if (msg.size() - offset < 10) break;
    uint16_t type = be16(msg, offset);
    uint32_t ttl = be32(msg, offset + 4);
    uint16_t rdlen = be16(msg, offset + 8);
    offset += 10;
    // Records of other types, such as CNAME, lower the TTL too, as does a record whose data turns
    // out to be cut short.
    if (ttl < minTTL) minTTL = ttl;
    if (offset + rdlen > msg.size()) break;
    // Type 1 is A and type 28 is AAAA; one with the wrong data length is skipped, not treated as
    // damage.
    if ((type == 1 && rdlen == 4) || (type == 28 && rdlen == 16)) address(msg.subspan(offset, rdlen));
    offset += rdlen;
  }
  return minTTL == std::numeric_limits<uint32_t>::max() ? 300 : minTTL;
}

}  // namespace

Result<size_t> readDnsName(ByteView msg, size_t offset, std::string& name) {
  name.clear();
  // The labels gather on the stack and reach the string in one append (a
  // name's text can outgrow the buffer only through compression pointers).
  char text[256];
  size_t used = 0;
  auto next = walkDnsName(msg, offset, [&](const char* label, uint8_t len) {
    // Room is needed for the label and its dot. A label has at most 63 bytes, so it always fits
    // once the buffer is emptied.
    if (used + len + 1 > sizeof text) {
      name.append(text, used);
      used = 0;
    }
    std::memcpy(text + used, label, len);
    used += len;
    text[used++] = '.';
  });
  name.append(text, used);
  // The root name has no labels and would otherwise read as empty. On an error the name keeps the
  // labels read so far.
  if (next && name.empty()) name = ".";
  return next;
}

std::optional<size_t> uncompressedNameEnd(ByteView msg, size_t offset) {
  while (offset < msg.size()) {
    const uint8_t len = msg[offset];
    if (len == 0) return offset + 1;
    // Covers pointers as well, whose first byte is at least 192. A label running past the end
    // leaves the loop and also gives nullopt.
    if (len > 63) return std::nullopt;
    offset += 1 + len;
  }
  return std::nullopt;
}

Result<ParsedName> parseDnsName(ByteView msg, size_t offset) {
  std::string name;
  name.reserve(64);
  auto next = readDnsName(msg, offset, name);
  if (!next) return Fail(next.error());
  return ParsedName{std::move(name), *next};
}

// Reads at offset 12 without looking at the header's question count.
Result<ParsedQuestion> parseDnsQuestion(ByteView msg) {
  if (msg.size() < 12) return Fail(Error::New("packet too short"));
  auto name = parseDnsName(msg, 12);
  if (!name) return Fail(name.error());
  size_t at = name->next;
  if (at + 4 > msg.size()) return Fail(Error::New("question section too short"));
  return ParsedQuestion{DnsQuestion{std::move(name->name), be16(msg, at), be16(msg, at + 2)}, at + 4};
}

Result<AnswerIPs> extractAnswerIPs(ByteView msg) {
  AnswerIPs out;
  auto ttl = walkAnswers(msg, [&](ByteView ip) { out.ips.emplace_back(ip.begin(), ip.end()); });
  if (!ttl) return Fail(ttl.error());
  out.ttl = *ttl;
  return out;
}

Result<AnswerSummary> summarizeAnswer(ByteView msg) {
  AnswerSummary out;
  auto ttl = walkAnswers(msg, [&](ByteView) { ++out.addresses; });
  if (!ttl) return Fail(ttl.error());
  out.ttl = *ttl;
  return out;
}

int getRCode(ByteView msg) {
  if (msg.size() < 4) return -1;
  return msg[3] & 0x0F;
}

// Written high byte first, so 0x1234 becomes 12 34; a message too short for an ID is left as it
// is.
void setTransactionID(std::span<uint8_t> msg, uint16_t id) {
  if (msg.size() < 2) return;
  msg[0] = static_cast<uint8_t>(id >> 8);
  msg[1] = static_cast<uint8_t>(id);
}

std::string uitoa(uint16_t value) { return std::to_string(value); }

namespace {

// "|qtype|qclass", CacheKey's part after the name, written at `buf` (12
// bytes at most); returns its length.
size_t writeKeySuffix(char* buf, uint16_t qtype, uint16_t qclass) {
  size_t n = 0;
  auto number = [&](uint16_t v) {
    char digits[5];
    size_t d = 0;
    // Digits come out last first and are copied backwards. The loop runs at least once so that 0
    // gives "0"; types 28 and 1 give "|28|1".
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v = static_cast<uint16_t>(v / 10);
    } while (v != 0);
    buf[n++] = '|';
    while (d > 0) buf[n++] = digits[--d];
  };
  number(qtype);
  number(qclass);
  return n;
}

void appendKeySuffix(std::string& key, uint16_t qtype, uint16_t qclass) {
  char buf[12];
  key.append(buf, writeKeySuffix(buf, qtype, qclass));
}

}  // namespace

// The name is used as given, while parseQuestionKey lower-cases it, so a caller must pass lower
// case and the final dot to meet the same entry: "example.com.|1|1".
std::string CacheKey(std::string_view name, uint16_t qtype, uint16_t qclass) {
  std::string key;
  key.reserve(name.size() + 12);
  key.append(name);
  appendKeySuffix(key, qtype, qclass);
  return key;
}

Result<QuestionKey> parseQuestionKey(ByteView msg) {
  if (msg.size() < 12) return Fail(Error::New("packet too short"));
  QuestionKey q;
  // The key is written on the stack, lower-cased as the labels are read,
  // and becomes a string of its exact size once; a name whose text outgrows
  // the buffer (only through compression pointers) goes on in the string.
  char text[256 + 12];
  size_t used = 0;
  auto next = walkDnsName(msg, 12, [&](const char* label, uint8_t len) {
    // The limit is 256, not the buffer's size: the last 12 bytes stay free for the suffix written
    // after the walk.
    if (used + len + 1 > 256) {
      q.key.append(text, used);
      used = 0;
    }
    for (uint8_t i = 0; i < len; ++i) {
      const char c = label[i];
      text[used++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    text[used++] = '.';
  });
  if (!next) return Fail(next.error());
  if (*next + 4 > msg.size()) return Fail(Error::New("question section too short"));
  if (used == 0 && q.key.empty()) text[used++] = '.';
  // Must be taken before the suffix is added, since name() cuts the key at this length.
  q.nameLen = q.key.size() + used;
  q.qtype = be16(msg, *next);
  q.qclass = be16(msg, *next + 2);
  used += writeKeySuffix(text + used, q.qtype, q.qclass);
  q.key.append(text, used);
  return q;
}

DnsCache::DnsCache(int64_t maxSize, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : systemClock()), maxSize_(maxSize <= 0 ? 4096 : maxSize) {}

std::shared_ptr<DnsCache> NewDnsCache(int64_t maxSize, std::shared_ptr<Clock> clock) {
  return std::make_shared<DnsCache>(maxSize, std::move(clock));
}

namespace {

// What an entry costs beside its key and its answer.
constexpr int64_t kEntryOverhead = 256;
// The longest name a message may carry is 255 bytes on the wire, its length
// bytes and the root's included: 254 bytes of text with the dots. The key
// adds "|65535|65535".
constexpr int64_t kLongestKey = 254 + 12;

}  // namespace

// Put adds this and removeLocked subtracts it again, so key and response must not change while
// stored, or the byte count would drift.
int64_t DnsCache::cost(const std::string& key, const DnsCacheEntry& e) {
  return static_cast<int64_t>(key.size() + e.Response->size()) + kEntryOverhead;
}

int64_t cacheByteBudget(int64_t entries, size_t largestAnswer) {
  if (entries <= 0) entries = 4096;
  const int64_t perEntry = kEntryOverhead + kLongestKey + static_cast<int64_t>(largestAnswer);
  // Capping the count first keeps the product from overflowing. With 4,096 entries and answers of
  // 512 bytes, each costs 256 + 266 + 512 = 1,034, in all 4,235,264 bytes.
  return std::min(entries, std::numeric_limits<int64_t>::max() / perEntry) * perEntry;
}

// Fewest hits go first, then the oldest. The sequence number breaks the last tie, so the victim
// does not depend on the heap's layout.
bool DnsCache::victimLess(const Slot* a, const Slot* b) {
  if (a->entry.HitCount != b->entry.HitCount) return a->entry.HitCount < b->entry.HitCount;
  if (a->entry.InsertAt != b->entry.InsertAt) return a->entry.InsertAt < b->entry.InsertAt;
  return a->seq < b->seq;
}

bool DnsCache::expiryLess(const Slot* a, const Slot* b) {
  if (a->entry.ExpireAt != b->entry.ExpireAt) return a->entry.ExpireAt < b->entry.ExpireAt;
  return a->seq < b->seq;
}

template <bool (*Less)(const DnsCache::Slot*, const DnsCache::Slot*), uint32_t DnsCache::Slot::*Pos>
void DnsCache::SlotHeap<Less, Pos>::push(Slot* s) {
  items.push_back(s);
  s->*Pos = static_cast<uint32_t>(items.size() - 1);
  up(items.size() - 1);
}

// The last slot fills the gap. It may belong above or below that place, so both directions are
// tried; at most one moves it, and down starts from its updated position.
template <bool (*Less)(const DnsCache::Slot*, const DnsCache::Slot*), uint32_t DnsCache::Slot::*Pos>
void DnsCache::SlotHeap<Less, Pos>::remove(Slot* s) {
  const size_t i = s->*Pos;
  Slot* last = items.back();
  items.pop_back();
  if (last == s) return;
  place(i, last);
  up(i);
  down(last->*Pos);
}

template <bool (*Less)(const DnsCache::Slot*, const DnsCache::Slot*), uint32_t DnsCache::Slot::*Pos>
void DnsCache::SlotHeap<Less, Pos>::sink(Slot* s) {
  down(s->*Pos);
}

// Parents slide down into the gap and the slot is written once at the end; place records each new
// position as it goes.
template <bool (*Less)(const DnsCache::Slot*, const DnsCache::Slot*), uint32_t DnsCache::Slot::*Pos>
void DnsCache::SlotHeap<Less, Pos>::up(size_t i) {
  Slot* s = items[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!Less(s, items[parent])) break;
    place(i, items[parent]);
    i = parent;
  }
  place(i, s);
}

template <bool (*Less)(const DnsCache::Slot*, const DnsCache::Slot*), uint32_t DnsCache::Slot::*Pos>
void DnsCache::SlotHeap<Less, Pos>::down(size_t i) {
  Slot* s = items[i];
  const size_t n = items.size();
  while (true) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    // The smaller child must rise, or it would end up below its larger sibling.
    if (child + 1 < n && Less(items[child + 1], items[child])) ++child;
    if (!Less(items[child], s)) break;
    place(i, items[child]);
    i = child;
  }
  place(i, s);
}

// The heaps find the slot by its stored positions and compare its fields, so both removals come
// before the node leaves the table.
DnsCache::Table::node_type DnsCache::removeLocked(Table::iterator it) {
  usedBytes_ -= cost(it->first, it->second.entry);
  byVictim_.remove(&it->second);
  byExpiry_.remove(&it->second);
  return items_.extract(it);
}

DnsCache::Table::node_type DnsCache::evictOneLocked() {
  Slot* victim = byVictim_.top();
  if (!victim) return {};
  ++evictions_;
  return removeLocked(items_.find(*victim->key));
}

std::optional<DnsCacheEntry> DnsCache::Get(const std::string& key) {
  // Exclusive even for a lookup, since a hit changes the count and the heap, and an expired entry
  // is removed here.
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    ++misses_;
    return std::nullopt;
  }
  // An entry is still served at the exact instant it expires; the sweep in Put draws the line at
  // the same place.
  if (clock_->monotonicNow() > it->second.entry.ExpireAt) {
    removeLocked(it);
    ++evictions_;
    ++misses_;
    return std::nullopt;
  }
  ++it->second.entry.HitCount;
  // More hits can only move the slot away from the top, so sinking is enough.
  byVictim_.sink(&it->second);
  ++hits_;
  return it->second.entry;
}

void DnsCache::Put(const std::string& key, ByteView response, Duration ttl, bool negative, const std::string& group) {
  Put(key, ByteBuf(response.begin(), response.end()), ttl, negative, group);
}

void DnsCache::Put(const std::string& key, ByteBuf&& response, Duration ttl, bool negative, const std::string& group) {
  // Negative answers ignore the given TTL. For others 5 s becomes 30 s and 300 s becomes 60 s.
  Duration life = negative ? negTTL : std::clamp(ttl, minTTL, maxTTL);
  MonoTime now = clock_->monotonicNow();
  DnsCacheEntry entry;
  entry.Response = std::make_shared<const ByteBuf>(std::move(response));
  entry.ExpireAt = now + life;
  entry.InsertAt = now;
  entry.IsNeg = negative;
  entry.GeoGroup = group;

  std::unique_lock lock(mu_);
  int64_t c = cost(key, entry);
  if (maxBytes_ > 0 && c > maxBytes_) return;
  // A full cache removes an entry for each one it stores: the removed
  // entry's node (and its key's buffer) takes the new one, so that a store
  // allocates neither.
  Table::node_type spare;
  auto keep = [&spare](Table::node_type node) {
    if (node) spare = std::move(node);
  };
  // The old entry goes first, so its bytes and its place do not count against the new one. This is
  // no eviction in the statistics, and the hit count restarts at zero.
  if (auto it = items_.find(key); it != items_.end()) keep(removeLocked(it));
  while (maxBytes_ > 0 && usedBytes_ + c > maxBytes_ && !items_.empty()) keep(evictOneLocked());
  if (static_cast<int64_t>(items_.size()) >= maxSize_) {
    MonoTime sweepAt = clock_->monotonicNow();
    // The heap's top expires first, so the first live one ends the sweep. A live entry is evicted
    // only when the sweep freed no place.
    while (Slot* oldest = byExpiry_.top()) {
      if (!(oldest->entry.ExpireAt < sweepAt)) break;
      keep(removeLocked(items_.find(*oldest->key)));
      ++evictions_;
    }
    if (static_cast<int64_t>(items_.size()) >= maxSize_) keep(evictOneLocked());
  }
  Table::iterator it;
  if (spare) {
    // A key can be changed only while its node is outside the table.
    spare.key() = key;
    spare.mapped() = Slot{std::move(entry), nextSeq_++, nullptr, 0, 0};
    it = items_.insert(std::move(spare)).position;
  } else {
    it = items_.emplace(key, Slot{std::move(entry), nextSeq_++, nullptr, 0, 0}).first;
  }
  // Points at the table's own key, not the caller's. Table elements keep their addresses when it
  // rehashes, so this pointer and those in the heaps stay valid until removal.
  it->second.key = &it->first;
  byVictim_.push(&it->second);
  byExpiry_.push(&it->second);
  usedBytes_ += c;
}

bool DnsCache::NeedsPrefetch(const std::string& key) const {
  MonoTime expireAt, insertAt;
  {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return false;
    expireAt = it->second.entry.ExpireAt;
    insertAt = it->second.entry.InsertAt;
  }
  // The last fifth is the final 12 s of a 60 s life or 6 s of a 30 s one. An expired entry gives
  // false, as there is nothing left to refresh ahead of time.
  Duration lifetime = expireAt - insertAt;
  Duration remaining = expireAt - clock_->monotonicNow();
  return remaining > Duration::zero() && remaining < lifetime / 5;
}

bool DnsCache::inLastFifth(const DnsCacheEntry& entry) const {
  Duration lifetime = entry.ExpireAt - entry.InsertAt;
  Duration remaining = entry.ExpireAt - clock_->monotonicNow();
  return remaining > Duration::zero() && remaining < lifetime / 5;
}

std::string DnsCache::nextVictim() const {
  std::shared_lock lock(mu_);
  const Slot* victim = byVictim_.top();
  return victim ? *victim->key : std::string();
}

void DnsCache::Flush() {
  std::unique_lock lock(mu_);
  // The heaps point into the table, so they are emptied with it under one lock. The hit, miss and
  // eviction counters carry on.
  byVictim_.clear();
  byExpiry_.clear();
  items_.clear();
  items_.reserve(static_cast<size_t>(maxSize_));
  usedBytes_ = 0;
}

DnsCacheStats DnsCache::Stats() const {
  std::shared_lock lock(mu_);
  return DnsCacheStats{items_.size(), hits_, misses_, evictions_};
}

void DnsCache::SetByteLimit(int64_t maxBytes) {
  std::unique_lock lock(mu_);
  maxBytes_ = maxBytes;
  // Zero or less switches the budget off; otherwise victims leave in the usual order until the
  // rest fits.
  if (maxBytes_ <= 0) return;
  while (usedBytes_ > maxBytes_ && !items_.empty()) evictOneLocked();
}

int64_t DnsCache::MemoryBytes() const {
  std::shared_lock lock(mu_);
  return usedBytes_;
}

}  // namespace tessaro::dnspolicy
