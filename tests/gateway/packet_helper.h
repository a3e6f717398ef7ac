// Small IPv4 packets for the admission tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::testpkt {

// A 40-byte IPv4/TCP packet (no options) with the given addresses, ports and
// TCP flags (ACK by default).
std::vector<uint8_t> tcp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                         uint8_t flags = 0x10, uint32_t seq = 0);
// A 28-byte IPv4/UDP packet.
std::vector<uint8_t> udp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport);

}  // namespace tessaro::testpkt
