// Recognises IPv4 answer addresses that a tampered resolver injects: a
// built-in list of known forged addresses, special-purpose ranges no public
// name resolves to, and the user's `poison_ips`. IPv6 is never poisoned.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "dns/dnspolicy/dns_policy.h"

namespace tessaro::dnspolicy {

struct ipRange {
  uint32_t start = 0;  // inclusive
  uint32_t end = 0;    // inclusive
  bool operator==(const ipRange&) const = default;
};

// Input sorted by start; overlapping and adjacent ranges join.
std::vector<ipRange> mergeRanges(const std::vector<ipRange>& sorted);
inline std::vector<ipRange> MergeRanges(const std::vector<ipRange>& sorted) { return mergeRanges(sorted); }

struct PoisonCount {
  size_t ips = 0;
  size_t ranges = 0;
};

class PoisonFilter {
 public:
  explicit PoisonFilter(LogFunc logger = nullptr);

  // `ip` in 4-byte or 16-byte form; only IPv4 and IPv4-mapped can match.
  bool IsPoisoned(std::span<const uint8_t> ip) const;
  bool HasPoisonedIP(const std::vector<std::vector<uint8_t>>& ips) const;
  std::vector<std::vector<uint8_t>> GetPoisonedIPs(const std::vector<std::vector<uint8_t>>& ips) const;
  std::vector<std::vector<uint8_t>> FilterCleanIPs(const std::vector<std::vector<uint8_t>>& ips) const;
  // Addresses or CIDR blocks; returns how many were added.
  int AddPoisonIPs(const std::vector<std::string>& entries);
  PoisonCount Count() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<uint32_t> poisonIPs_;
  std::vector<ipRange> poisonRanges_;
  LogFunc logger_;
};

std::shared_ptr<PoisonFilter> NewPoisonFilter(LogFunc logger = nullptr);

}  // namespace tessaro::dnspolicy
