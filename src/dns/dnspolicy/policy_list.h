// The rule list as the engine keeps it beside its matcher, for those who ask
// what the rules are: every text of every rule in one arena, each preceded
// by its length, and one offset per rule. A suffix rule takes some 30 bytes
// instead of the 160 of five strings.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "dns/dnspolicy/dns_policy.h"

namespace tessaro::dnspolicy {

class PolicyList {
 public:
  PolicyList() = default;
  explicit PolicyList(std::span<const DnsPolicy> rules);

  size_t size() const { return starts_.size(); }
  DnsPolicy at(size_t i) const;
  std::vector<DnsPolicy> all() const;

 private:
  std::string text_;
  std::vector<size_t> starts_;  // where each rule's texts begin in text_
};

}  // namespace tessaro::dnspolicy
