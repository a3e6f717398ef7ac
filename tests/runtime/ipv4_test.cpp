/*
 * Tests the IPv4 helpers from plain text up to a checked list of networks. Addresses and prefixes
 * are parsed and printed back, or refused with an exact error text; prefixes are then masked,
 * compared and tested for overlap, and netmasks are turned into bit counts. The gateway list check
 * comes last and combines these, since it needs parsing, canonical form, address class and
 * overlap. Most groups follow one pattern: a row struct, a PrintTo for failures, a parameterized
 * test and a table whose names become test names.
 */
#include "runtime/ipv4.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

struct TextRow {
  // Becomes part of the test name, so it must be made of letters, digits or underscores and be
  // unique within its table.
  const char* name;
  std::string in;
  // Errors are compared as whole strings, so a change of wording breaks the row.
  std::string out;  // the canonical text on success, else the error text
  bool ok;
};

void PrintTo(const TextRow& row, std::ostream* os) { *os << row.name; }

// Shared by the address and prefix tables. The unnamed namespace keeps it from clashing with
// functions of the same name in other test sources.
std::string rowName(const testing::TestParamInfo<TextRow>& info) { return info.param.name; }

class IPv4AddrParse : public testing::TestWithParam<TextRow> {};

TEST_P(IPv4AddrParse, AcceptsOnlyPlainDottedQuads) {
  const TextRow& row = GetParam();
  auto r = IPv4Addr::parse(row.in);
  // Each branch asserts the outcome first, because reading the value or the error is valid only in
  // the matching state.
  if (row.ok) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Printing the parsed value back shows that the octets were stored in the right order, not
    // merely that the text was accepted.
    EXPECT_EQ(r->toString(), row.out);
  } else {
    ASSERT_FALSE(r.has_value()) << r->toString();
    EXPECT_EQ(r.error().message(), row.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IPv4AddrParse,
    testing::ValuesIn(std::vector<TextRow>{
        {"Plain", "192.168.1.1", "192.168.1.1", true},
        {"Zeros", "0.0.0.0", "0.0.0.0", true},
        {"Broadcast", "255.255.255.255", "255.255.255.255", true},
        {"LeadingZero", "01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero", false},
        {"LeadingZeroLastOctet", "1.2.3.04", "ParseAddr(\"1.2.3.04\"): IPv4 field has octet with leading zero", false},
        {"OutOfRange", "1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255", false},
        {"TooShort", "1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short", false},
        {"TooLong", "1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long", false},
        {"EmptyField", "1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")", false},
        {"TrailingDot", "1.2.3.", "ParseAddr(\"1.2.3.\"): IPv4 field must have at least one digit (at \".\")", false},
        {"TrailingBlank", "1.2.3.4 ", "ParseAddr(\"1.2.3.4 \"): unexpected character (at \" \")", false},
        {"LeadingBlank", " 1.2.3.4", "ParseAddr(\" 1.2.3.4\"): unexpected character (at \" 1.2.3.4\")", false},
        {"TrailingJunk", "1.2.3.4x", "ParseAddr(\"1.2.3.4x\"): unexpected character (at \"x\")", false},
        {"Hex", "0x1.2.3.4", "ParseAddr(\"0x1.2.3.4\"): unexpected character (at \"x1.2.3.4\")", false},
        {"MappedIPv6", "::ffff:1.2.3.4", "ParseAddr(\"::ffff:1.2.3.4\"): not an IPv4 address", false},
        {"Empty", "", "ParseAddr(\"\"): unable to parse IP", false},
        {"ControlCharacterQuoted", "1.2.3.4\n", "ParseAddr(\"1.2.3.4\\n\"): unexpected character (at \"\\n\")", false},
    }),
    rowName);

class IPv4PrefixParse : public testing::TestWithParam<TextRow> {};

TEST_P(IPv4PrefixParse, AcceptsAddressSlashLength) {
  const TextRow& row = GetParam();
  auto r = IPv4Prefix::parse(row.in);
  if (row.ok) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->toString(), row.out);
  } else {
    ASSERT_FALSE(r.has_value()) << r->toString();
    EXPECT_EQ(r.error().message(), row.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IPv4PrefixParse,
    testing::ValuesIn(std::vector<TextRow>{
        {"Canonical", "10.0.0.0/8", "10.0.0.0/8", true},
        {"HostBitsKept", "10.1.2.3/8", "10.1.2.3/8", true},
        {"Default", "0.0.0.0/0", "0.0.0.0/0", true},
        {"Host", "192.168.1.7/32", "192.168.1.7/32", true},
        {"LengthTooLong", "10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range", false},
        {"LengthHuge", "10.0.0.0/1000", "netip.ParsePrefix(\"10.0.0.0/1000\"): prefix length out of range", false},
        {"LengthLeadingZero", "10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\"", false},
        {"LengthSigned", "10.0.0.0/+8", "netip.ParsePrefix(\"10.0.0.0/+8\"): bad bits after slash: \"+8\"", false},
        {"LengthMissing", "10.0.0.0/", "netip.ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\"", false},
        {"LengthTrailingBlank", "10.0.0.0/8 ", "netip.ParsePrefix(\"10.0.0.0/8 \"): bad bits after slash: \"8 \"", false},
        {"NoSlash", "10.0.0.0", "netip.ParsePrefix(\"10.0.0.0\"): no '/'", false},
        {"AddressLeadingZero", "010.0.0.0/8",
         "netip.ParsePrefix(\"010.0.0.0/8\"): ParseAddr(\"010.0.0.0\"): IPv4 field has octet with leading zero", false},
        {"MappedIPv6", "::ffff:10.0.0.0/104",
         "netip.ParsePrefix(\"::ffff:10.0.0.0/104\"): ParseAddr(\"::ffff:10.0.0.0\"): not an IPv4 address", false},
    }),
    rowName);

TEST(IPv4Prefix, MaskingContainmentAndBroadcast) {
  auto p = IPv4Prefix::parse("192.168.5.77/22");
  ASSERT_TRUE(p.has_value());
  // Canonical means that no host bits are set; here 5.77 leaves some below the mask.
  EXPECT_FALSE(p->isCanonical());
  EXPECT_EQ(p->masked().toString(), "192.168.4.0/22");
  EXPECT_TRUE(p->masked().isCanonical());
  EXPECT_EQ(p->broadcast().toString(), "192.168.7.255");
  EXPECT_TRUE(p->contains(*IPv4Addr::parse("192.168.7.1")));
  EXPECT_FALSE(p->contains(*IPv4Addr::parse("192.168.8.0")));
  // Length 0 is the edge case for a mask built by shifting: a 32-bit value shifted by 32 is
  // undefined in C++, and the result has to be 0.
  EXPECT_EQ(IPv4Prefix::parse("0.0.0.0/0")->mask(), 0u);
  EXPECT_TRUE(IPv4Prefix::parse("0.0.0.0/0")->contains(*IPv4Addr::parse("203.0.113.9")));
  EXPECT_EQ(IPv4Prefix::parse("1.2.3.4/32")->mask(), 0xFFFFFFFFu);
}

struct OverlapRow {
  const char* name;
  std::string a;
  std::string b;
  bool overlaps;
};

void PrintTo(const OverlapRow& row, std::ostream* os) { *os << row.name; }

class IPv4PrefixOverlaps : public testing::TestWithParam<OverlapRow> {};

TEST_P(IPv4PrefixOverlaps, IsSymmetric) {
  auto a = IPv4Prefix::parse(GetParam().a);
  auto b = IPv4Prefix::parse(GetParam().b);
  // Both texts must parse before either result is dereferenced; a typing error in a row stops
  // here.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->overlaps(*b), GetParam().overlaps);
  // The swapped call catches a check that only asks whether the first prefix contains the second.
  EXPECT_EQ(b->overlaps(*a), GetParam().overlaps);
}

INSTANTIATE_TEST_SUITE_P(Rows, IPv4PrefixOverlaps,
                         testing::ValuesIn(std::vector<OverlapRow>{
                             {"Nested", "10.0.0.0/8", "10.1.0.0/16", true},
                             {"Same", "10.0.0.0/8", "10.0.0.0/8", true},
                             {"AdjacentHalves", "10.0.0.0/9", "10.128.0.0/9", false},
                             {"DefaultCoversAll", "0.0.0.0/0", "203.0.113.0/24", true},
                             {"HostInsideNetwork", "192.168.1.0/24", "192.168.1.255/32", true},
                             {"HostOutside", "192.168.1.0/25", "192.168.1.128/32", false},
                             {"Disjoint", "172.16.0.0/12", "172.32.0.0/12", false},
                         }),
                         [](const testing::TestParamInfo<OverlapRow>& info) { return std::string(info.param.name); });

TEST(IPv4Addr, ClassifiesLikeGo) {
  // Dereferences the result without a check, so the texts passed in must be valid addresses.
  auto addr = [](const char* text) { return *IPv4Addr::parse(text); };
  EXPECT_TRUE(addr("10.0.0.1").isGlobalUnicast());
  EXPECT_TRUE(addr("240.0.0.1").isGlobalUnicast());
  for (const char* text : {"0.0.0.0", "127.0.0.1", "169.254.1.1", "224.0.0.1", "255.255.255.255"}) {
    EXPECT_FALSE(addr(text).isGlobalUnicast()) << text;
  }
  EXPECT_TRUE(addr("172.16.0.1").isPrivate());
  EXPECT_TRUE(addr("172.31.255.255").isPrivate());
  EXPECT_FALSE(addr("172.32.0.1").isPrivate());
  EXPECT_TRUE(addr("192.168.0.1").isPrivate());
  EXPECT_FALSE(addr("192.169.0.1").isPrivate());
  // The octets are given in the order they are written, the most significant first.
  EXPECT_EQ(IPv4Addr::fromOctets(192, 0, 2, 1), addr("192.0.2.1"));
}

struct MaskRow {
  const char* name;
  std::string mask;
  int bits;  // -1: refused
  // Compared only when bits is negative; accepted rows leave it empty.
  std::string error;
};

void PrintTo(const MaskRow& row, std::ostream* os) { *os << row.name; }

class NetmaskBits : public testing::TestWithParam<MaskRow> {};

TEST_P(NetmaskBits, CountsContiguousMasksOnly) {
  auto r = netmaskBits(GetParam().mask);
  if (GetParam().bits >= 0) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, GetParam().bits);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, NetmaskBits,
                         testing::ValuesIn(std::vector<MaskRow>{
                             {"Slash22", "255.255.252.0", 22, ""},
                             {"Slash25", "255.255.255.128", 25, ""},
                             {"Slash8", "255.0.0.0", 8, ""},
                             {"Host", "255.255.255.255", 32, ""},
                             {"Empty", "0.0.0.0", 0, ""},
                             {"HoleInTheMiddle", "255.0.255.0", -1, "netmask \"255.0.255.0\" is not contiguous"},
                             {"TrailingOne", "255.255.255.1", -1, "netmask \"255.255.255.1\" is not contiguous"},
                             {"Inverted", "0.255.255.255", -1, "netmask \"0.255.255.255\" is not contiguous"},
                             {"NotAnAddress", "255.255.256.0", -1, "ParseAddr(\"255.255.256.0\"): IPv4 field has value >255"},
                         }),
                         [](const testing::TestParamInfo<MaskRow>& info) { return std::string(info.param.name); });

struct PrefixListRow {
  const char* name;
  std::vector<std::string> in;
  // Joining the prefixes into one string lets a single comparison check content, count and order.
  std::string result;  // the accepted prefixes joined by ",", or the error
  bool ok;
};

void PrintTo(const PrefixListRow& row, std::ostream* os) { *os << row.name; }

class GatewayPrefixes : public testing::TestWithParam<PrefixListRow> {};

TEST_P(GatewayPrefixes, AcceptsCanonicalUnicastListsOnly) {
  const PrefixListRow& row = GetParam();
  auto r = gatewayPrefixes(row.in);
  if (row.ok) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string joined;
    // The comma is added before each prefix except the first, so an empty list gives an empty
    // string, as the first row expects.
    for (const auto& p : *r) joined += (joined.empty() ? "" : ",") + p.toString();
    EXPECT_EQ(joined, row.result);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GatewayPrefixes,
    testing::ValuesIn(std::vector<PrefixListRow>{
        {"Empty", {}, "", true},
        {"InOrder", {"192.168.0.0/16", "10.0.0.1/32", "172.16.0.0/12"}, "192.168.0.0/16,10.0.0.1/32,172.16.0.0/12", true},
        {"HighestUnicast", {"223.255.255.0/24"}, "223.255.255.0/24", true},
        {"HostBitsSet", {"192.168.1.1/24"}, "gateway requires canonical unicast IPv4 CIDRs, got \"192.168.1.1/24\"", false},
        {"Default", {"0.0.0.0/0"}, "gateway requires canonical unicast IPv4 CIDRs, got \"0.0.0.0/0\"", false},
        {"ZeroLength", {"10.0.0.0/0"}, "gateway requires canonical unicast IPv4 CIDRs, got \"10.0.0.0/0\"", false},
        {"Loopback", {"127.0.0.0/8"}, "gateway requires canonical unicast IPv4 CIDRs, got \"127.0.0.0/8\"", false},
        {"Multicast", {"224.0.0.0/4"}, "gateway requires canonical unicast IPv4 CIDRs, got \"224.0.0.0/4\"", false},
        {"ClassE", {"240.0.0.0/4"}, "gateway requires canonical unicast IPv4 CIDRs, got \"240.0.0.0/4\"", false},
        {"LengthOver32", {"10.0.0.0/33"}, "gateway requires canonical unicast IPv4 CIDRs, got \"10.0.0.0/33\"", false},
        {"LeadingZero", {"10.0.0.010/32"}, "gateway requires canonical unicast IPv4 CIDRs, got \"10.0.0.010/32\"", false},
        {"Blank", {" 10.0.0.0/8"}, "gateway requires canonical unicast IPv4 CIDRs, got \" 10.0.0.0/8\"", false},
        {"TrailingNewlineQuoted", {"10.0.0.0/8\n"}, "gateway requires canonical unicast IPv4 CIDRs, got \"10.0.0.0/8\\n\"", false},
        {"MappedIPv6", {"::ffff:10.0.0.0/104"},
         "gateway requires canonical unicast IPv4 CIDRs, got \"::ffff:10.0.0.0/104\"", false},
        {"LinkLocal", {"169.254.10.0/24"}, "gateway CIDR 169.254.10.0/24 overlaps reserved addresses", false},
        {"CoversMulticast", {"128.0.0.0/1"}, "gateway CIDR 128.0.0.0/1 overlaps reserved addresses", false},
        {"CoversLoopback", {"126.0.0.0/7"}, "gateway CIDR 126.0.0.0/7 overlaps reserved addresses", false},
        {"Nested", {"10.0.0.0/8", "10.1.0.0/16"}, "overlapping gateway CIDRs: 10.1.0.0/16 and 10.0.0.0/8", false},
        {"Repeated", {"10.0.0.0/8", "10.0.0.0/8"}, "overlapping gateway CIDRs: 10.0.0.0/8 and 10.0.0.0/8", false},
        {"FirstEarlierOverlapReported",
         {"10.5.0.0/16", "192.168.0.0/16", "10.0.0.0/8"},
         "overlapping gateway CIDRs: 10.0.0.0/8 and 10.5.0.0/16",
         false},
        {"FirstBadEntryWins", {"10.0.0.0/8", "bad", "10.0.0.0/8"}, "gateway requires canonical unicast IPv4 CIDRs, got \"bad\"", false},
    }),
    [](const testing::TestParamInfo<PrefixListRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro
