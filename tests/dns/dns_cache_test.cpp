/*
 * Tests the readers of raw DNS messages and the answer cache built on them. The readers are
 * checked first on hand-made messages, then by cutting and corrupting real ones, where two readers
 * of the same data must agree in result and error text. The cache tests share a manual clock with
 * the cache, so entries age only when a test advances it. Eviction order is checked last, by a
 * table of short scenarios and then by a long random run against a plain model.
 */
#include "dns/dnspolicy/dns_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "dns/message_builder.h"

namespace tessaro::dnspolicy {
namespace {

using dnstest::Msg;

// ---- names and questions: a table of well-formed and malformed messages ----

struct NameCase {
  std::string label;
  Msg msg;
  // Offset at which reading begins. It is past 12 in rows where a pointer leads back to an earlier
  // name.
  size_t start;
  std::string wantName;   // empty when an error is expected
  // Offset where the caller resumes in the message. For a name with pointers this is just after
  // the first pointer, not where the pointed-to text ends.
  size_t wantNext;
  std::string wantError;
};

std::vector<NameCase> nameCases() {
  // Twelve zero bytes take the place of the header, so the first byte given to at12 sits at offset
  // 12, which is the value the pointers below use.
  Msg pad(12, 0);
  auto at12 = [&](std::initializer_list<int> tail) {
    Msg m = pad;
    for (int v : tail) m.push_back(static_cast<uint8_t>(v));
    return m;
  };
  // In LabelThenPointerReturnsAfterPointer, x.y. fills offsets 12 to 16, label w starts at 17 and
  // its pointer takes 19 and 20, so reading resumes at 21. In PointerSavesFirstReturnOnly the walk
  // goes from 17 to 15 to 12, yet resumes at 19, after the pointer it met first.
  return {
      {"PlainTwoLabels", at12({1, 'a', 2, 'b', 'c', 0}), 12, "a.bc.", 18, ""},
      {"RootName", at12({0}), 12, ".", 13, ""},
      {"CaseKeptVerbatim", at12({2, 'A', 'b', 0}), 12, "Ab.", 16, ""},
      // one label, then a pointer to a two-label name at offset 12
      {"LabelThenPointerReturnsAfterPointer", at12({1, 'x', 1, 'y', 0, 1, 'w', 0xC0, 12}), 17, "w.x.y.", 21, ""},
      {"PointerSavesFirstReturnOnly", at12({1, 'a', 0, 0xC0, 12, 0xC0, 15}), 17, "a.", 19, ""},
      {"EmptyAfterHeader", pad, 12, "", 0, "name extends beyond packet"},
      {"PointerToItself", at12({0xC0, 12}), 12, "", 0, "name has circular reference"},
      {"PointersToEachOther", at12({0xC0, 14, 0xC0, 12}), 12, "", 0, "name has circular reference"},
      {"PointerCutOff", at12({1, 'a', 0xC0}), 12, "", 0, "pointer extends beyond packet"},
      {"PointerPastEnd", at12({0xC0, 0xFF}), 12, "", 0, "name extends beyond packet"},
      {"ReservedPrefix40", at12({0x40, 'a', 0}), 12, "", 0, "invalid DNS label"},
      {"ReservedPrefix80", at12({0x80, 'a', 0}), 12, "", 0, "invalid DNS label"},
      {"LabelLongerThanMessage", at12({5, 'a', 'b'}), 12, "", 0, "label extends beyond packet"},
      {"MissingRootByte", at12({1, 'a'}), 12, "", 0, "name extends beyond packet"},
  };
}

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ParseName : public testing::TestWithParam<NameCase> {};

TEST_P(ParseName, DecodesOrRefuses) {
  const NameCase& c = GetParam();
  // The parser gets the whole message and not a slice from start, since pointers are offsets from
  // the beginning of the message.
  auto got = parseDnsName(c.msg, c.start);
  if (c.wantError.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->name, c.wantName);
    EXPECT_EQ(got->next, c.wantNext);
  } else {
    ASSERT_FALSE(got.has_value()) << got->name;
    EXPECT_EQ(got.error().message(), c.wantError);
  }
  // The quick reader of names written out in full ends where the walk does,
  // and declines every name that uses a pointer or is refused.
  const bool pointer = std::string_view(c.label).find("Pointer") != std::string_view::npos;
  auto plain = uncompressedNameEnd(c.msg, c.start);
  // The flag comes from the row's label, so a new row whose name uses a pointer must have
  // "Pointer" in its label or it lands in the wrong branch.
  if (c.wantError.empty() && !pointer) {
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.wantNext);
  } else {
    EXPECT_FALSE(plain) << *plain;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseName, testing::ValuesIn(nameCases()),
                         [](const auto& info) { return info.param.label; });

TEST(DnsWire, HeaderNeedsTwelveBytesAndReadsBigEndianFields) {
  Msg eleven(11, 0);
  auto short_ = parseDnsHeader(eleven);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().message(), "dns packet too short: 11");

  // Each field has a different value, so two swapped fields or a reversed byte order would show.
  auto h = parseDnsHeader(dnstest::header(0xBEEF, 0x8183, 1, 2, 3, 4));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID, 0xBEEF);
  EXPECT_EQ(h->Flags, 0x8183);
  EXPECT_EQ(h->QDCount, 1);
  EXPECT_EQ(h->ANCount, 2);
  EXPECT_EQ(h->NSCount, 3);
  EXPECT_EQ(h->ARCount, 4);
}

TEST(DnsWire, QuestionReadsTypeClassAndRefusesTruncation) {
  Msg q = dnstest::query(7, "Example.COM", 28, 1);
  auto got = parseDnsQuestion(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->question.Name, "Example.COM.");
  EXPECT_EQ(got->question.QType, 28);
  EXPECT_EQ(got->question.QClass, 1);
  // A query ends with its question, so the next offset is the message size.
  EXPECT_EQ(got->next, q.size());

  // Dropping one byte leaves the name and type whole but halves the class field.
  Msg cut(q.begin(), q.end() - 1);
  EXPECT_EQ(parseDnsQuestion(cut).error().message(), "question section too short");
  EXPECT_EQ(parseDnsQuestion(Msg(11, 0)).error().message(), "packet too short");
  // Twelve zero bytes pass as a header with a question count of 0, and the error still comes from
  // the name: the count is not what refuses the message.
  EXPECT_EQ(parseDnsQuestion(Msg(12, 0)).error().message(), "name extends beyond packet");
}

// Fuzz-style sweep: every prefix and every single-byte corruption of a real
// answer must be read without touching memory outside the message (ASan
// watches) and must never yield more addresses than the intact answer.
TEST(DnsWire, EveryTruncationAndByteFlipIsReadSafely) {
  Msg full = dnstest::response(1, "a.example", 0, {dnstest::A(1, 2, 3, 4), dnstest::A(5, 6, 7, 8)});
  // The bound is inclusive, so the sweep runs from the empty message to the intact one.
  for (size_t n = 0; n <= full.size(); ++n) {
    Msg cut(full.begin(), full.begin() + n);
    (void)parseDnsQuestion(cut);
    auto ips = extractAnswerIPs(cut);
    if (ips) {
      EXPECT_LE(ips->ips.size(), 2u);
    }
  }
  // The cache's summary of an answer reads exactly what extractAnswerIPs reads.
  auto sameSummary = [](const Msg& m) {
    auto ips = extractAnswerIPs(m);
    auto sum = summarizeAnswer(m);
    // A failed ASSERT returns from this lambda only, so the sweeps below carry on with the next
    // message.
    ASSERT_EQ(ips.has_value(), sum.has_value());
    if (!ips) {
      EXPECT_EQ(ips.error().message(), sum.error().message());
      return;
    }
    // The summary carries a count where the other reader carries the addresses, so sizes are
    // compared and not contents.
    EXPECT_EQ(ips->ips.size(), sum->addresses);
    EXPECT_EQ(ips->ttl, sum->ttl);
  };
  for (size_t n = 0; n <= full.size(); ++n) sameSummary(Msg(full.begin(), full.begin() + n));
  for (size_t i = 0; i < full.size(); ++i) {
    // These values hit the branches of the name reader: 0x00 ends a name, 0x3F is the longest
    // label length, 0x40 is a reserved prefix, 0xC0 starts a pointer and 0xFF starts one with a
    // high offset.
    for (int v : {0x00, 0x3F, 0x40, 0xC0, 0xFF}) {
      Msg bad = full;
      bad[i] = static_cast<uint8_t>(v);
      (void)parseDnsQuestion(bad);
      sameSummary(bad);
      // Starting at each offset also enters names in the middle of a label or number. The results
      // mean nothing; the calls only have to end and stay inside the message.
      for (size_t at = 0; at < bad.size(); ++at) (void)parseDnsName(bad, at);
    }
  }
}

TEST(DnsWire, AnswerAddressesTakeSmallestTTLOfEveryRecord) {
  // CNAME with TTL 20, then an A with TTL 600.
  Msg m = dnstest::response(1, "a.b", 0,
                            {dnstest::Record{5, 20, {1, 'c', 0}}, dnstest::A(9, 8, 7, 6, 600)});
  // The CNAME gives no address but its TTL still counts, so the minimum of 20 and 600 is 20.
  auto got = extractAnswerIPs(m);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->ips.size(), 1u);
  EXPECT_EQ(got->ips[0], (Msg{9, 8, 7, 6}));
  EXPECT_EQ(got->ttl, 20u);

  auto none = extractAnswerIPs(dnstest::response(1, "a.b", 0, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ips.empty());
  // With no record to take a minimum from, the TTL falls back to 300 seconds.
  EXPECT_EQ(none->ttl, 300u);

  Msg aaaaData(16, 0);
  aaaaData[15] = 1;
  auto mixed = extractAnswerIPs(dnstest::response(
      1, "a.b", 0, {dnstest::Record{1, 40, Msg(16, 7)}, dnstest::Record{28, 90, aaaaData}}));
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->ips.size(), 1u) << "an A record with 16 data bytes gives no address";
  EXPECT_EQ(mixed->ips[0], aaaaData);
  // The malformed A record is skipped as an address, but its TTL of 40 still beats the 90 of the
  // AAAA record.
  EXPECT_EQ(mixed->ttl, 40u);
}

TEST(DnsWire, CutOffRecordStillCountsItsTTLButGivesNoAddress) {
  Msg m = dnstest::response(1, "a.b", 0, {dnstest::A(1, 1, 1, 1, 100), dnstest::A(2, 2, 2, 2, 10)});
  // This removes half of the last record's four data bytes and leaves its fixed part whole, so its
  // TTL of 10 is readable while its address is not.
  m.resize(m.size() - 2);
  auto got = extractAnswerIPs(m);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->ips.size(), 1u);
  EXPECT_EQ(got->ttl, 10u);
  EXPECT_EQ(extractAnswerIPs(Msg(11, 0)).error().message(), "response too short");
}

TEST(DnsWire, RCodeTransactionIDAndCacheKey) {
  // The response code sits in the low four bits of the fourth byte, so three bytes give -1 and
  // 0x83 gives 3.
  EXPECT_EQ(getRCode(Msg{0, 0, 0x81}), -1);
  EXPECT_EQ(getRCode(Msg{0, 0, 0x81, 0x83}), 3);
  Msg one{9};
  // A message too short to hold the two-byte ID is left untouched; otherwise the ID is written
  // high byte first and the rest is kept.
  setTransactionID(one, 0x1234);
  EXPECT_EQ(one, Msg{9});
  Msg two{0, 0, 5};
  setTransactionID(two, 0x1234);
  EXPECT_EQ(two, (Msg{0x12, 0x34, 5}));
  EXPECT_EQ(CacheKey("a.b.", 1, 1), "a.b.|1|1");
  EXPECT_EQ(CacheKey("x.", 65535, 0), "x.|65535|0");
}

// The cache key read straight from a request is the lower-cased name's
// CacheKey, and a request the question reader refuses is refused with the
// same error, for every prefix and single-byte corruption of a query.
TEST(DnsWire, QuestionKeyAgreesWithQuestionAndCacheKey) {
  auto agrees = [](const Msg& m) {
    auto q = parseDnsQuestion(m);
    auto k = parseQuestionKey(m);
    // Both readers must accept or refuse together; only after that is it valid to look at either's
    // error or value.
    ASSERT_EQ(q.has_value(), k.has_value());
    if (!q) {
      EXPECT_EQ(q.error().message(), k.error().message());
      return;
    }
    std::string lower = q->question.Name;
    for (char& c : lower) {
      // Only ASCII letters are folded. Other bytes, which the corruption sweep puts into labels,
      // must come through unchanged whatever the locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    EXPECT_EQ(k->name(), lower);
    EXPECT_EQ(k->key, CacheKey(lower, q->question.QType, q->question.QClass));
    EXPECT_EQ(k->qtype, q->question.QType);
    EXPECT_EQ(k->qclass, q->question.QClass);
  };
  // Type 65535 has the most digits a 16-bit number can have and class 0 the fewest, so both ends
  // of the number formatting are covered.
  Msg q = dnstest::query(7, "Mixed.Example.COM", 65535, 0);
  auto k = parseQuestionKey(q);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, "mixed.example.com.|65535|0");
  EXPECT_EQ(k->name(), "mixed.example.com.");
  Msg root(12, 0);
  // A zero byte for the root name, then type 1 and class 1. The header's question count is still
  // 0, and the key is read all the same.
  root.insert(root.end(), {0, 0, 1, 0, 1});
  EXPECT_EQ(parseQuestionKey(root)->key, ".|1|1");
  // Names of any length: five labels of 63 letters make 320 bytes of text.
  std::string longName;
  for (char c : std::string("AbCdE")) longName += std::string(63, c) + ".";
  Msg longQuery = dnstest::query(9, longName, 28, 1);
  agrees(longQuery);
  // The length counts the dots: five labels of 63 letters and a dot each are 5 * 64 = 320.
  EXPECT_EQ(parseQuestionKey(longQuery)->nameLen, 320u);
  for (size_t n = 0; n <= q.size(); ++n) agrees(Msg(q.begin(), q.begin() + n));
  for (size_t i = 0; i < q.size(); ++i) {
    // 0x5A is a capital Z, so the sweep also puts letters that need folding at each position,
    // including inside length bytes.
    for (int v : {0x00, 0x01, 0x3F, 0x40, 0x5A, 0xC0, 0xFF}) {
      Msg bad = q;
      bad[i] = static_cast<uint8_t>(v);
      agrees(bad);
    }
  }
}

// ---- cache ----

class CacheTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so one test's clock advances do not carry over into
  // another.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Msg answer = dnstest::response(1, "a.b", 0, {dnstest::A(1, 2, 3, 4)});
};

TEST_F(CacheTest, LifetimeIsClampedToThirtyToSixtySeconds) {
  struct Row {
    const char* key;
    Duration ttl;
    bool negative;
    Duration wantLife;
  };
  DnsCache cache(16, clock);
  // A positive answer's TTL is raised to 30 or cut to 60 seconds, and 45 passes unchanged. The
  // negative row asks for the same 5 seconds as the first but gets 60, so the flag sets the life
  // regardless of the TTL.
  const Row rows[] = {{"short", std::chrono::seconds(5), false, std::chrono::seconds(30)},
                      {"long", std::chrono::seconds(3600), false, std::chrono::seconds(60)},
                      {"neg", std::chrono::seconds(5), true, std::chrono::seconds(60)},
                      {"mid", std::chrono::seconds(45), false, std::chrono::seconds(45)}};
  for (const Row& r : rows) {
    cache.Put(r.key, answer, r.ttl, r.negative, "cn");
    auto e = cache.Get(r.key);
    ASSERT_TRUE(e) << r.key;
    EXPECT_EQ(e->ExpireAt - e->InsertAt, r.wantLife) << r.key;
  }
}

TEST_F(CacheTest, ExpiredEntryIsAMissAndAnEviction) {
  DnsCache cache(16, clock);
  cache.Put("k", answer, std::chrono::seconds(30), false, "global");
  // An entry is still served at the exact instant it expires; one nanosecond later it is gone.
  clock->advance(std::chrono::seconds(30));
  auto hit = cache.Get("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->GeoGroup, "global");
  EXPECT_EQ(*hit->Response, answer);
  clock->advance(std::chrono::nanoseconds(1));
  // This lookup itself removes the expired entry, which is why it adds both a miss and an eviction
  // and brings the byte count back to zero.
  EXPECT_FALSE(cache.Get("k"));
  DnsCacheStats s = cache.Stats();
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(cache.MemoryBytes(), 0);
}

TEST_F(CacheTest, StoredBytesAreAPrivateCopy) {
  DnsCache cache(16, clock);
  Msg buf = answer;
  cache.Put("k", buf, std::chrono::seconds(30), false, "cn");
  // Changing the caller's buffer after the store would show up in the lookup if the cache had kept
  // a reference to it.
  buf[0] = 0xFF;
  EXPECT_EQ(*cache.Get("k")->Response, answer);
}

TEST_F(CacheTest, FullCacheEvictsFewestHitsOldestFirst) {
  DnsCache cache(3, clock);
  cache.Put("a", answer, std::chrono::seconds(60), false, "cn");
  // The steps of a millisecond give each entry its own insert time, so age alone can decide
  // between entries with equal hits.
  clock->advance(std::chrono::milliseconds(1));
  cache.Put("b", answer, std::chrono::seconds(60), false, "cn");
  clock->advance(std::chrono::milliseconds(1));
  cache.Put("c", answer, std::chrono::seconds(60), false, "cn");
  ASSERT_TRUE(cache.Get("a"));  // a has a hit; b is now the oldest with none
  cache.Put("d", answer, std::chrono::seconds(60), false, "cn");
  EXPECT_TRUE(cache.Get("a"));
  EXPECT_FALSE(cache.Get("b"));
  EXPECT_TRUE(cache.Get("c"));
  EXPECT_TRUE(cache.Get("d"));
  EXPECT_EQ(cache.Stats().evictions, 1u);
  EXPECT_EQ(cache.Stats().size, 3u);
}

TEST_F(CacheTest, FullCacheSweepsExpiredEntriesBeforeEvictingLiveOnes) {
  DnsCache cache(2, clock);
  cache.Put("old1", answer, std::chrono::seconds(30), false, "cn");
  cache.Put("old2", answer, std::chrono::seconds(30), false, "cn");
  clock->advance(std::chrono::seconds(31));
  // The store finds the cache full and drops both expired entries, not just the one it needs room
  // for, which leaves a size of 1 and 2 evictions.
  cache.Put("new", answer, std::chrono::seconds(30), false, "cn");
  EXPECT_EQ(cache.Stats().size, 1u);
  EXPECT_EQ(cache.Stats().evictions, 2u);
  // An entry is charged its key length, its response length and a fixed 256 bytes; "new" is 3
  // bytes long.
  EXPECT_EQ(cache.MemoryBytes(), static_cast<int64_t>(3 + answer.size() + 256));
}

TEST_F(CacheTest, ReplacingAKeyIsNoEvictionAndKeepsByteAccounting) {
  DnsCache cache(16, clock);
  Msg small(20, 1);
  cache.Put("x", answer, std::chrono::seconds(30), false, "cn");
  // "x" is left alone so that the total also shows whether a replacement takes off exactly the old
  // entry's bytes and no one else's.
  cache.Put("k", answer, std::chrono::seconds(30), false, "cn");
  cache.Put("k", small, std::chrono::seconds(30), false, "global");
  EXPECT_EQ(cache.Stats().evictions, 0u);
  EXPECT_EQ(cache.MemoryBytes(), static_cast<int64_t>((1 + answer.size() + 256) + (1 + small.size() + 256)));
  EXPECT_EQ(cache.Get("k")->GeoGroup, "global");
}

TEST_F(CacheTest, ByteBudgetEvictsAndRefusesOversizedEntries) {
  DnsCache cache(16, clock);
  // The cost of one entry with a one-letter key, so 2 * each is a limit that two such entries fill
  // exactly.
  const int64_t each = static_cast<int64_t>(1 + answer.size() + 256);
  cache.Put("a", answer, std::chrono::seconds(30), false, "cn");
  cache.Put("b", answer, std::chrono::seconds(30), false, "cn");
  cache.Put("c", answer, std::chrono::seconds(30), false, "cn");
  // Lowering the limit takes effect at once: three entries are held and one is evicted without
  // waiting for the next store.
  cache.SetByteLimit(2 * each);
  EXPECT_EQ(cache.Stats().size, 2u);
  EXPECT_LE(cache.MemoryBytes(), 2 * each);
  cache.Put("d", answer, std::chrono::seconds(30), false, "cn");
  EXPECT_EQ(cache.Stats().size, 2u);
  EXPECT_TRUE(cache.Get("d"));
  // The response alone equals the whole limit, so with its key and overhead it cannot fit. It is
  // refused without evicting the two entries already there.
  Msg huge(static_cast<size_t>(2 * each), 0);
  cache.Put("e", huge, std::chrono::seconds(30), false, "cn");
  EXPECT_FALSE(cache.Get("e"));
  EXPECT_EQ(cache.Stats().size, 2u);
}

// The budget a cache of N is given holds N answers of the largest size
// under the longest keys, yet a stream of much larger answers stays within
// it: fewer of them are kept, not more memory used.
TEST_F(CacheTest, BudgetHoldsItsSizeOfLargestAnswersAndBoundsHugeOnes) {
  constexpr int64_t kEntries = 100;
  constexpr size_t kLargest = 4096;
  const int64_t budget = cacheByteBudget(kEntries, kLargest);
  DnsCache cache(kEntries, clock);
  cache.SetByteLimit(budget);
  const std::string longName(253, 'n');  // 254 bytes with the final dot: the longest a message carries
  auto key = [&](int i) {
    const std::string n = std::to_string(i);
    // The number takes the place of the last letters, so each key is distinct at a constant
    // length: 253 characters and a dot, then 12 more for "|65535|65535".
    return CacheKey(longName.substr(0, 253 - n.size()) + n + ".", 65535, 65535);
  };
  ASSERT_EQ(key(7).size(), 254u + 12u);
  // Each entry costs 266 + 4096 + 256 = 4618 bytes, so holding all 100 takes a budget of at least
  // 461800.
  for (int i = 0; i < kEntries; ++i) cache.Put(key(i), Msg(kLargest, 1), std::chrono::seconds(60), false, "cn");
  EXPECT_EQ(cache.Stats().size, static_cast<size_t>(kEntries));
  EXPECT_EQ(cache.Stats().evictions, 0u);

  // The entry limit of 100 alone would let these answers take about 6.5 MB, so it is the byte
  // budget that has to hold them down.
  for (int i = 0; i < 1000; ++i) {
    cache.Put("huge" + std::to_string(i), Msg(64 * 1024, 2), std::chrono::seconds(60), false, "cn");
  }
  EXPECT_LE(cache.MemoryBytes(), budget);
  // This counts response bytes only, leaving out keys and overhead, so it checks the bound without
  // relying on the cache's own accounting.
  EXPECT_LE(cache.Stats().size * 64 * 1024, static_cast<size_t>(budget));
  EXPECT_TRUE(cache.Get("huge999")) << "the newest answer is still stored";
  EXPECT_EQ(cacheByteBudget(0, kLargest), cacheByteBudget(4096, kLargest)) << "0 means the default size";
}

TEST_F(CacheTest, PrefetchOnlyInTheLastFifthOfLife) {
  DnsCache cache(16, clock);
  cache.Put("k", answer, std::chrono::seconds(60), false, "cn");
  EXPECT_FALSE(cache.NeedsPrefetch("absent"));
  // A fifth of 60 seconds is 12, so 13 seconds left is too early and 11 is inside the window.
  clock->advance(std::chrono::seconds(47));  // 13 s left
  EXPECT_FALSE(cache.NeedsPrefetch("k"));
  clock->advance(std::chrono::seconds(2));  // 11 s left
  EXPECT_TRUE(cache.NeedsPrefetch("k"));
  // By now 61 seconds have passed and the entry has expired; it is no longer something to prefetch
  // but a miss.
  clock->advance(std::chrono::seconds(12));
  EXPECT_FALSE(cache.NeedsPrefetch("k"));
}

TEST_F(CacheTest, FlushEmptiesButKeepsCounters) {
  DnsCache cache(16, clock);
  cache.Put("k", answer, std::chrono::seconds(30), false, "cn");
  ASSERT_TRUE(cache.Get("k"));
  EXPECT_FALSE(cache.Get("nope"));
  cache.Flush();
  // The counters are copied here, so the lookup at the end does not change the misses checked
  // below.
  DnsCacheStats s = cache.Stats();
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(cache.MemoryBytes(), 0);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_FALSE(cache.Get("k"));
}

TEST(DnsCacheLimit, ZeroOrNegativeLimitMeans4096Entries) {
  auto clock = std::make_shared<ManualClock>();
  DnsCache cache(0, clock);
  Msg m{1, 2, 3};
  // The clock stands still, so the keys all have the same insert time; the 4097th distinct key is
  // the first that finds the cache full.
  for (int i = 0; i < 4097; ++i) cache.Put(std::to_string(i), m, std::chrono::seconds(30), false, "cn");
  EXPECT_EQ(cache.Stats().size, 4096u);
  EXPECT_EQ(cache.Stats().evictions, 1u);
}

// ---- eviction order: fewest hits first, then earliest insert ----

// One step of a scenario: store a key, look it up, or let time pass.
struct Step {
  char op;  // 'p' put, 'g' get, 't' advance 1 ms
  // Ignored for 't', where the table leaves it empty.
  std::string key;
};

struct EvictionCase {
  std::string label;
  std::vector<Step> steps;
  // Its length is also the capacity of the cache under test, so it must list each key the steps
  // store exactly once.
  std::vector<std::string> wantOrder;  // victims, first to last
};

std::vector<EvictionCase> evictionCases() {
  // In FewerHitsBeforeOlder, a has 2 hits, b has 1 and c none, so c goes first although it is the
  // youngest. In UpdateResetsHitsAndAge, storing a again wipes its 2 hits, so it goes before b,
  // which has 1, although a is now the younger.
  return {
      {"OldestFirstWhenNoHits", {{'p', "a"}, {'t', ""}, {'p', "b"}, {'t', ""}, {'p', "c"}}, {"a", "b", "c"}},
      {"FewerHitsBeforeOlder",
       {{'p', "a"}, {'t', ""}, {'p', "b"}, {'t', ""}, {'p', "c"}, {'g', "a"}, {'g', "a"}, {'g', "b"}},
       {"c", "b", "a"}},
      {"EqualHitsThenInsertTime",
       {{'p', "a"}, {'t', ""}, {'p', "b"}, {'t', ""}, {'p', "c"}, {'g', "c"}, {'g', "a"}, {'g', "b"}},
       {"a", "b", "c"}},
      // Stored at the same instant: the one stored first goes first.
      {"SameInstantInStoreOrder", {{'p', "b"}, {'p', "a"}, {'p', "c"}}, {"b", "a", "c"}},
      // Storing a key again makes it a new entry: no hits, inserted now.
      {"UpdateResetsHitsAndAge",
       {{'p', "a"}, {'t', ""}, {'p', "b"}, {'g', "a"}, {'g', "a"}, {'g', "b"}, {'t', ""}, {'p', "a"}},
       {"a", "b"}},
      {"UpdateMakesAnOldKeyYoungest", {{'p', "a"}, {'t', ""}, {'p', "b"}, {'t', ""}, {'p', "a"}}, {"b", "a"}},
      {"MissesDoNotCount", {{'p', "a"}, {'t', ""}, {'p', "b"}, {'g', "zz"}, {'g', "zz"}}, {"a", "b"}},
  };
}

void PrintTo(const EvictionCase& c, std::ostream* os) { *os << c.label; }

class EvictionOrder : public testing::TestWithParam<EvictionCase> {};

// The victims come out in the expected order, both as named in advance and
// as actually removed by stores into the full cache.
TEST_P(EvictionOrder, FewestHitsThenEarliestInsert) {
  const EvictionCase& c = GetParam();
  auto clock = std::make_shared<ManualClock>();
  Msg answer = dnstest::response(1, "a.b", 0, {dnstest::A(1, 2, 3, 4)});
  DnsCache cache(static_cast<int64_t>(c.wantOrder.size()), clock);
  for (const Step& s : c.steps) {
    if (s.op == 'p') cache.Put(s.key, answer, std::chrono::seconds(60), false, "cn");
    if (s.op == 'g') (void)cache.Get(s.key);
    if (s.op == 't') clock->advance(std::chrono::milliseconds(1));
  }
  // The steps must leave the cache exactly full, or the first fresh key below would fit without
  // evicting anything.
  ASSERT_EQ(cache.Stats().size, c.wantOrder.size());
  for (size_t i = 0; i < c.wantOrder.size(); ++i) {
    // nextVictim is asked before the store, so the prediction can be compared with what the store
    // then does.
    EXPECT_EQ(cache.nextVictim(), c.wantOrder[i]) << "victim " << i;
    // A fresh key pushes out exactly the named victim. It has no hits and
    // is the newest, so it is the last victim of all: give it hits.
    const std::string fresh = "fresh" + std::to_string(i);
    cache.Put(fresh, answer, std::chrono::seconds(60), false, "cn");
    // The scenarios give a key at most 2 hits, so 100 put each fresh key behind the remaining
    // original ones.
    for (int h = 0; h < 100; ++h) (void)cache.Get(fresh);
    EXPECT_EQ(cache.Stats().evictions, i + 1);
    EXPECT_EQ(cache.Stats().size, c.wantOrder.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EvictionOrder, testing::ValuesIn(evictionCases()),
                         [](const auto& info) { return info.param.label; });

// Random stores, lookups, replacements and expiries against a model that
// scans every entry for the victim, as a plain table would.
TEST(EvictionModel, IndexAgreesWithAFullScan) {
  auto clock = std::make_shared<ManualClock>();
  Msg answer = dnstest::response(1, "a.b", 0, {dnstest::A(1, 2, 3, 4)});
  constexpr int kSize = 32;
  DnsCache cache(kSize, clock);
  struct Model {
    uint64_t hits;
    MonoTime insertAt, expireAt;
    // Order of storing, which decides between entries that have the same hits and the same insert
    // time.
    uint64_t seq;
  };
  std::map<std::string, Model> model;
  uint64_t seq = 0, evictions = 0;
  // The fixed seed makes each run take the same steps, so a failure at a given step can be
  // repeated.
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    // Keys of many lengths, too long to sit inside the string: a store that
    // reuses a removed entry's node must take the new key whatever its size.
    const unsigned n = rng() % 64;
    const std::string key = std::string(16 + n % 23, 'k') + std::to_string(n);
    const int op = static_cast<int>(rng() % 10);
    // Of ten values, 0 to 3 look up, 4 to 8 store and 9 moves the clock.
    if (op < 4) {
      const bool found = cache.Get(key).has_value();
      auto it = model.find(key);
      const bool alive = it != model.end() && clock->monotonicNow() <= it->second.expireAt;
      ASSERT_EQ(found, alive) << key << " at step " << step;
      if (alive) ++it->second.hits;
      // A lookup that meets an expired entry removes it and counts an eviction; a key that was
      // never there counts nothing.
      if (it != model.end() && !alive) {
        model.erase(it);
        ++evictions;
      }
    } else if (op < 9) {
      // The TTL is between 30 and 60 seconds, inside the cache's clamp, so the model can use it as
      // the lifetime unchanged.
      const auto ttl = std::chrono::seconds(30 + rng() % 31);
      // The old entry goes first and uncounted, so replacing a key in a full cache neither sweeps
      // nor evicts anything else.
      model.erase(key);
      if (static_cast<int>(model.size()) >= kSize) {
        for (auto it = model.begin(); it != model.end();) {
          // Strictly less, to match the lookup above, where an entry is alive up to and including
          // its expiry instant.
          if (it->second.expireAt < clock->monotonicNow()) {
            it = model.erase(it);
            ++evictions;
          } else {
            ++it;
          }
        }
      }
      // Checked again because the sweep may have made room; a live entry is given up only if
      // nothing had expired.
      if (static_cast<int>(model.size()) >= kSize) {
        auto victim = model.begin();
        for (auto it = model.begin(); it != model.end(); ++it) {
          const Model& m = it->second;
          const Model& v = victim->second;
          // tie compares from left to right: hits, then insert time, then storing order.
          if (std::tie(m.hits, m.insertAt, m.seq) < std::tie(v.hits, v.insertAt, v.seq)) victim = it;
        }
        model.erase(victim);
        ++evictions;
      }
      cache.Put(key, answer, ttl, false, "cn");
      model[key] = Model{0, clock->monotonicNow(), clock->monotonicNow() + ttl, seq++};
    } else {
      // Up to two seconds at a time, so entries pass their 30 to 60 second lives at varied points
      // in the run.
      clock->advance(std::chrono::milliseconds(rng() % 2000));
    }
    // Comparing after each step stops the run at the first difference, before later steps can hide
    // its cause.
    ASSERT_EQ(cache.Stats().size, model.size()) << "step " << step;
    ASSERT_EQ(cache.Stats().evictions, evictions) << "step " << step;
  }
  // The model keeps expired entries until a lookup or a sweep meets them, so a key may be missing
  // from the cache only if its time has passed.
  for (const auto& [key, m] : model) EXPECT_TRUE(cache.Get(key) || clock->monotonicNow() > m.expireAt) << key;
}

}  // namespace
}  // namespace tessaro::dnspolicy
