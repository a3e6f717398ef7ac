// Dispatch of received PPP frames: IPv4 datagrams go to the session's utun
// path, LCP/CHAP/IPCP packets to the PPP engine's queue, IPv6 and unknown
// protocols are answered with an LCP Protocol-Reject, IPV6CP requests with a
// Configure-Reject.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/i18n.h"
#include "runtime/error.h"
#include "runtime/format.h"
#include "tunnel/ppp/ppp_manager.h"

namespace tessaro {

// The session side of the dispatch, bound to one connection generation.
class PPPFrameSink {
 public:
  virtual ~PPPFrameSink() = default;
  virtual bool frameLogEnabled(int level) const = 0;
  // `texts`: the line in each language of the window, when the catalogue
  // wrote it.
  virtual void frameLog(int level, std::string_view category, const std::string& text,
                        const BilingualText& texts = {}) = 0;
  virtual const Translator& frameTranslator() const = 0;
  // The session's current PPP engine; null while none exists.
  virtual PPPManager* currentPPP() = 0;
  // Delivers one IPv4 datagram (the session's utun path).
  virtual Error deliverIPv4(std::span<const uint8_t> datagram, PPPManager* ppp) = 0;
  // Sends one complete PPP frame on this generation's connection.
  virtual Error sendFrame(std::span<const uint8_t> frame) = 0;
  // The session's "connection is closing" sentinel.
  virtual Error closingError() const = 0;
  // Lines the peer can cause once per frame go through these two: whether
  // a line of `kind` (its catalogue key) is written now, then the line. The
  // session limits each kind; by default every line is written.
  virtual bool repeatedLineAdmitted(std::string_view kind) {
    (void)kind;
    return true;
  }
  virtual void repeatedLine(std::string_view kind, int level, std::string_view category, const std::string& text,
                            const BilingualText& texts = {}) {
    (void)kind;
    frameLog(level, category, text, texts);
  }
};

// One received frame. Only a failed delivery or a failed reject produces
// an error; everything malformed is logged and dropped.
Error dispatchPPPFrame(std::span<const uint8_t> frame, PPPFrameSink& sink);

// LCP Protocol-Reject of `protocol`, carrying as much of the rejected
// information field as fits in one SSTP data packet. errConnectionClosing
// when there is no PPP engine to number it.
Error sendProtocolReject(PPPFrameSink& sink, PPPManager* ppp, uint16_t protocol, std::span<const uint8_t> data);

// FF 03, protocol, payload, sent through the sink.
Error sendPPPPacketWithSink(PPPFrameSink& sink, uint16_t protocol, std::span<const uint8_t> payload);

// The longest information field a Protocol-Reject can carry in one SSTP
// data packet: the frame's FF 03 C0 21, the LCP header and the rejected
// protocol number take 10 bytes.
inline constexpr size_t kMaxProtocolRejectData = kMaxPPPFrameInSSTP - 10;

}  // namespace tessaro
