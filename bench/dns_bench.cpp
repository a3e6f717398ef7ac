// Hot paths of the DNS proxy: reading a question, a cache hit, the poison
// check of an answer address and a policy match over a few hundred rules.
#include <benchmark/benchmark.h>

#include "dns/dnspolicy/dns_cache.h"
#include "dns/dnspolicy/dns_poison_filter.h"
#include "dns/dnspolicy/dns_policy.h"

namespace {

using namespace tessaro::dnspolicy;

std::vector<uint8_t> query(const std::string& name) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  return m;
}

void BM_ParseQuestion(benchmark::State& state) {
  auto q = query("www.some-long-subdomain.example.com");
  for (auto _ : state) benchmark::DoNotOptimize(parseDnsQuestion(q));
}
BENCHMARK(BM_ParseQuestion);

void BM_CacheHit(benchmark::State& state) {
  DnsCache cache(4096);
  auto q = query("cached.example.com");
  for (int i = 0; i < 4096; ++i) {
    cache.Put(CacheKey("n" + std::to_string(i) + ".example.", 1, 1), q, std::chrono::seconds(60), false, "cn");
  }
  const std::string key = CacheKey("n100.example.", 1, 1);
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(key));
}
BENCHMARK(BM_CacheHit);

void BM_PoisonCheck(benchmark::State& state) {
  PoisonFilter filter;
  std::vector<uint8_t> ip = {93, 184, 216, 34};
  for (auto _ : state) benchmark::DoNotOptimize(filter.IsPoisoned(ip));
}
BENCHMARK(BM_PoisonCheck);

void BM_PolicyMatch(benchmark::State& state) {
  std::vector<DnsPolicy> rules;
  for (int i = 0; i < 300; ++i) rules.push_back({"site" + std::to_string(i) + ".example.", "", "", "", "global"});
  rules.push_back({"", "", "", "tracker", "block"});
  dnsPolicyMatcher m = compileDNSPolicyMatcher(rules);
  for (auto _ : state) benchmark::DoNotOptimize(m.match("a.b.c.unmatched.example.org."));
}
BENCHMARK(BM_PolicyMatch);

// A downloaded snapshot at the bound on expressions, each of some 140
// compiled instructions, so that together they come near the bound on the
// set's program: compiling the set, then matching one name.
std::vector<DnsPolicy> heavyRegexpRules() {
  std::vector<DnsPolicy> rules;
  for (size_t i = 0; i < kMaxPolicyRegexps; ++i) {
    rules.push_back({"", "", std::to_string(i) + "[a-z]{130}x", "", "block"});
  }
  return rules;
}

void BM_PolicyCompileRegexpsAtTheBound(benchmark::State& state) {
  auto rules = heavyRegexpRules();
  for (auto _ : state) benchmark::DoNotOptimize(buildDNSPolicyMatcher(rules));
}
BENCHMARK(BM_PolicyCompileRegexpsAtTheBound)->Unit(benchmark::kMillisecond);

void BM_PolicyMatchRegexpsAtTheBound(benchmark::State& state) {
  auto m = buildDNSPolicyMatcher(heavyRegexpRules());
  for (auto _ : state) benchmark::DoNotOptimize(m->match("a.b.c.unmatched.example.org."));
}
BENCHMARK(BM_PolicyMatchRegexpsAtTheBound)->Unit(benchmark::kMicrosecond);

}  // namespace
