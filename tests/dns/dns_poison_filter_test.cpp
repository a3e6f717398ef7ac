/*
 * Checks which addresses the poison filter flags, how it takes in user entries and how it merges
 * ranges. Addresses reach it as raw bytes made by ip(), and it keeps single addresses and IPv4
 * ranges apart, each with its own count. Several tests rest on the built-in totals of 62 and 10,
 * so a change to the built-in lists must be carried through them.
 */
#include "dns/dnspolicy/dns_poison_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tessaro::dnspolicy {
namespace {

std::vector<uint8_t> ip(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    auto* p = reinterpret_cast<uint8_t*>(&a4);
    return {p, p + 4};
  }
  in6_addr a6{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a6), 1) << text;
  return {a6.s6_addr, a6.s6_addr + 16};
}

TEST(PoisonFilter, BuiltInAddressesAndRanges) {
  PoisonFilter f;
  const std::pair<const char*, bool> cases[] = {
      {"74.125.39.102", true},  {"::ffff:74.125.39.102", true}, {"74.125.39.103", false},
      {"100.64.0.1", true},     {"169.254.1.1", true},          {"198.19.255.255", true},
      {"255.255.255.255", true}, {"0.0.0.0", true},              {"127.0.0.1", true},
      {"100.128.0.0", false},   {"198.20.0.0", false},          {"192.0.1.1", false},
      {"10.1.2.3", false},      {"192.168.1.1", false},         {"2001:db8::1", false},
      {"::", false},            {"1.1.1.1", false},             {"8.7.198.45", true},
  };
  for (auto [text, want] : cases) EXPECT_EQ(f.IsPoisoned(ip(text)), want) << text;
  EXPECT_FALSE(f.IsPoisoned(std::vector<uint8_t>{1, 2, 3})) << "odd lengths are never poisoned";
  PoisonCount c = f.Count();
  EXPECT_EQ(c.ips, 62u);
  EXPECT_EQ(c.ranges, 10u);
}

TEST(PoisonFilter, ListHelpersKeepInputOrder) {
  PoisonFilter f;
  std::vector<std::vector<uint8_t>> list = {ip("1.1.1.1"), ip("8.7.198.45"), ip("9.9.9.9"), ip("127.0.0.2")};
  EXPECT_TRUE(f.HasPoisonedIP(list));
  EXPECT_FALSE(f.HasPoisonedIP({ip("1.1.1.1")}));
  EXPECT_EQ(f.GetPoisonedIPs(list), (std::vector<std::vector<uint8_t>>{ip("8.7.198.45"), ip("127.0.0.2")}));
  EXPECT_EQ(f.FilterCleanIPs(list), (std::vector<std::vector<uint8_t>>{ip("1.1.1.1"), ip("9.9.9.9")}));
}

TEST(PoisonFilter, UserEntriesAreCountedAndInvalidOnesLogged) {
  std::vector<std::string> logs;
  PoisonFilter f([&](const std::string& l) { logs.push_back(l); });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "PoisonFilter: loaded 62 builtin poison IPs + 10 suspicious ranges");
  logs.clear();
  int added = f.AddPoisonIPs({"# note", "", "10.0.0.0/8", " 1.2.3.4 ", "1.2.3.4/33", "x", "2001:db8::1", "2001:db8::/32"});
  EXPECT_EQ(added, 2);
  EXPECT_EQ(logs, (std::vector<std::string>{"PoisonFilter: skip invalid CIDR: 1.2.3.4/33",
                                            "PoisonFilter: skip invalid IP: x"}));
  EXPECT_EQ(f.Count().ips, 63u);
  EXPECT_EQ(f.Count().ranges, 11u);
  EXPECT_TRUE(f.IsPoisoned(ip("10.200.0.1")));
  EXPECT_TRUE(f.IsPoisoned(ip("1.2.3.4")));

  EXPECT_EQ(f.AddPoisonIPs({"8.7.198.45"}), 1) << "a repeat still counts as added";
  EXPECT_EQ(f.Count().ips, 63u);
}

TEST(PoisonFilter, NewRangesMergeWithBuiltIns) {
  PoisonFilter f;
  EXPECT_EQ(f.AddPoisonIPs({"100.0.0.0/9"}), 1);
  EXPECT_EQ(f.Count().ranges, 10u);
  EXPECT_TRUE(f.IsPoisoned(ip("100.0.0.1")));
  EXPECT_TRUE(f.IsPoisoned(ip("100.127.255.255")));
  EXPECT_FALSE(f.IsPoisoned(ip("100.128.0.0")));
}

TEST(PoisonFilter, MergeJoinsOverlapAndAdjacencyUpToTheTop) {
  EXPECT_TRUE(mergeRanges({}).empty());
  // {3, 4} must not shorten {1, 5}, and 6 directly follows 5, so both join into {1, 8}. The gap at
  // 9 keeps {10, 12} apart.
  EXPECT_EQ(mergeRanges({{1, 5}, {3, 4}, {6, 8}, {10, 12}}), (std::vector<ipRange>{{1, 8}, {10, 12}}));
  // At the top, a 32-bit end + 1 would wrap to 0.
  EXPECT_EQ(mergeRanges({{0xF0000000u, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}}),
            (std::vector<ipRange>{{0xF0000000u, 0xFFFFFFFFu}}));
}

}  // namespace
}  // namespace tessaro::dnspolicy
