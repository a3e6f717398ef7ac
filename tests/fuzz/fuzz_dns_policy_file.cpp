// The local DNS rule file as a user (or an editor) may have left it: lines,
// comments, group words, duplicates, line breaks of either kind. What the
// reader accepts is one rule per key, and the rules build the matcher the
// engine answers from; each rule's own name is then looked up.
#include <cstdlib>
#include <set>
#include <sstream>

#include "dns/dnspolicy/dns_policy.h"
#include "fuzz/fuzz_input.h"

using namespace tessaro;
using namespace tessaro::dnspolicy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  std::istringstream file(in.restText());
  auto rules = parseDNSPolicyFile(file);
  if (!rules) return 0;
  std::set<std::string> keys;
  std::vector<DnsPolicy> policies;
  for (const PolicyConfig& rule : *rules) {
    if (!keys.insert(dnsPolicyKey(rule)).second) std::abort();  // a duplicate key kept twice
    policies.push_back(dnsPolicyFromConfig(rule));
  }
  auto matcher = buildDNSPolicyMatcher(policies, [](const std::string&) {});
  if (!matcher) return 0;
  for (const DnsPolicy& p : policies) {
    for (const std::string& name : {p.Full, p.Suffix, "www." + p.Suffix, p.Keyword + ".test."}) {
      (void)matcher->match(name);
    }
  }
  return 0;
}
