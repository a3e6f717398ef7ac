/*
 * Builds minimal IPv4 packets byte by byte for TCP and UDP. The shared header comes first, then
 * ports and protocol fields are filled in at fixed offsets; bytes not set, checksums included,
 * stay zero.
 */
#include "gateway/packet_helper.h"

#include "runtime/ipv4.h"

namespace tessaro::testpkt {

namespace {

std::vector<uint8_t> ipv4(uint8_t proto, const std::string& src, const std::string& dst, size_t payload) {
  std::vector<uint8_t> p(20 + payload, 0);
  // Version 4 with a header of five 32-bit words, which is 20 bytes.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  uint32_t s = IPv4Addr::parse(src).value_or(IPv4Addr{}).value;
  uint32_t d = IPv4Addr::parse(dst).value_or(IPv4Addr{}).value;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(d >> (24 - 8 * i));
  }
  return p;
}

void ports(std::vector<uint8_t>& p, uint16_t sport, uint16_t dport) {
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
}

}  // namespace

std::vector<uint8_t> tcp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                         uint8_t flags, uint32_t seq) {
  auto p = ipv4(6, src, dst, 20);
  ports(p, sport, dport);
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  // The upper four bits hold the TCP header length, 5 words or 20 bytes.
  p[32] = 0x50;
  p[33] = flags;
  return p;
}

std::vector<uint8_t> udp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport) {
  auto p = ipv4(17, src, dst, 8);
  ports(p, sport, dport);
  p[25] = 8;
  return p;
}

}  // namespace tessaro::testpkt
