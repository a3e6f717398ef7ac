// The DNS engine answering one client query while every upstream answer is
// chosen by the fuzzer: policy choice, both-group arbitration, country and
// poison checks, caching. The input is a settings byte, the client query,
// then one chunk per upstream exchange in the order they happen.
#include <deque>
#include <mutex>

#include "dns/dnspolicy/dns_engine.h"
#include "fuzz/fuzz_input.h"
#include "runtime/time.h"

using namespace tessaro;
using namespace tessaro::dnspolicy;

namespace {

std::string country(std::span<const uint8_t> ip) {
  if (ip.size() != 4) return "";
  return ip[0] == 1 ? "CN" : ip[0] == 8 ? "US" : "ZZ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t settings = in.byte();
  auto request = in.chunk();
  std::mutex mu;
  std::deque<ByteBuf> answers;
  while (!in.empty()) {
    auto c = in.chunk();
    answers.emplace_back(c.begin(), c.end());
  }

  auto clock = std::make_shared<ManualClock>();
  auto cache = NewDnsCache(16, clock);
  auto pool = NewUpstreamPool();
  pool->SetExchange([&](const ContextPtr&, const UpstreamSettings&, ByteView req) -> Result<ByteBuf> {
    std::lock_guard lock(mu);
    if (answers.empty()) return Fail(Error::New("no answer"));
    ByteBuf a = std::move(answers.front());
    answers.pop_front();
    // The answer carries the request's identifier so that the fuzzer
    // reaches past the first structural check more often.
    if (a.size() >= 2 && req.size() >= 2 && (settings & 0x80)) {
      a[0] = req[0];
      a[1] = req[1];
    }
    return a;
  });
  for (auto [addr, group] : {std::pair{"cn1:53", "cn"}, {"gl1:53", "global"}}) {
    auto s = std::make_shared<UpstreamServer>();
    s->Addr = addr;
    s->Group = group;
    pool->AddServer(s);
  }
  {
    DnsEngine engine(cache, pool, [](const std::string&) {});
    engine.SetCountryLookup(country);
    auto poison = NewPoisonFilter();
    poison->AddPoisonIPs({"9.9.9.9"});
    engine.SetPoisonFilter(poison);
    engine.SetStrictRemoteFailures(settings & 0x40);
    static const char* const kGroups[] = {"auto", "cn", "global"};
    (void)engine.SetDefaultGroup(kGroups[(settings & 3) % 3]);
    (void)engine.SetPolicies({{".blocked.test.", "", "", "", "block"}, {"", "", "^ads\\.", "", "block"},
                        {"", "", "", "cdn", "cn"}});
    auto ctx = WithTimeout(Background(), std::chrono::seconds(2));
    (void)engine.Resolve(ctx.ctx, request);
    // A second round may come from the cache or a refresh.
    clock->advance(std::chrono::seconds(settings & 0x20 ? 3600 : 1));
    (void)engine.Resolve(ctx.ctx, request);
    ctx.cancel();
  }
  return 0;
}
