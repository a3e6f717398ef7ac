/*
 * Pins down the byte layout of BSD routing messages by comparing hand-written hex with what
 * marshal() writes and what parseMessage() accepts. The encoding table runs each RouteMessage
 * through marshal(), compares the bytes, then parses them back and checks the header fields. The
 * decoding tests start from hex instead: short kernel netmasks, foreign messages, damaged lengths,
 * and finally a buffer with several messages end to end. header() supplies the fixed 92 bytes for
 * most cases, with numbers written low byte first, so its length argument has to equal 92 plus the
 * socket addresses that follow.
 */
#include "platform/darwin_route_msg.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro::darwinrt {
namespace {

// Hex text (blanks ignored) to bytes.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\n') digits += c;
  // Two digits make one byte, so "9000" gives 0x90 and 0x00. The bound drops an unpaired last
  // digit silently, so a table entry needs an even number of digits.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    // High nibble first, so 0x0a becomes "0a" and reads like the tables.
    out += d[v >> 4];
    out += d[v & 15];
  }
  return out;
}

// The 92-byte header of Darwin's rt_msghdr with rt_metrics, field by field.
std::string header(const std::string& len, const std::string& type, const std::string& index,
                   const std::string& flags, const std::string& addrs, const std::string& pid,
                   const std::string& seq, const std::string& inits = "00000000",
                   const std::string& hopcount = "00000000") {
  // The sizes add up as 8 bytes through the padding, 28 from flags through inits, and 56 of
  // metrics, 92 in total. The last term is eleven zero metrics of four bytes, at two digits a
  // byte.
  return len + "05" + type + index + "0000" + flags + addrs + pid + seq + "00000000" /*errno*/ + "00000000" /*use*/ +
         inits + "00000000" /*locks*/ + "00000000" /*mtu*/ + hopcount + std::string(2 * 44, '0');
}

struct EncodeCase {
  std::string name;
  RouteMessage msg;
  std::string bytes;  // hex
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by it instead of
// dumping the object.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class RouteMessageEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(RouteMessageEncoding, WritesDarwinsLayoutByteForByte) {
  const auto& c = GetParam();
  auto got = marshal(c.msg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Going through hex() and back removes the spaces that group the table's digits, and a mismatch
  // shows as readable hex.
  EXPECT_EQ(toHex(*got), toHex(hex(c.bytes)));
  // And it reads back to the same fields.
  auto back = parseMessage(got->data(), got->size());
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->isRoute);
  EXPECT_EQ(back->route.type, c.msg.type);
  EXPECT_EQ(back->route.flags, c.msg.flags);
  EXPECT_EQ(back->route.index, c.msg.index);
  EXPECT_EQ(back->route.pid, c.msg.pid);
  EXPECT_EQ(back->route.seq, c.msg.seq);
}

RouteMessage getNet10() {
  RouteMessage m;
  m.type = kRTM_GET;
  m.flags = 0x1;
  m.pid = 0x1234;
  m.seq = 1;
  // The position in addrs is the bit number in the header's address mask, and an empty variant
  // leaves its bit clear. Slots 0, 2 and 4 are filled: 0x01 + 0x04 + 0x10 = 0x15. The default
  // LinkAddr still counts as present and takes a 20-byte sockaddr_dl, so the length is 92 + 16 +
  // 16 + 20 = 144, or 0x90.
  m.addrs = {Inet4Addr{{10, 0, 0, 0}}, std::monostate{}, Inet4Addr{{255, 0, 0, 0}}, std::monostate{}, LinkAddr{}};
  return m;
}

RouteMessage addHostViaUtun() {
  RouteMessage m;
  m.type = kRTM_ADD;
  // The bits combine to 0x8805, which the table expects as 05 88 00 00.
  m.flags = 0x1 | 0x4 | 0x800 | 0x8000;
  m.index = 0;
  m.pid = 7;
  m.seq = 2;
  LinkAddr utun{17, "utun4", {}};
  // Slots 0, 1 and 4 give the mask 0x13, and 92 + 16 + 20 + 20 = 148 gives the length 0x94.
  m.addrs = {Inet4Addr{{203, 0, 113, 5}}, utun, std::monostate{}, std::monostate{}, utun};
  return m;
}

RouteMessage scopedGet() {
  RouteMessage m;
  m.type = kRTM_GET;
  m.flags = 0x1 | 0x1000000;
  m.index = 6;
  m.pid = 1;
  m.seq = 0x01020304;
  // Slots past the end of a short vector count as absent, so these three entries give the mask
  // 0x05.
  m.addrs = {Inet4Addr{{0, 0, 0, 0}}, std::monostate{}, Inet4Addr{{0, 0, 0, 0}}};
  return m;
}

// A link address whose name and address exceed the 12 bytes of sdl_data.
RouteMessage longLinkName() {
  RouteMessage m;
  m.type = kRTM_GET;
  // Index 300 is 0x012c, written 2c 01: with two different bytes, a swapped order would show.
  m.addrs = {std::monostate{}, LinkAddr{300 & 0xFFFF, "bridge100", {0xa4, 0x83, 0xe7, 0x12, 0x34, 0x56}}};
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteMessageEncoding,
    ::testing::Values(
        EncodeCase{"GetNetworkWithEmptyInterfaceSlot", getNet10(),
                   header("9000", "04", "0000", "01000000", "15000000", "34120000", "01000000") +
                       "10020000 0a000000 0000000000000000"   // destination 10.0.0.0
                       "10020000 ff000000 0000000000000000"   // netmask 255.0.0.0
                       "14120000 00000000 0000000000000000 00000000"},  // empty sockaddr_dl
        EncodeCase{"AddHostThroughInterface", addHostViaUtun(),
                   header("9400", "01", "0000", "05880000", "13000000", "07000000", "02000000") +
                       "10020000 cb007105 0000000000000000"              // destination 203.0.113.5
                       "14121100 00050000 7574756e34000000 00000000"     // gateway: link utun4, index 17
                       "14121100 00050000 7574756e34000000 00000000"},   // interface slot: the same
        EncodeCase{"ScopedLookupCarriesTheIndex", scopedGet(),
                   header("7c00", "04", "0600", "01000001", "05000000", "01000000", "04030201") +
                       "10020000 00000000 0000000000000000"
                       "10020000 00000000 0000000000000000"},
        EncodeCase{"LongLinkAddressGrowsAndPadsToFourBytes", longLinkName(),
                   header("7400", "04", "0000", "00000000", "02000000", "00000000", "00000000") +
                       // len 8+9+6=23, padded to 24
                       "17122c01 00090600 627269646765313030 a483e7123456 00"}));

TEST(RouteMessageDecoding, ReadsTheKernelsShortNetmasksAndLinkAddresses) {
  // A dump entry for 192.168.1.0/24 on link#6: the netmask in the kernel's
  // short form (7 bytes, family 0) and a gateway sockaddr_dl without name.
  Bytes msg = hex(header("8800", "04", "0600", "01010000", "07000000", "00000000", "00000000", "00000000", "03000000") +
                  "10020000 c0a80100 0000000000000000"
                  "14120600 00000000 0000000000000000 00000000"
                  "07000000 ffffff00");
  auto m = parseMessage(msg.data(), msg.size());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_TRUE(m->isRoute);
  EXPECT_EQ(m->route.index, 6);
  EXPECT_EQ(m->route.flags, 0x101);
  EXPECT_EQ(m->route.hopcount, 3u);
  // The parser fills the vector up to kRTAX_MAX although the message has three addresses, which is
  // what makes the fixed indices below valid.
  ASSERT_EQ(m->route.addrs.size(), size_t(kRTAX_MAX));
  EXPECT_EQ(std::get<Inet4Addr>(m->route.addrs[0]), (Inet4Addr{{192, 168, 1, 0}}));
  EXPECT_EQ(std::get<LinkAddr>(m->route.addrs[1]), (LinkAddr{6, "", {}}));
  // Four of the 7 bytes come before the address, leaving ff ff ff; the missing fourth byte reads
  // as zero. The 00 after them is padding to a multiple of four.
  EXPECT_EQ(std::get<Inet4Addr>(m->route.addrs[2]), (Inet4Addr{{255, 255, 255, 0}}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m->route.addrs[4]));

  // An empty netmask (length 0) takes four bytes and reads as 0.0.0.0.
  Bytes dflt = hex(header("8000", "04", "0600", "03000000", "07000000", "00000000", "00000000") +
                   "10020000 00000000 0000000000000000"
                   "10020000 c0a80101 0000000000000000"
                   "00000000");
  auto d = parseMessage(dflt.data(), dflt.size());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(std::get<Inet4Addr>(d->route.addrs[2]), (Inet4Addr{{0, 0, 0, 0}}));
  EXPECT_EQ(std::get<Inet4Addr>(d->route.addrs[1]), (Inet4Addr{{192, 168, 1, 1}}));
}

struct DecodeCase {
  std::string name;
  std::string bytes;
  bool ok;
  // Compared only when ok is true, since a refused message has no result to look at.
  bool isRoute;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class RouteMessageDecodingTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RouteMessageDecodingTable, AcceptsOrRefuses) {
  const auto& c = GetParam();
  Bytes b = hex(c.bytes);
  auto m = parseMessage(b.data(), b.size());
  ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().message());
  if (m) {
    EXPECT_EQ(m->isRoute, c.isRoute);
  }
}

// Another type or version is accepted with isRoute false, not refused. In the overrun row the
// sockaddr claims 0x10 bytes and 4 are there. In the link row the length is 12, but 8 fixed bytes
// and a 9-byte name need 17.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteMessageDecodingTable,
    ::testing::Values(
        DecodeCase{"InterfaceMessageIsAnotherKind", "2000050e" + std::string(56, '0'), true, false},
        DecodeCase{"OtherVersionIsNotDecoded", "5c000404" + std::string(176, '0'), true, false},
        DecodeCase{"RouteMessageShorterThanItsHeader", "20000504" + std::string(56, '0'), false, false},
        DecodeCase{"AddressRunsPastTheMessage",
                   header("6000", "04", "0000", "00000000", "01000000", "00000000", "00000000") + "10020000", false,
                   false},
        DecodeCase{"LinkAddressWithNameLongerThanItself",
                   header("6800", "04", "0000", "00000000", "02000000", "00000000", "00000000") +
                       "0c120100 00090000 00000000",
                   false, false},
        DecodeCase{"UnknownFamilyIsKeptRaw",
                   header("6c00", "04", "0000", "00000000", "01000000", "00000000", "00000000") +
                       "10 1e 0000 00000000 0000000000000000",
                   true, true}));

TEST(RouteMessageDecoding, WalksARunOfMessagesAndRefusesABadLength) {
  Bytes one = *marshal(getNet10());
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  auto both = parseMessages(two);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2u);

  Bytes bad = one;
  // Only the low length byte changes, so the claim grows from 144 to 255 bytes.
  bad[0] = 0xff;  // claims more than there is
  EXPECT_FALSE(parseMessages(bad).has_value());
  Bytes stray = one;
  // Leftover bytes after a good message fail the whole run instead of being dropped.
  stray.insert(stray.end(), {1, 2, 3});
  EXPECT_FALSE(parseMessages(stray).has_value());
}

}  // namespace
}  // namespace tessaro::darwinrt
