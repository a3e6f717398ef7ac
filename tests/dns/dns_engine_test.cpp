/*
 * Drives a DnsEngine with hand-built DNS messages and checks the reply bytes, the counters, the
 * cache and the log lines. The fixture puts a map of handlers where the pool would go to the
 * network, so a query runs from Resolve through policy choice and group exchange to a handler, and
 * its answer comes back through arbitration and the cache. A manual clock and a made-up country
 * table take the place of real time and geography. Tests that need a query to stay in flight block
 * inside a handler and use waitTotal to learn that it got there.
 */
#include "dns/dnspolicy/dns_engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "dns/message_builder.h"

namespace tessaro::dnspolicy {
namespace {

using dnstest::Msg;

// Upstreams of both groups behind the pool's exchange seam: each server
// address maps to a handler that builds the answer from the request.
class FakeUpstreams {
 public:
  using Handler = std::function<Result<ByteBuf>(const ContextPtr&, ByteView request)>;

  void set(const std::string& addr, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[addr] = std::move(h);
  }
  // Indexing the map adds a zero entry for an address that was not asked yet, which leaves the
  // total as it was.
  int calls(const std::string& addr) {
    std::lock_guard lock(mu_);
    return calls_[addr];
  }
  int totalCalls() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [_, c] : calls_) n += c;
    return n;
  }
  // Waits up to five seconds for at least n exchanges to have begun and gives false on timeout.
  // Calls are counted on entry, so one that is still blocked in its handler is included.
  bool waitTotal(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      int t = 0;
      for (auto& [_, c] : calls_) t += c;
      return t >= n;
    });
  }

  // Counts the call, then runs a copy of the handler outside the lock. Some handlers block until
  // the test releases them; holding mu_ meanwhile would also block calls() and waitTotal(), which
  // the test needs before it can release them.
  Result<ByteBuf> exchange(const ContextPtr& ctx, const UpstreamSettings& s, ByteView request) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      ++calls_[s.Addr];
      cv_.notify_all();
      // An address without a handler gets an empty function here, which the check below turns into
      // an error.
      h = handlers_[s.Addr];
    }
    if (!h) return Fail(Error::New("no handler for " + s.Addr));
    return h(ctx, request);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> calls_;
};

// An answer to the request with the given rcode and A records.
FakeUpstreams::Handler answer(int rcode, std::vector<dnstest::Record> records) {
  // Captures by value, because the handler runs after answer() has returned. The ID is rebuilt
  // from the first two request bytes, high byte first: 0x12, 0x34 gives 0x1234.
  return [=](const ContextPtr&, ByteView req) -> Result<ByteBuf> {
    auto q = parseDnsQuestion(req);
    return dnstest::response(static_cast<uint16_t>((req[0] << 8) | req[1]), q->question.Name, rcode, records,
                             q->question.QType);
  };
}

// The exchange itself fails here, unlike answer(2, {}), which delivers a well-formed message that
// carries an error code.
FakeUpstreams::Handler failing(const std::string& text) {
  return [=](const ContextPtr&, ByteView) -> Result<ByteBuf> { return Fail(Error::New(text)); };
}

// 1.x.x.x is in China, 8.x.x.x and 9.x.x.x in the US, 133.x.x.x in Japan.
std::string fakeCountry(std::span<const uint8_t> ip) {
  if (ip.size() != 4) return "";
  switch (ip[0]) {
    case 1: return "CN";
    case 8:
    case 9: return "US";
    case 133: return "JP";
    default: return "ZZ";
  }
}

// Two cn servers and one global server stand behind an engine with no policies and the default
// group left as constructed. The engine is declared last and so destroyed first, while the log,
// its mutex and the upstreams that its callbacks use still exist.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    pool->SetExchange([this](const ContextPtr& ctx, const UpstreamSettings& s, ByteView req) {
      return upstreams.exchange(ctx, s, req);
    });
    for (auto [addr, group] : {std::pair{"cn1:53", "cn"}, {"cn2:53", "cn"}, {"gl1:53", "global"}}) {
      auto s = std::make_shared<UpstreamServer>();
      s->Addr = addr;
      s->Group = group;
      pool->AddServer(s);
    }
    engine = std::make_unique<DnsEngine>(cache, pool, [this](const std::string& l) {
      // One test calls Resolve from a second thread, so both places that touch logs take logMu.
      std::lock_guard lock(logMu);
      logs.push_back(l);
    });
    engine->SetCountryLookup(fakeCountry);
    engine->SetPoisonFilter(NewPoisonFilter());
  }

  // A failed Resolve is recorded as a test failure and yields an empty message; the error text is
  // read only in that case.
  Msg resolve(const Msg& req) {
    auto got = engine->Resolve(Background(), req);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : Msg{};
  }

  bool logged(const std::string& prefix) {
    std::lock_guard lock(logMu);
    for (const auto& l : logs) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  // The cache reads its time from this clock, so a test ages entries with advance() instead of
  // sleeping.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<DnsCache> cache = NewDnsCache(64, clock);
  UpstreamPoolPtr pool = NewUpstreamPool();
  FakeUpstreams upstreams;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::unique_ptr<DnsEngine> engine;
};

TEST_F(EngineTest, RefusesMalformedRequestsWithoutCountingErrors) {
  Msg two = dnstest::query(1, "a.b");
  // Bytes 4 and 5 of the header hold the question count, so the message now claims two questions.
  two[5] = 2;
  Msg response = dnstest::query(1, "a.b");
  // The top bit of byte 2 marks a message as a response, which is no valid request.
  response[2] |= 0x80;
  Msg badName = dnstest::header(1, 0x0100, 1, 0);
  // A label length byte starts with bits 00 and a compression pointer with 11. 0x40 starts with 01
  // and is neither, so the header passes and the name fails.
  badName.push_back(0x40);
  // The last message is 11 zero bytes, one short of the 12-byte DNS header.
  for (const Msg& m : {two, response, Msg(11, 0)}) {
    auto got = engine->Resolve(Background(), m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid DNS question count or flags");
  }
  auto bad = engine->Resolve(Background(), badName);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse question: invalid DNS label");
  DnsEngineStats s = engine->GetStats();
  // All four calls count as queries, but only the unreadable name adds an error; the three refused
  // on their header do not.
  EXPECT_EQ(s.TotalQueries, 4u);
  EXPECT_EQ(s.Errors, 1u);
  EXPECT_EQ(upstreams.totalCalls(), 0);
}

TEST_F(EngineTest, BlockedNameGetsLocalNameErrorThatIsNeverCached) {
  engine->SetPolicies({{"ads.example.", "", "", "", "block"}});
  const Msg question = dnstest::query(0x4242, "x.ADS.example");
  Msg req = question;
  req.push_back(0xAB);  // bytes after the question are no part of the reply
  // The second round would be a cache hit if the first reply had been stored.
  for (int i = 0; i < 2; ++i) {
    Msg reply = resolve(req);
    ASSERT_EQ(reply.size(), question.size());
    EXPECT_EQ(dnstest::id16(reply), 0x4242);
    // 0x81 is the response bit plus recursion desired. In the next byte, 0x83 is recursion
    // available plus code 3, the name error.
    EXPECT_EQ(reply[2], 0x81);
    EXPECT_EQ(reply[3], 0x83);
    EXPECT_EQ(reply[4] << 8 | reply[5], 1);
    // Bytes 6 to 11 are the answer, authority and additional counts, all zero. The question after
    // them comes back byte for byte, with the capitals of the request.
    EXPECT_EQ(Msg(reply.begin() + 6, reply.begin() + 12), Msg(6, 0));
    EXPECT_EQ(Msg(reply.begin() + 12, reply.end()), Msg(question.begin() + 12, question.end()));
  }
  EXPECT_EQ(engine->GetStats().CacheHits, 0u);
  EXPECT_EQ(upstreams.totalCalls(), 0);
}

TEST_F(EngineTest, GroupThatOnlyRefusesGivesServerFailure) {
  // SetDefaultGroup returns an Error that is false on success, hence ASSERT_FALSE. "remote" is
  // another word for "global".
  ASSERT_FALSE(engine->SetDefaultGroup("remote"));
  // Code 5 is REFUSED. It is no usable answer, so the client gets code 2, server failure, as a
  // normal reply: Resolve succeeds, one error is counted and nothing is cached.
  upstreams.set("gl1:53", answer(5, {}));
  Msg reply = resolve(dnstest::query(9, "a.b"));
  EXPECT_EQ(reply[2], 0x81);
  EXPECT_EQ(reply[3], 0x82);
  EXPECT_EQ(engine->GetStats().Errors, 1u);
  EXPECT_EQ(engine->GetStats().GlobalHits, 0u);
  EXPECT_EQ(engine->GetStats().CacheSize, 0);
}

// cn1 answers with server failure and cn2 with an address. Whichever comes first, the failure must
// not end the query while the other server can still answer.
TEST_F(EngineTest, FirstUsableAnswerOfTheGroupWins) {
  ASSERT_FALSE(engine->SetDefaultGroup("cn"));
  upstreams.set("cn1:53", answer(2, {}));
  upstreams.set("cn2:53", answer(0, {dnstest::A(1, 2, 3, 4)}));
  Msg reply = resolve(dnstest::query(3, "a.b"));
  EXPECT_EQ(reply[3] & 0x0F, 0);
  EXPECT_EQ(engine->GetStats().CnHits, 1u);
  EXPECT_EQ(upstreams.calls("gl1:53"), 0) << "a group never falls back to the other one";
}

TEST_F(EngineTest, SecondIdenticalQueryIsACacheHitWithItsOwnID) {
  ASSERT_FALSE(engine->SetDefaultGroup("global"));
  upstreams.set("gl1:53", answer(0, {dnstest::A(8, 8, 4, 4, 600)}));
  Msg first = resolve(dnstest::query(0x1111, "Cached.Example"));
  Msg second = resolve(dnstest::query(0x2222, "cached.example"));
  EXPECT_EQ(upstreams.calls("gl1:53"), 1);
  EXPECT_EQ(dnstest::id16(first), 0x1111);
  EXPECT_EQ(dnstest::id16(second), 0x2222);
  // The names differ in case but share one cache entry, so everything after the two ID bytes is
  // equal. The clock stands still, so no time passes between the replies.
  EXPECT_EQ(Msg(first.begin() + 2, first.end()), Msg(second.begin() + 2, second.end()));
  EXPECT_EQ(engine->GetStats().CacheHits, 1u);
  EXPECT_EQ(engine->GetStats().GlobalHits, 1u);
  EXPECT_TRUE(logged("DNS cache hit: cached.example. (group=global)"));
}

TEST_F(EngineTest, PolicyGroupsSendToOneGroupAndDefaultGlobalNeverArbitrates) {
  // dnsPolicyFromConfig turns "local" into "cn" and "remote" into "global". The second rule is a
  // keyword, so "tube" matches inside a longer label.
  engine->SetPolicies({dnsPolicyFromConfig({"home.lan", "", "", "", "local"}),
                       dnsPolicyFromConfig({"", "", "", "tube", "remote"})});
  // The cn servers give a US address on purpose: arbitration would have reason to doubt it, while
  // a group chosen by policy takes it as it is.
  upstreams.set("cn1:53", answer(0, {dnstest::A(8, 1, 1, 1)}));
  upstreams.set("cn2:53", answer(0, {dnstest::A(8, 1, 1, 1)}));
  upstreams.set("gl1:53", answer(0, {dnstest::A(9, 1, 1, 1)}));

  resolve(dnstest::query(1, "nas.home.lan"));
  // Resolve may return on the first usable answer, before the second server has been asked, so the
  // count is read only after both calls have begun.
  ASSERT_TRUE(upstreams.waitTotal(2)) << "every server of the group is asked";
  EXPECT_EQ(upstreams.calls("gl1:53"), 0);
  EXPECT_EQ(upstreams.calls("cn1:53") + upstreams.calls("cn2:53"), 2);
  EXPECT_EQ(engine->PolicyDecision("nas.home.lan.").source, "policy");

  int cnBefore = upstreams.calls("cn1:53") + upstreams.calls("cn2:53");
  resolve(dnstest::query(2, "www.youtube.com"));
  EXPECT_EQ(upstreams.calls("cn1:53") + upstreams.calls("cn2:53"), cnBefore);
  EXPECT_EQ(upstreams.calls("gl1:53"), 1);

  ASSERT_FALSE(engine->SetDefaultGroup("global"));
  resolve(dnstest::query(3, "other.example"));
  EXPECT_EQ(upstreams.calls("cn1:53") + upstreams.calls("cn2:53"), cnBefore);
  EXPECT_FALSE(logged("DNS arbitrate"));
  EXPECT_EQ(engine->GetStats().CnHits, 1u);
  // One hit comes from the keyword rule and one from the global default.
  EXPECT_EQ(engine->GetStats().GlobalHits, 2u);
}

TEST_F(EngineTest, AutomaticDefaultArbitratesAndCachesUnderTheChosenGroup) {
  // cn answers with a Chinese address: chosen and cached as "cn".
  upstreams.set("cn1:53", answer(0, {dnstest::A(1, 1, 1, 1)}));
  upstreams.set("cn2:53", failing("down"));
  upstreams.set("gl1:53", answer(0, {dnstest::A(9, 9, 9, 9)}));
  Msg reply = resolve(dnstest::query(5, "shop.example"));
  EXPECT_EQ(extractAnswerIPs(reply)->ips.at(0), (Msg{1, 1, 1, 1}));
  EXPECT_EQ(engine->GetStats().CnHits, 1u);
  // The key takes the lower-case name with its final dot; the two ones are type A and class IN.
  auto entry = cache->Get(CacheKey("shop.example.", 1, 1));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GeoGroup, "cn");
}

TEST_F(EngineTest, ArbiterRefusalIsAServerFailure) {
  // Only cn answers, with a foreign address, for a non-local name.
  upstreams.set("cn1:53", answer(0, {dnstest::A(9, 1, 2, 3)}));
  upstreams.set("cn2:53", failing("down"));
  upstreams.set("gl1:53", failing("tunnel down"));
  Msg reply = resolve(dnstest::query(5, "foreign.example"));
  EXPECT_EQ(reply[3], 0x82);
  EXPECT_EQ(engine->GetStats().Errors, 1u);
  EXPECT_EQ(engine->GetStats().CnHits, 0u);
  EXPECT_TRUE(logged("DNS arbitrate reject suspicious cn-only answer for foreign.example.: cn_ips=[9.1.2.3]"));
}

// Both cn servers return the same address from the built-in poison list, so the outcome does not
// depend on which of them answers first.
TEST_F(EngineTest, PoisonedDomesticAnswerLosesToCleanRemoteAnswer) {
  upstreams.set("cn1:53", answer(0, {dnstest::A(8, 7, 198, 45)}));
  upstreams.set("cn2:53", answer(0, {dnstest::A(8, 7, 198, 45)}));
  upstreams.set("gl1:53", answer(0, {dnstest::A(9, 2, 2, 2)}));
  Msg reply = resolve(dnstest::query(5, "blocked.example"));
  EXPECT_EQ(extractAnswerIPs(reply)->ips.at(0), (Msg{9, 2, 2, 2}));
  EXPECT_EQ(engine->GetStats().Poisoned, 1u);
  EXPECT_EQ(engine->GetStats().GlobalHits, 1u);
  EXPECT_TRUE(logged("DNS POISON detected for blocked.example.: cn group contains known poison IPs [8.7.198.45]"));
}

TEST_F(EngineTest, DefaultGroupChangeFlushesOnlyWhenTheValueChanges) {
  ASSERT_FALSE(engine->SetDefaultGroup("global"));
  upstreams.set("gl1:53", answer(0, {dnstest::A(9, 9, 9, 9)}));
  resolve(dnstest::query(1, "a.example"));
  ASSERT_EQ(engine->GetStats().CacheSize, 1);
  uint64_t gen = engine->PolicyDecision("a.example.").generation;
  // Trimmed and lower-cased, this is "global" again, so neither the cache nor the generation
  // changes.
  ASSERT_FALSE(engine->SetDefaultGroup(" REMOTE "));
  EXPECT_EQ(engine->GetStats().CacheSize, 1);
  EXPECT_EQ(engine->PolicyDecision("a.example.").generation, gen);
  // "block" is a group for policies but not for the default. The refusal leaves the old setting in
  // force.
  Error bad = engine->SetDefaultGroup("block");
  EXPECT_EQ(bad.message(), "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto");
  EXPECT_EQ(engine->PolicyDecision("a.example.").group, "global");
  ASSERT_FALSE(engine->SetDefaultGroup("cn"));
  EXPECT_EQ(engine->GetStats().CacheSize, 0);
  EXPECT_EQ(engine->PolicyDecision("a.example.").generation, gen + 1);
}

// The handler holds the answer back until the rules have been replaced. The client must still get
// that answer, but storing it would keep a result of the old rules alive under the new ones.
TEST_F(EngineTest, AnswerFromReplacedRulesIsNotCached) {
  ASSERT_FALSE(engine->SetDefaultGroup("global"));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  upstreams.set("gl1:53", [&](const ContextPtr& ctx, ByteView req) -> Result<ByteBuf> {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return answer(0, {dnstest::A(9, 9, 9, 9)})(ctx, req);
  });
  std::thread client([&] { resolve(dnstest::query(1, "late.example")); });
  // Without this wait the rules could be replaced before the query starts, and the test would
  // prove nothing.
  ASSERT_TRUE(upstreams.waitTotal(1));
  // No policies were set before either, so even an equal list starts a generation, unlike an equal
  // default group.
  engine->SetPolicies({});  // a new generation while the query is in flight
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  client.join();
  EXPECT_EQ(engine->GetStats().GlobalHits, 1u);
  EXPECT_EQ(engine->GetStats().CacheSize, 0);
}

// Fills the cache with five entries, ages them, then holds the upstream so that refreshes pile up.
// Hits are served from the cache at once, while the refreshes behind them wait in the handler.
TEST_F(EngineTest, NearExpiryHitsRefreshAtMostFourAtOnce) {
  ASSERT_FALSE(engine->SetDefaultGroup("global"));
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  upstreams.set("gl1:53", [&](const ContextPtr& ctx, ByteView req) -> Result<ByteBuf> {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !hold; });
    }
    return answer(0, {dnstest::A(9, 9, 9, 9, 60)})(ctx, req);
  });
  const std::vector<std::string> names = {"n1.example", "n2.example", "n3.example", "n4.example", "n5.example"};
  for (const auto& n : names) resolve(dnstest::query(1, n));
  ASSERT_EQ(upstreams.calls("gl1:53"), 5);
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  clock->advance(std::chrono::seconds(50));  // 10 s of 60 left: last fifth
  for (const auto& n : names) resolve(dnstest::query(2, n));
  resolve(dnstest::query(3, names[0]));  // same key again: already in flight
  // Five first queries plus four refreshes make nine exchanges.
  ASSERT_TRUE(upstreams.waitTotal(9));
  // A call that must not happen cannot be waited for, so this gives a fifth refresh time to show
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(upstreams.calls("gl1:53"), 9) << "four refreshes run, the fifth is skipped";
  // Five names plus the repeated first one.
  EXPECT_EQ(engine->GetStats().CacheHits, 6u);
  EXPECT_EQ(engine->GetStats().GlobalHits, 5u) << "refreshes do not count as hits";
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  // The handler refers to mu, cv and hold, which are locals of this test, so the refreshes must
  // end before they go out of scope. The fixture holds the cache too, so it can still be read
  // afterwards.
  engine.reset();  // waits for the refreshes
  // n5 got no refresh and still has 10 seconds left; n1 was stored again with its full 60.
  EXPECT_TRUE(cache->NeedsPrefetch(CacheKey("n5.example.", 1, 1)));
  EXPECT_FALSE(cache->NeedsPrefetch(CacheKey("n1.example.", 1, 1))) << "a refreshed entry starts a new life";
}

// Policies() must return the stored fields unnormalised: outer dots, capitals, UTF-8 bytes, an
// unknown group and a wholly empty rule all survive.
TEST_F(EngineTest, PoliciesComeBackExactlyAsTheyWereSet) {
  const std::string longKeyword(20000, 'k');
  const std::vector<DnsPolicy> rules = {
      {".Beta.Test.", "", "", "", "cn"},
      {"", "a.b.", "^x" + std::string(126, 'y'), "", "global"},  // 127 and 128 bytes: one and two length bytes
      {"", "", "^x" + std::string(127, 'y'), longKeyword, "block"},
      {"", "", "", "\xc3\xa9t\xc3\xa9", "proxy"},
      {"", "", "", "", ""},
  };
  ASSERT_FALSE(engine->SetPolicies(rules));
  EXPECT_EQ(engine->Policies(), rules);
  ASSERT_FALSE(engine->SetPolicies({}));
  EXPECT_EQ(engine->Policies(), std::vector<DnsPolicy>{});
}

TEST_F(EngineTest, StatisticsLine) {
  ASSERT_FALSE(engine->SetDefaultGroup("global"));
  upstreams.set("gl1:53", answer(0, {dnstest::A(9, 9, 9, 9)}));
  resolve(dnstest::query(1, "a.example"));
  resolve(dnstest::query(1, "a.example"));
  (void)engine->Resolve(Background(), Msg(3, 0));
  resolve(dnstest::query(1, "b.example"));
  // The three-byte message counts as a query but not as an error, so one hit in four queries gives
  // 25.0%. The two cached names make the size 2.
  EXPECT_EQ(PrintEngineStats(*engine),
            "DNS Engine Stats: queries=4 cache_hit=1(25.0%) cn=0 global=2 errors=0 poisoned=0 cache_size=2");
}

}  // namespace
}  // namespace tessaro::dnspolicy
