/*
 * Tests answer addresses against a set of single IPv4 addresses and a list of IPv4 ranges. The
 * constructor fills both from the built-in tables, and AddPoisonIPs extends them later from text
 * entries. Every test goes through IsPoisoned, which turns the bytes into a host-order integer,
 * tries the hash set and then does a binary search over the ranges. That search relies on
 * poisonRanges_ being sorted and disjoint, so each change to the list ends with sortAndMerge.
 * Readers share mu_, while AddPoisonIPs holds it exclusively.
 */
#include "dns/dnspolicy/dns_poison_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

constexpr const char* kBuiltinIPs[] = {
    "4.36.66.178",     "8.7.198.45",      "23.89.5.60",      "37.61.54.158",   "42.123.125.237",
    "46.82.174.68",    "49.2.123.56",     "54.76.135.1",     "59.24.3.173",    "64.33.88.161",
    "64.33.99.47",     "64.66.163.251",   "65.104.202.252",  "65.160.219.113", "66.45.252.237",
    "72.14.205.99",    "72.14.205.104",   "77.4.7.92",       "78.16.49.15",    "93.46.8.89",
    "108.160.166.92",  "159.106.121.75",  "169.132.13.103",  "188.5.4.96",     "189.163.17.5",
    "192.67.198.6",    "197.4.4.12",      "200.2.154.2",     "202.106.1.2",    "202.181.7.85",
    "203.98.7.65",     "207.12.88.98",    "208.56.31.43",    "209.36.73.33",   "209.145.54.50",
    "209.220.30.174",  "211.94.66.147",   "213.169.251.35",  "216.221.188.182", "216.234.179.13",
    "243.185.187.39",  "249.129.46.48",   "253.157.14.165",  "2.1.1.2",        "31.13.74.40",
    "74.125.127.102",  "74.125.155.102",  "74.125.39.102",   "74.125.39.113",  "113.11.194.190",
    "118.5.49.6",      "123.126.249.238", "125.211.213.132", "183.207.229.11", "183.207.232.11",
    "220.250.64.20",   "221.179.46.190",  "110.249.209.42",  "123.129.254.12", "123.129.254.13",
    "123.129.254.14",  "123.129.254.15",
};

constexpr const char* kSuspiciousRanges[] = {
    "0.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",    "169.254.0.0/16", "192.0.0.0/24", "192.0.2.0/24",
    "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

enum class Family { invalid, v4, v6 };

struct ParsedAddr {
  Family family = Family::invalid;
  uint32_t v4 = 0;
};

ParsedAddr parseAddr(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return {Family::v4, ntohl(a4.s_addr)};
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return {Family::v6, 0};
  return {};
}

// "a.b.c.d/n" or an IPv6 block; invalid when either part does not parse.
struct ParsedCIDR {
  Family family = Family::invalid;
  ipRange range;
};

ParsedCIDR parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  ParsedAddr addr = parseAddr(std::string(text.substr(0, slash)));
  std::string_view bitsText = text.substr(slash + 1);
  // Three characters at most keep the number at 999 or below, so the loop cannot overflow before
  // the range check.
  if (addr.family == Family::invalid || bitsText.empty() || bitsText.size() > 3) return {};
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return {};
    bits = bits * 10 + (c - '0');
  }
  if (bitsText.size() > 1 && bitsText.front() == '0') return {};
  if (bits > (addr.family == Family::v4 ? 32 : 128)) return {};
  if (addr.family == Family::v6) return {Family::v6, {}};
  uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  uint32_t start = addr.v4 & mask;
  return {Family::v4, {start, start | ~mask}};
}

std::optional<uint32_t> toIPv4(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped address is cut down to its last four bytes, so both forms share one lookup.
  // Other input, plain IPv6 and empty spans included, ends as nullopt.
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) ip = ip.subspan(12);
  if (ip.size() != 4) return std::nullopt;
  return (static_cast<uint32_t>(ip[0]) << 24) | (static_cast<uint32_t>(ip[1]) << 16) |
         (static_cast<uint32_t>(ip[2]) << 8) | ip[3];
}

void sortAndMerge(std::vector<ipRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ipRange& a, const ipRange& b) { return a.start < b.start; });
  ranges = mergeRanges(ranges);
}

}  // namespace

std::vector<ipRange> mergeRanges(const std::vector<ipRange>& sorted) {
  std::vector<ipRange> out;
  for (const ipRange& r : sorted) {
    // 64-bit so that a range ending at 255.255.255.255 does not wrap.
    if (!out.empty() && static_cast<uint64_t>(r.start) <= static_cast<uint64_t>(out.back().end) + 1) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

PoisonFilter::PoisonFilter(LogFunc logger) : logger_(std::move(logger)) {
  for (const char* text : kBuiltinIPs) {
    ParsedAddr a = parseAddr(text);
    if (a.family == Family::v4) poisonIPs_.insert(a.v4);
  }
  for (const char* text : kSuspiciousRanges) {
    ParsedCIDR c = parseCIDR(text);
    if (c.family == Family::v4) poisonRanges_.push_back(c.range);
  }
  sortAndMerge(poisonRanges_);
  if (logger_) {
    logger_(Sprintf("PoisonFilter: loaded %d builtin poison IPs + %d suspicious ranges", poisonIPs_.size(),
                    poisonRanges_.size()));
  }
}

std::shared_ptr<PoisonFilter> NewPoisonFilter(LogFunc logger) { return std::make_shared<PoisonFilter>(std::move(logger)); }

bool PoisonFilter::IsPoisoned(std::span<const uint8_t> ip) const {
  std::optional<uint32_t> v4 = toIPv4(ip);
  if (!v4) return false;
  std::shared_lock lock(mu_);
  if (poisonIPs_.contains(*v4)) return true;
  auto it = std::lower_bound(poisonRanges_.begin(), poisonRanges_.end(), *v4,
                             [](const ipRange& r, uint32_t a) { return r.end < a; });
  return it != poisonRanges_.end() && it->start <= *v4;
}

bool PoisonFilter::HasPoisonedIP(const std::vector<std::vector<uint8_t>>& ips) const {
  return std::any_of(ips.begin(), ips.end(), [&](const auto& ip) { return IsPoisoned(ip); });
}

std::vector<std::vector<uint8_t>> PoisonFilter::GetPoisonedIPs(const std::vector<std::vector<uint8_t>>& ips) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& ip : ips) {
    if (IsPoisoned(ip)) out.push_back(ip);
  }
  return out;
}

std::vector<std::vector<uint8_t>> PoisonFilter::FilterCleanIPs(const std::vector<std::vector<uint8_t>>& ips) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& ip : ips) {
    if (!IsPoisoned(ip)) out.push_back(ip);
  }
  return out;
}

// A malformed entry is logged and skipped without failing the batch; blank entries, '#' comments
// and valid IPv6 entries are skipped silently. The result counts accepted entries, not growth: an
// address already in the set still adds one.
int PoisonFilter::AddPoisonIPs(const std::vector<std::string>& entries) {
  std::unique_lock lock(mu_);
  int added = 0;
  for (const std::string& raw : entries) {
    std::string_view entry = trim(raw);
    if (entry.empty() || entry.starts_with('#')) continue;
    if (entry.find('/') != std::string_view::npos) {
      ParsedCIDR c = parseCIDR(entry);
      if (c.family == Family::invalid) {
        if (logger_) logger_(Sprintf("PoisonFilter: skip invalid CIDR: %s", entry));
        continue;
      }
      if (c.family != Family::v4) continue;
      poisonRanges_.push_back(c.range);
      ++added;
      continue;
    }
    ParsedAddr a = parseAddr(std::string(entry));
    if (a.family == Family::invalid) {
      if (logger_) logger_(Sprintf("PoisonFilter: skip invalid IP: %s", entry));
      continue;
    }
    if (a.family != Family::v4) continue;
    poisonIPs_.insert(a.v4);
    ++added;
  }
  // Merging once per batch is enough, because the exclusive lock keeps IsPoisoned from seeing the
  // list while it is unsorted.
  if (!poisonRanges_.empty()) sortAndMerge(poisonRanges_);
  return added;
}

PoisonCount PoisonFilter::Count() const {
  std::shared_lock lock(mu_);
  return PoisonCount{poisonIPs_.size(), poisonRanges_.size()};
}

}  // namespace tessaro::dnspolicy
