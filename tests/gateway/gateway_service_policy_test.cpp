/*
 * Exercises the service policy in three layers: parsing a raw IPv4 packet, validating the list of
 * grants, and tracking flows between a VPN peer and a granted service. The parser is driven by a
 * table in which most cases spoil a single property of a good packet. The flow tests share a
 * fixture that owns a manual clock and one policy with a TCP and a UDP grant. Packets go in
 * through allowInbound and come back through allowReturn, and both directions act on the same flow
 * entry. Time moves solely when a test advances the clock, so lifetimes can be compared exactly.
 */
#include "gateway/gateway_service_policy.h"

#include <gtest/gtest.h>

#include "gateway/packet_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// The flag bits as they stand in byte 13 of a TCP header; tests combine them with a bitwise or.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20;

// ---------------------------------------------------------------- parser

struct ParseCase {
  const char* name;
  std::function<Packet()> packet;
  bool ok;
};

// Works on its own copy, so the caller's packet stays intact. The byte is overwritten, not
// inserted, and the offset counts from the start of the IPv4 header; it must lie inside the packet
// because nothing checks it.
Packet withByte(Packet p, size_t at, uint8_t v) {
  p[at] = v;
  return p;
}

// The valid packet that most rejected cases start from: 20 bytes of IPv4 header and 20 of TCP
// header, no payload. It needs to stay valid, or those cases would be refused for the wrong
// reason.
Packet peerSyn(uint32_t seq = 1000) { return testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 80, SYN, seq); }

class ServicePacketParse : public testing::TestWithParam<ParseCase> {};

// Checks acceptance alone; the values of the parsed fields are covered by ServicePacketFields
// below.
TEST_P(ServicePacketParse, AcceptsOnlyPlainUnicastSegments) {
  EXPECT_EQ(parseGatewayServicePacket(GetParam().packet()).has_value(), GetParam().ok);
}

// Offsets used by the cases: byte 0 holds version and header length (0x46 means 24 bytes, so
// options), bytes 6 and 7 hold the fragment bits (0x40 is don't-fragment, 0x20 more-fragments),
// byte 9 the protocol. Byte 32 is 20 + 12, the TCP data offset in its upper four bits: 0x40 gives
// 4 words or 16 bytes, under the minimum of 20, and 0x60 gives 24 bytes, past the end of a 40-byte
// packet.
INSTANTIATE_TEST_SUITE_P(
    Table, ServicePacketParse,
    testing::Values(
        ParseCase{"PlainSyn", [] { return peerSyn(); }, true},
        ParseCase{"PlainUdp", [] { return testpkt::udp("10.8.0.5", 5353, "192.168.1.20", 53); }, true},
        ParseCase{"DontFragmentAllowed", [] { return withByte(peerSyn(), 6, 0x40); }, true},
        ParseCase{"Truncated19Bytes", [] {
                    auto p = peerSyn();
                    // One byte short of the smallest IPv4 header.
                    p.resize(19);
                    return p;
                  }, false},
        ParseCase{"TcpHeaderCut", [] {
                    auto p = peerSyn();
                    p.resize(30);
                    // The total length is set to the new size so that the IPv4 length agrees and
                    // the refusal comes from the TCP header, which has 10 of its 20 bytes left.
                    p[3] = 30;
                    return p;
                  }, false},
        ParseCase{"IPv6", [] { return withByte(peerSyn(), 0, 0x60); }, false},
        ParseCase{"Options", [] { return withByte(peerSyn(), 0, 0x46); }, false},
        ParseCase{"TrailingByte", [] {
                    auto p = peerSyn();
                    // The total length field still says 40 while the buffer now holds 41 bytes.
                    p.push_back(0);
                    return p;
                  }, false},
        ParseCase{"MoreFragments", [] { return withByte(peerSyn(), 6, 0x20); }, false},
        ParseCase{"FragmentOffset", [] { return withByte(peerSyn(), 7, 0x01); }, false},
        ParseCase{"ZeroSourcePort", [] { return testpkt::tcp("10.8.0.5", 0, "192.168.1.20", 80, SYN); }, false},
        ParseCase{"ZeroDestinationPort", [] { return testpkt::udp("10.8.0.5", 53, "192.168.1.20", 0); }, false},
        ParseCase{"SynFin", [] { return testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 80, SYN | FIN); }, false},
        ParseCase{"SynRst", [] { return testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 80, SYN | RST); }, false},
        ParseCase{"DataOffsetBelow20", [] { return withByte(peerSyn(), 32, 0x40); }, false},
        ParseCase{"DataOffsetPastEnd", [] { return withByte(peerSyn(), 32, 0x60); }, false},
        ParseCase{"UdpLengthDisagrees", [] {
                    // Byte 25 is 20 + 5, the low byte of the UDP length, which no longer fits the
                    // unchanged IPv4 total length.
                    return withByte(testpkt::udp("10.8.0.5", 5353, "192.168.1.20", 53), 25, 9);
                  }, false},
        ParseCase{"Icmp", [] { return withByte(peerSyn(), 9, 1); }, false},
        ParseCase{"LoopbackDestination", [] { return testpkt::tcp("10.8.0.5", 1, "127.0.0.1", 80, SYN); }, false},
        ParseCase{"MulticastDestination", [] { return testpkt::udp("10.8.0.5", 1, "224.0.0.251", 5353); }, false},
        ParseCase{"ZeroSource", [] { return testpkt::tcp("0.0.0.0", 1, "192.168.1.20", 80, SYN); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServicePacketFields, CarryFlagsSequenceAndPayloadLength) {
  // The four bytes of the sequence number all differ, so a wrong byte order would show.
  auto p = testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 80, PSH | ACK, 0xA1B2C3D4);
  p.insert(p.end(), 5, 'x');
  // The IPv4 total length must follow the added payload: 40 + 5 = 45. Writing the low byte is
  // enough while the packet is under 256 bytes.
  p[3] = static_cast<uint8_t>(p.size());
  auto parsed = parseGatewayServicePacket(p);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tcpFlags, PSH | ACK);
  EXPECT_EQ(parsed->tcpSequence, 0xA1B2C3D4u);
  EXPECT_EQ(parsed->tcpPayloadLen, 5u);
  EXPECT_EQ(parsed->sourcePort, 40000);
  EXPECT_EQ(parsed->destinationPort, 80);
}

// ---------------------------------------------------------------- grants

TEST(ServiceGrants, RefusedWithTheirNumber) {
  // One grant over the limit.
  std::vector<GatewayServiceGrant> many(65, GatewayServiceGrant{"192.168.1.20", "tcp", 1});
  // Distinct ports 1 to 65 rule out the duplicate check as the cause of the refusal.
  for (int i = 0; i < 65; ++i) many[static_cast<size_t>(i)].port = i + 1;
  EXPECT_EQ(newGatewayServicePolicy(many).error().message(), "gateway accepts at most 64 service grants");
  // Grants are numbered from 1 in messages, so in the duplicate case the second entry is reported
  // as grant 2.
  struct Case {
    std::vector<GatewayServiceGrant> grants;
    const char* message;
  } cases[] = {
      {{{"192.168.1.20", "tcp", 80}, {"192.168.1.20", "tcp", 80}}, "gateway service grant 2 duplicates an earlier grant"},
      {{{"192.168.1.20", "TCP", 80}}, "gateway service grant 1 requires tcp or udp"},
      {{{"192.168.1.20", "tcp", 0}}, "gateway service grant 1 requires a port from 1 to 65535"},
      {{{"127.0.0.1", "tcp", 80}}, "gateway service grant 1 requires one unicast IPv4 address"},
      {{{"0.1.2.3", "tcp", 80}}, "gateway service grant 1 requires one unicast IPv4 address"},
      {{{"169.254.1.1", "tcp", 80}}, "gateway service grant 1 requires one unicast IPv4 address"},
      {{{"240.0.0.1", "tcp", 80}}, "gateway service grant 1 requires one unicast IPv4 address"},
      {{{"fd00::1", "tcp", 80}}, "gateway service grant 1 requires one unicast IPv4 address"},
  };
  for (const auto& c : cases) {
    auto p = newGatewayServicePolicy(c.grants);
    // Stops here if the list was accepted, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.message);
  }
  // The same address and port under the other protocol is another grant.
  EXPECT_TRUE(newGatewayServicePolicy({{"192.168.1.20", "tcp", 53}, {"192.168.1.20", "udp", 53}}));
}

// ---------------------------------------------------------------- flows

class ServiceFlows : public testing::Test {
 protected:
  // Shared with the policy, and declared before it because the policy's initializer uses it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<gatewayServicePolicy> policy = *newGatewayServicePolicyOn(
      {{"192.168.1.20", "tcp", 80}, {"192.168.1.20", "udp", 53}}, clock);
  // A flow is keyed from the peer's side: peer address and port, then service address, port and
  // protocol number, 6 for TCP. Return packets have to be swapped round to find it.
  const gatewayServicePolicy::FlowKey tcpKey{IPv4Addr::parse("10.8.0.5")->value, 40000,
                                             {IPv4Addr::parse("192.168.1.20")->value, 80, 6}};

  // Repeating the default sequence number makes a second SYN look like a retransmission; passing
  // another one makes it a new connection.
  bool in(uint8_t flags, uint32_t seq = 1000) {
    return policy->allowInbound(testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 80, flags, seq));
  }
  // Addresses and ports are exchanged, as in the service's answer.
  bool back(uint8_t flags) {
    return policy->allowReturn(testpkt::tcp("192.168.1.20", 80, "10.8.0.5", 40000, flags, 5000));
  }
  // Needs an existing flow; call it after a packet was admitted.
  Duration left() { return policy->flow(tcpKey)->expires - clock->monotonicNow(); }
};

TEST_F(ServiceFlows, OnlyABareSynFromThePeerOpensATcpFlow) {
  EXPECT_FALSE(back(SYN | ACK));  // the service speaks first
  EXPECT_FALSE(in(ACK));
  EXPECT_FALSE(in(SYN | ACK));
  EXPECT_FALSE(policy->allowInbound(testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 81, SYN)));  // not granted
  // A refused packet must leave no entry behind.
  EXPECT_EQ(policy->flowCount(), 0u);
  EXPECT_TRUE(in(SYN | PSH | URG));  // PSH and URG do not count
  EXPECT_EQ(policy->flowCount(), 1u);
}

TEST_F(ServiceFlows, HandshakeEstablishesAndBothFinsShortenTheLifetime) {
  ASSERT_TRUE(in(SYN));
  // The clock has not moved, so this is the whole lifetime set by the last packet: 30 s while the
  // handshake is open.
  EXPECT_EQ(left(), 30s);
  EXPECT_FALSE(in(ACK));     // nothing but a SYN before the service answered
  EXPECT_FALSE(back(SYN));   // the service must acknowledge
  EXPECT_FALSE(back(ACK));   // not a handshake answer
  ASSERT_TRUE(back(SYN | ACK));
  ASSERT_TRUE(in(ACK));
  EXPECT_TRUE(policy->flow(tcpKey)->tcpEstablished);
  EXPECT_EQ(left(), 900s);
  EXPECT_TRUE(back(PSH | ACK));
  EXPECT_TRUE(in(FIN | ACK));
  EXPECT_EQ(left(), 900s);  // half closed: still a live conversation
  EXPECT_TRUE(back(FIN | ACK));
  // With a FIN seen from each side the flow drops from 900 s back to 30 s, long enough for the
  // closing ACK below.
  EXPECT_EQ(left(), 30s);
  EXPECT_TRUE(in(ACK));
}

TEST_F(ServiceFlows, ResetsEndFlowsAndANewSynStartsOver) {
  ASSERT_TRUE(in(SYN));
  EXPECT_TRUE(back(RST | ACK));  // refused by the service
  EXPECT_EQ(policy->flowCount(), 0u);
  EXPECT_FALSE(back(ACK));

  ASSERT_TRUE(in(SYN));
  ASSERT_TRUE(back(SYN | ACK));
  ASSERT_TRUE(in(SYN));  // a retransmitted SYN keeps the state
  EXPECT_TRUE(policy->flow(tcpKey)->tcpEstablished);
  // Sequence 2000 instead of 1000 tells the policy that the old connection is over, so the service
  // has to answer the handshake again before its other packets pass.
  ASSERT_TRUE(in(SYN, 2000));  // a new connection on the same ports
  EXPECT_FALSE(policy->flow(tcpKey)->tcpEstablished);
  EXPECT_FALSE(back(ACK));
  ASSERT_TRUE(back(SYN | ACK));
  EXPECT_TRUE(in(RST));  // any reset on an established flow
  EXPECT_EQ(policy->flowCount(), 0u);
  EXPECT_FALSE(back(ACK));
}

TEST_F(ServiceFlows, IdleFlowsExpireOnTheInjectedClock) {
  ASSERT_TRUE(in(SYN));
  ASSERT_TRUE(back(SYN | ACK));
  clock->advance(899s);
  EXPECT_TRUE(in(ACK));  // refreshed
  // By now 1798 s have passed since the handshake; the return packet passes because the inbound
  // ACK at 899 s restarted the 900 s.
  clock->advance(899s);
  EXPECT_TRUE(back(ACK));
  // Exactly the lifetime, not a second more: a flow is already dead at its expiry instant.
  clock->advance(900s);
  EXPECT_FALSE(back(ACK));
  EXPECT_EQ(policy->flowCount(), 0u);  // removed on lookup

  auto peer = testpkt::udp("10.8.0.5", 5353, "192.168.1.20", 53);
  auto answer = testpkt::udp("192.168.1.20", 53, "10.8.0.5", 5353);
  EXPECT_FALSE(policy->allowReturn(answer));
  ASSERT_TRUE(policy->allowInbound(peer));
  clock->advance(29s);
  EXPECT_TRUE(policy->allowReturn(answer));  // extends the flow
  // The second answer arrives 58 s after the query, beyond the first 30 s, so it passes only if
  // the first answer extended the flow.
  clock->advance(29s);
  EXPECT_TRUE(policy->allowReturn(answer));
  clock->advance(30s);
  EXPECT_FALSE(policy->allowReturn(answer));
}

TEST_F(ServiceFlows, DiscardForgetsTheInboundFlow) {
  auto syn = testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 80, SYN, 1000);
  ASSERT_TRUE(policy->allowInbound(syn));
  policy->discardInbound(syn);
  // The SYN was admitted and then taken back, so the service's answer finds no flow.
  EXPECT_FALSE(back(SYN | ACK));
  policy->discardInbound(Packet(10, 0));  // unparsable: nothing happens
}

// A flood of opening packets from ever new ports cannot grow the table past
// its bound; live flows keep working; expired ones make room at most once a
// second.
TEST_F(ServiceFlows, TableBoundHoldsUnderAFlood) {
  ASSERT_TRUE(in(SYN));
  ASSERT_TRUE(back(SYN | ACK));  // one established flow: 900 s
  // The TCP flow above already takes one place in the table.
  size_t admitted = 1;
  for (uint32_t i = 0; i < 3 * kGatewayServiceMaxFlows; ++i) {
    auto src = IPv4Addr::fromOctets(10, 8, static_cast<uint8_t>(1 + i / 60000), 9).toString();
    if (policy->allowInbound(testpkt::udp(src, static_cast<uint16_t>(1 + i % 60000), "192.168.1.20", 53))) ++admitted;
  }
  EXPECT_EQ(admitted, kGatewayServiceMaxFlows);
  EXPECT_EQ(policy->flowCount(), kGatewayServiceMaxFlows);
  EXPECT_TRUE(back(ACK));  // the flow opened before the flood still works

  // 31 s later the UDP flows have expired: one sweep frees them.
  clock->advance(31s);
  EXPECT_TRUE(policy->allowInbound(testpkt::udp("10.8.9.9", 7, "192.168.1.20", 53)));
  // What remains is the TCP flow, with most of its 900 s left, and the UDP flow just admitted.
  EXPECT_EQ(policy->flowCount(), 2u);
  EXPECT_TRUE(back(ACK));

  // Full again with live flows: a new one is refused.
  for (uint32_t i = 0; policy->flowCount() < kGatewayServiceMaxFlows; ++i) {
    // A new source port on each pass adds one flow, until the count reaches the bound.
    ASSERT_TRUE(policy->allowInbound(testpkt::udp("10.8.7.7", static_cast<uint16_t>(1 + i), "192.168.1.20", 53)));
  }
  // The clock has not moved since the sweep, so nothing has expired and no place can be freed.
  EXPECT_FALSE(policy->allowInbound(testpkt::udp("10.8.9.8", 7, "192.168.1.20", 53)));
}

}  // namespace
}  // namespace tessaro
