// The remote policy snapshot as a hostile policy server sends it, shared by
// the byte-level harness and the generator harness that builds snapshots up
// to and past the body cap.
#pragma once

#include <sstream>
#include <string>

#include "dns/dnspolicy/dns_engine.h"
#include "dns/dnspolicy/remote.h"

namespace tessaro::fuzz {

// `mode` picks strict parsing and the default group.
inline void runPolicySnapshot(uint8_t mode, std::string body) {
  using namespace tessaro::dnspolicy;
  static const char* const kDefaults[] = {"", "auto", "cn", "global"};
  std::istringstream in(std::move(body));
  const std::vector<PolicyConfig> inlineRules = {{"inline.test", "", "", "", "remote"},
                                                 {"", "", "^inline-re", "", "block"}};
  auto rules = ParseRemotePoliciesContext(Background(), in, inlineRules, kDefaults[mode & 3], (mode & 4) != 0);
  if (!rules) return;
  std::vector<DnsPolicy> all;
  for (const auto& r : inlineRules) all.push_back(dnsPolicyFromConfig(r));
  all.insert(all.end(), rules->begin(), rules->end());
  DnsEngine engine(NewDnsCache(4), NewUpstreamPool(), [](const std::string&) {});
  if (engine.SetPolicies(all)) return;
  for (const char* name : {"www.example.com.", "ads.tracker.test.", "inline.test.", "a.b.c.d.e.f.g.",
                           "xn--fiqs8s.cn.", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test."}) {
    (void)engine.PolicyDecision(name);
  }
}

}  // namespace tessaro::fuzz
