// The SSTP packet layout: an 8-byte header for control messages, a 4-byte
// header for data packets, all fields big-endian. This is the only place that
// knows the byte layout; writers and the frame reader go through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessaro {

inline constexpr uint8_t kSstpVersion = 0x10;
inline constexpr uint8_t kSstpKindData = 0x00;
inline constexpr uint8_t kSstpKindControl = 0x01;
inline constexpr size_t kSstpControlHeaderLen = 8;
inline constexpr size_t kSstpDataHeaderLen = 4;
// The length field counts the header too. Only its low 12 bits are the
// length (the top four are reserved and sent as zero), so no packet the
// client writes is longer than 4,095 bytes: a longer one would be
// misframed by the server.
inline constexpr size_t kSstpMaxPacket = 0x0FFF;
inline constexpr size_t kSstpMaxDataFrame = kSstpMaxPacket - kSstpDataHeaderLen;
inline constexpr size_t kSstpMaxControlBody = kSstpMaxPacket - kSstpControlHeaderLen;

enum SstpMessageType : uint16_t {
  SSTP_MSG_DATA = 0,  // how the reader reports a data packet
  SSTP_MSG_CALL_CONNECT_REQUEST = 1,
  SSTP_MSG_CALL_CONNECT_ACK = 2,
  SSTP_MSG_CALL_CONNECT_NAK = 3,
  SSTP_MSG_CALL_CONNECTED = 4,
  SSTP_MSG_CALL_ABORT = 5,
  SSTP_MSG_CALL_DISCONNECT = 6,
  SSTP_MSG_CALL_DISCONNECT_ACK = 7,
  SSTP_MSG_ECHO_REQUEST = 8,
  SSTP_MSG_ECHO_RESPONSE = 9,
};

// Encapsulated-Protocol-Id attribute and its PPP value.
inline constexpr uint8_t kSstpAttribEncapsulatedProtocolId = 1;
inline constexpr uint16_t kSstpEncapsulatedProtocolPPP = 1;

// 10 01, length = body + 8, type, attribute count 0. The body must fit
// kSstpMaxControlBody (the writers check it).
std::array<uint8_t, kSstpControlHeaderLen> sstpControlHeader(uint16_t msgType, size_t bodyLen);

// Header and body in one buffer (for tests and one-off messages).
std::vector<uint8_t> sstpControlMessage(uint16_t msgType, std::span<const uint8_t> body = {});

// The Echo Request body: whole Unix seconds, big-endian signed 64 bits.
std::array<uint8_t, 8> sstpEchoTimestamp(int64_t unixSeconds);

// Call Connect Request carrying the Encapsulated-Protocol-Id attribute (PPP),
// which standard SSTP servers require; sent only after a bare request was
// refused with a Call Connect Nak.
std::vector<uint8_t> sstpCallConnectRequestWithProtocol();

// Writes 10 00 and the length (frame + 4) into out[0..3].
void putSstpDataHeader(uint8_t* out, size_t frameLen);

// The fields of a common 4-byte header.
struct SstpCommonHeader {
  uint8_t version = 0;
  uint8_t kind = 0;
  uint16_t length = 0;
};
SstpCommonHeader parseSstpCommonHeader(std::span<const uint8_t, 4> bytes);

inline uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void writeBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace tessaro
