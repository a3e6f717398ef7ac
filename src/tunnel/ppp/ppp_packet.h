// PPP wire format as spoken inside SSTP data packets: constants, the control
// packet record, and one reader/writer pair for frames and option lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace tessaro {

inline constexpr uint16_t PPP_PROTOCOL_LCP = 0xC021;
inline constexpr uint16_t PPP_PROTOCOL_PAP = 0xC023;
inline constexpr uint16_t PPP_PROTOCOL_CHAP = 0xC223;
inline constexpr uint16_t PPP_PROTOCOL_EAP = 0xC227;
inline constexpr uint16_t PPP_PROTOCOL_IPCP = 0x8021;
inline constexpr uint16_t PPP_PROTOCOL_IP = 0x0021;
inline constexpr uint16_t PPP_PROTOCOL_IPV6CP = 0x8057;
inline constexpr uint16_t PPP_PROTOCOL_IPV6 = 0x0057;

inline constexpr uint8_t PPP_CODE_CONFIGURE_REQUEST = 1;
inline constexpr uint8_t PPP_CODE_CONFIGURE_ACK = 2;
inline constexpr uint8_t PPP_CODE_CONFIGURE_NAK = 3;
inline constexpr uint8_t PPP_CODE_CONFIGURE_REJECT = 4;
inline constexpr uint8_t PPP_CODE_TERMINATE_REQUEST = 5;
inline constexpr uint8_t PPP_CODE_TERMINATE_ACK = 6;
inline constexpr uint8_t PPP_CODE_CODE_REJECT = 7;
inline constexpr uint8_t PPP_CODE_PROTOCOL_REJECT = 8;
inline constexpr uint8_t PPP_CODE_ECHO_REQUEST = 9;
inline constexpr uint8_t PPP_CODE_ECHO_REPLY = 10;
inline constexpr uint8_t PPP_CODE_DISCARD_REQUEST = 11;

inline constexpr uint8_t LCP_OPTION_MRU = 1;
inline constexpr uint8_t LCP_OPTION_ASYNC_CONTROL_MAP = 2;
inline constexpr uint8_t LCP_OPTION_AUTH_PROTOCOL = 3;
inline constexpr uint8_t LCP_OPTION_QUALITY_PROTOCOL = 4;
inline constexpr uint8_t LCP_OPTION_MAGIC_NUMBER = 5;
inline constexpr uint8_t LCP_OPTION_PROTOCOL_COMPRESS = 7;
inline constexpr uint8_t LCP_OPTION_ADDR_CONTROL_COMPRESS = 8;

inline constexpr uint8_t CHAP_CODE_CHALLENGE = 1;
inline constexpr uint8_t CHAP_CODE_RESPONSE = 2;
inline constexpr uint8_t CHAP_CODE_SUCCESS = 3;
inline constexpr uint8_t CHAP_CODE_FAILURE = 4;
inline constexpr uint8_t CHAP_MD5 = 5;
inline constexpr uint8_t CHAP_MSV2 = 0x81;

inline constexpr uint8_t IPCP_OPTION_IP_ADDRESSES = 1;
inline constexpr uint8_t IPCP_OPTION_IP_COMPRESSION = 2;
inline constexpr uint8_t IPCP_OPTION_IP_ADDRESS = 3;
inline constexpr uint8_t IPCP_OPTION_PRIMARY_DNS = 0x81;
inline constexpr uint8_t IPCP_OPTION_SECONDARY_DNS = 0x83;

// The largest PPP frame one SSTP data packet can carry: the 12-bit SSTP
// length (4,095) minus the 4-byte data header.
inline constexpr size_t kMaxPPPFrameInSSTP = 4091;

using PPPPhase = int64_t;
inline constexpr PPPPhase PPPPhaseDead = 0;
inline constexpr PPPPhase PPPPhaseEstablish = 1;
inline constexpr PPPPhase PPPPhaseAuthenticate = 2;
inline constexpr PPPPhase PPPPhaseNetwork = 3;
inline constexpr PPPPhase PPPPhaseTerminate = 4;
inline constexpr PPPPhase PPPPhaseDataTransfer = 5;

using PPPState = int64_t;
inline constexpr PPPState PPPStateInitial = 0;
inline constexpr PPPState PPPStateStarting = 1;
inline constexpr PPPState PPPStateClosed = 2;
inline constexpr PPPState PPPStateStopped = 3;
inline constexpr PPPState PPPStateClosing = 4;
inline constexpr PPPState PPPStateStopping = 5;
inline constexpr PPPState PPPStateRequestSent = 6;
inline constexpr PPPState PPPStateAckReceived = 7;
inline constexpr PPPState PPPStateAckSent = 8;
inline constexpr PPPState PPPStateOpened = 9;

// One control packet (LCP, CHAP, IPCP). `Length` is the header's length
// field as received, and is written unchanged when sent.
struct PPPPacket {
  uint16_t Protocol = 0;
  uint8_t Code = 0;
  uint8_t ID = 0;
  uint16_t Length = 0;
  std::vector<uint8_t> Data;

  // A packet whose Length matches its data.
  static PPPPacket make(uint16_t protocol, uint8_t code, uint8_t id, std::vector<uint8_t> data);
  bool lengthMatches() const { return Length == Data.size() + 4; }
};

// FF 03, protocol, code, id, length, data: no flags, FCS or escaping, and
// never compressed whatever the peer negotiated.
std::vector<uint8_t> buildPPPFrame(const PPPPacket& packet);
// FF 03, protocol, payload.
std::vector<uint8_t> buildPPPFrame(uint16_t protocol, std::span<const uint8_t> payload);

// A received frame taken apart. FF 03 may be missing (address and control
// compressed); a protocol whose first byte is odd is a one-byte
// (protocol-field-compressed) number, as RFC 1661 section 2 defines.
struct PPPFrameView {
  uint16_t protocol = 0;
  bool hadAddressControl = false;
  std::span<const uint8_t> payload;
};
// nullopt when the frame is shorter than its protocol field.
std::optional<PPPFrameView> splitPPPFrame(std::span<const uint8_t> frame);

// The control packet in a payload: code, id, length, data up to Length.
// Errors: "PPP packet too short: %d bytes", "length field error: %d > %d".
Result<PPPPacket> parsePPPPacket(uint16_t protocol, std::span<const uint8_t> payload);

// Whether `frame` is an LCP Echo-Reply with identifier `id`.
bool isLCPEchoReply(std::span<const uint8_t> frame, uint8_t id);

// A configuration option (type, length, value) as it stood on the wire.
struct PPPOption {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;  // the whole option, header included
  std::span<const uint8_t> value() const { return std::span<const uint8_t>(bytes).subspan(2); }
};

// Walks options; nullopt on a truncated header, a length below 2 or a
// length beyond the remaining bytes.
std::optional<std::vector<PPPOption>> splitPPPOptions(std::span<const uint8_t> options);
std::vector<uint8_t> joinPPPOptions(const std::vector<PPPOption>& options);

uint16_t readBE16(std::span<const uint8_t> b, size_t at);
uint32_t readBE32(std::span<const uint8_t> b, size_t at);
void appendBE16(std::vector<uint8_t>& out, uint16_t v);
void appendBE32(std::vector<uint8_t>& out, uint32_t v);

}  // namespace tessaro
