/*
 * Turns PPP frames, control packets and option lists into bytes and back. On receipt,
 * splitPPPFrame strips the framing, parsePPPPacket reads the control header and splitPPPOptions
 * cuts option data apart; the builders and joinPPPOptions go the other way. A frame view borrows
 * the caller's buffer, while parsed packets and options own copies. Multi-byte numbers are
 * big-endian.
 */
#include "tunnel/ppp/ppp_packet.h"

#include "runtime/format.h"

namespace tessaro {

PPPPacket PPPPacket::make(uint16_t protocol, uint8_t code, uint8_t id, std::vector<uint8_t> data) {
  PPPPacket p;
  p.Protocol = protocol;
  p.Code = code;
  p.ID = id;
  // Length counts the 4 header bytes too, so 6 data bytes give 10. It must be set before the move
  // empties `data`.
  p.Length = static_cast<uint16_t>(data.size() + 4);
  p.Data = std::move(data);
  return p;
}

// Does no bounds check: the caller must know that at + 1 lies inside `b`.
uint16_t readBE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t readBE32(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

void appendBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void appendBE32(std::vector<uint8_t>& out, uint32_t v) {
  appendBE16(out, static_cast<uint16_t>(v >> 16));
  appendBE16(out, static_cast<uint16_t>(v));
}

std::vector<uint8_t> buildPPPFrame(const PPPPacket& packet) {
  std::vector<uint8_t> out;
  out.reserve(8 + packet.Data.size());
  out.push_back(0xFF);
  out.push_back(0x03);
  appendBE16(out, packet.Protocol);
  out.push_back(packet.Code);
  out.push_back(packet.ID);
  appendBE16(out, packet.Length);
  out.insert(out.end(), packet.Data.begin(), packet.Data.end());
  return out;
}

std::vector<uint8_t> buildPPPFrame(uint16_t protocol, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(4 + payload.size());
  out.push_back(0xFF);
  out.push_back(0x03);
  appendBE16(out, protocol);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<PPPFrameView> splitPPPFrame(std::span<const uint8_t> frame) {
  PPPFrameView v;
  size_t at = 0;
  // Four bytes or more here leave at least two after the skip, so the subtractions below cannot
  // wrap.
  if (frame.size() >= 4 && frame[0] == 0xFF && frame[1] == 0x03) {
    v.hadAddressControl = true;
    at = 2;
  }
  if (frame.size() - at < 1) return std::nullopt;
  if (frame[at] & 0x01) {
    // A protocol number's high byte is always even, so an odd first byte can
    // only be a compressed one-byte number.
    v.protocol = frame[at];
    at += 1;
  } else {
    if (frame.size() - at < 2) return std::nullopt;
    v.protocol = readBE16(frame, at);
    at += 2;
  }
  // Points into `frame`, which must outlive the view. 00 21 45 and 21 45 both give protocol 0x21
  // and payload 45.
  v.payload = frame.subspan(at);
  return v;
}

bool isLCPEchoReply(std::span<const uint8_t> frame, uint8_t id) {
  auto view = splitPPPFrame(frame);
  if (!view || view->protocol != PPP_PROTOCOL_LCP) return false;
  auto packet = parsePPPPacket(view->protocol, view->payload);
  return packet && packet->Code == PPP_CODE_ECHO_REPLY && packet->ID == id;
}

Result<PPPPacket> parsePPPPacket(uint16_t protocol, std::span<const uint8_t> payload) {
  if (payload.size() < 4) return Fail(Errorf("PPP packet too short: %d bytes", payload.size()));
  PPPPacket p;
  p.Protocol = protocol;
  p.Code = payload[0];
  p.ID = payload[1];
  p.Length = readBE16(payload, 2);
  if (p.Length > payload.size())
    return Fail(Errorf("length field error: %d > %d", p.Length, static_cast<uint16_t>(payload.size())));
  // Bytes past Length are dropped: Length 6 in a 10-byte payload gives 2 data bytes. A Length
  // below 4 leaves Data empty, and lengthMatches() is then false.
  if (p.Length > 4) p.Data.assign(payload.begin() + 4, payload.begin() + p.Length);
  return p;
}

std::optional<std::vector<PPPOption>> splitPPPOptions(std::span<const uint8_t> options) {
  std::vector<PPPOption> out;
  size_t at = 0;
  while (at < options.size()) {
    size_t left = options.size() - at;
    if (left < 2) return std::nullopt;
    size_t len = options[at + 1];
    // The length includes its own 2-byte header. Refusing less than 2 keeps the loop moving and
    // value() valid; 03 04 C0 23 is one option with value C0 23.
    if (len < 2 || len > left) return std::nullopt;
    PPPOption o;
    o.type = options[at];
    o.bytes.assign(options.begin() + at, options.begin() + at + len);
    out.push_back(std::move(o));
    at += len;
  }
  return out;
}

std::vector<uint8_t> joinPPPOptions(const std::vector<PPPOption>& options) {
  std::vector<uint8_t> out;
  for (const auto& o : options) out.insert(out.end(), o.bytes.begin(), o.bytes.end());
  return out;
}

}  // namespace tessaro
