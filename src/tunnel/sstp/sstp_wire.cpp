/*
 * Encodes and decodes SSTP headers in caller-owned or returned buffers, with no state and no I/O.
 * Control messages are built on sstpControlHeader, whose length field includes the header itself.
 */
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {

std::array<uint8_t, kSstpControlHeaderLen> sstpControlHeader(uint16_t msgType, size_t bodyLen) {
  std::array<uint8_t, kSstpControlHeaderLen> h{};
  h[0] = kSstpVersion;
  h[1] = kSstpKindControl;
  // A 6-byte body gives length 14. The cast would cut a larger sum silently, hence the limit on
  // the body.
  writeBE16(&h[2], static_cast<uint16_t>(bodyLen + kSstpControlHeaderLen));
  writeBE16(&h[4], msgType);
  return h;
}

std::vector<uint8_t> sstpControlMessage(uint16_t msgType, std::span<const uint8_t> body) {
  auto h = sstpControlHeader(msgType, body.size());
  std::vector<uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::array<uint8_t, 8> sstpEchoTimestamp(int64_t unixSeconds) {
  std::array<uint8_t, 8> b{};
  auto v = static_cast<uint64_t>(unixSeconds);
  // Fills from the last byte back, taking the lowest eight bits each time, which gives big-endian
  // order on any host.
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}

std::vector<uint8_t> sstpCallConnectRequestWithProtocol() {
  // Attribute: reserved, id, 12-bit length (6), protocol id.
  const uint8_t attribute[6] = {0x00, kSstpAttribEncapsulatedProtocolId, 0x00, 0x06, 0x00,
                                static_cast<uint8_t>(kSstpEncapsulatedProtocolPPP)};
  auto msg = sstpControlMessage(SSTP_MSG_CALL_CONNECT_REQUEST, attribute);
  // sstpControlHeader leaves the count in bytes 6 and 7 at zero, so it is set afterwards.
  writeBE16(&msg[6], 1);  // one attribute
  return msg;
}

void putSstpDataHeader(uint8_t* out, size_t frameLen) {
  out[0] = kSstpVersion;
  out[1] = kSstpKindData;
  writeBE16(&out[2], static_cast<uint16_t>(frameLen + kSstpDataHeaderLen));
}

SstpCommonHeader parseSstpCommonHeader(std::span<const uint8_t, 4> bytes) {
  return {bytes[0], bytes[1], readBE16(&bytes[2])};
}

}  // namespace tessaro
