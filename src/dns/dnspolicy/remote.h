// The remote policy snapshot: a downloaded list of rule lines, merged after
// the inline rules. Explicit snapshots (strict mode, or a concrete default
// group) use the full line grammar; legacy ones accept bare names as
// keywords and free group words.
#pragma once

#include <istream>
#include <string_view>
#include <vector>

#include "base/dns_proxy_config.h"
#include "dns/dnspolicy/dns_policy.h"
#include "runtime/context.h"

namespace tessaro::dnspolicy {

// The remote rules only, in line order, without those that repeat an
// inline rule or an earlier line. One bad line rejects the whole snapshot.
Result<std::vector<DnsPolicy>> ParseRemotePoliciesContext(const ContextPtr& ctx, std::istream& body,
                                                         const std::vector<PolicyConfig>& inlineRules,
                                                         std::string_view defaultGroup, bool strict);
// The same with the inline rules as the engine holds them (the keys of a
// rule are the same in both forms).
Result<std::vector<DnsPolicy>> parseRemotePoliciesAfter(const ContextPtr& ctx, std::istream& body,
                                                        const std::vector<DnsPolicy>& inlineRules,
                                                        std::string_view defaultGroup, bool strict);

}  // namespace tessaro::dnspolicy
