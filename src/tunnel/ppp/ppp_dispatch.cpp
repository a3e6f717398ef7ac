#include "tunnel/ppp/ppp_dispatch.h"

#include <algorithm>

#include "base/log.h"

namespace tessaro {

namespace {

// Formats and translates only when the level is written: the dispatch runs
// once per received frame.
template <typename... A>
void logKey(PPPFrameSink& sink, int level, std::string_view category, std::string_view key, const A&... a) {
  if (!sink.frameLogEnabled(level)) return;
  sink.frameLog(level, category, sink.frameTranslator().Translate(key, a...), bilingualText(key, a...));
}

// A line the peer can cause once per frame: limited per kind by the sink.
template <typename... A>
void logRepeated(PPPFrameSink& sink, int level, std::string_view category, std::string_view key, const A&... a) {
  if (!sink.frameLogEnabled(level) || !sink.repeatedLineAdmitted(key)) return;
  sink.repeatedLine(key, level, category, sink.frameTranslator().Translate(key, a...), bilingualText(key, a...));
}

}  // namespace

Error sendPPPPacketWithSink(PPPFrameSink& sink, uint16_t protocol, std::span<const uint8_t> payload) {
  auto frame = buildPPPFrame(protocol, payload);
  logKey(sink, LevelDebug, "PPP", "ppp.sending_frame_protocol", protocol);
  return sink.sendFrame(frame);
}

Error sendProtocolReject(PPPFrameSink& sink, PPPManager* ppp, uint16_t protocol, std::span<const uint8_t> data) {
  if (ppp == nullptr) return sink.closingError();
  // A frame near the SSTP maximum would otherwise yield a reject too long
  // to send; RFC 1661 lets the rejected field be truncated.
  data = data.first(std::min(data.size(), kMaxProtocolRejectData));
  std::vector<uint8_t> msg;
  msg.reserve(data.size() + 6);
  msg.push_back(PPP_CODE_PROTOCOL_REJECT);
  msg.push_back(ppp->nextMessageID());
  appendBE16(msg, static_cast<uint16_t>(data.size() + 6));
  appendBE16(msg, protocol);
  msg.insert(msg.end(), data.begin(), data.end());
  logKey(sink, LevelDebug, "PPP", "ppp.sending_protocol_reject_protocol", protocol);
  return sendPPPPacketWithSink(sink, PPP_PROTOCOL_LCP, msg);
}

Error dispatchPPPFrame(std::span<const uint8_t> frame, PPPFrameSink& sink) {
  auto view = splitPPPFrame(frame);
  if (frame.size() < 2 || !view) {
    logRepeated(sink, LevelWarn, "PPP", "ppp.frame_too_short", frame.size());
    return {};
  }
  const uint16_t protocol = view->protocol;
  const auto payload = view->payload;
  logKey(sink, LevelDebug, "PPP",
         view->hadAddressControl ? "ppp.received_frame_protocol" : "ppp.received_compressed_frame_protocol",
         protocol);
  // Authentication frames stay out of the dump: they carry the challenge
  // and the response derived from the password.
  if (protocol != PPP_PROTOCOL_CHAP && protocol != PPP_PROTOCOL_PAP && protocol != PPP_PROTOCOL_EAP)
    logKey(sink, LevelDebug, "PPP", "ppp.received_frame_raw", Bytes{frame});

  PPPManager* ppp = sink.currentPPP();
  switch (protocol) {
    case PPP_PROTOCOL_IP:
      return sink.deliverIPv4(payload, ppp);
    case PPP_PROTOCOL_IPV6:
      logRepeated(sink, LevelInfo, "PPP", "ppp.reject_ipv6_packet_only_ipv4", PPP_PROTOCOL_IPV6);
      return sendProtocolReject(sink, ppp, PPP_PROTOCOL_IPV6, payload);
    case PPP_PROTOCOL_IPV6CP: {
      if (payload.size() < 4) return {};
      // Only a Configure-Request is refused: answering the peer's Acks,
      // Naks or Rejects with another Reject would start a ping-pong.
      if (payload[0] != PPP_CODE_CONFIGURE_REQUEST) return {};
      if (payload.size() == 4) return sendProtocolReject(sink, ppp, PPP_PROTOCOL_IPV6CP, payload);
      std::vector<uint8_t> reject;
      reject.reserve(payload.size());
      reject.push_back(PPP_CODE_CONFIGURE_REJECT);
      reject.push_back(payload[1]);
      appendBE16(reject, static_cast<uint16_t>(payload.size()));
      reject.insert(reject.end(), payload.begin() + 4, payload.end());
      logKey(sink, LevelDebug, "NET", "ppp.reject_ipv6cp_request");
      return sendPPPPacketWithSink(sink, PPP_PROTOCOL_IPV6CP, reject);
    }
    case PPP_PROTOCOL_LCP:
    case PPP_PROTOCOL_CHAP:
    case PPP_PROTOCOL_IPCP: {
      if (ppp == nullptr) return {};
      auto packet = parsePPPPacket(protocol, payload);
      if (!packet) {
        logRepeated(sink, LevelWarn, "PPP", "parse_ppp_packet_failed", packet.error());
        return {};
      }
      logKey(sink, LevelDebug, "PPP", "ppp.parsing_packet_protocol_code_id", packet->Protocol, packet->Code, packet->ID);
      uint8_t code = packet->Code, id = packet->ID;
      if (ppp->offerPacket(std::move(*packet)))
        logKey(sink, LevelDebug, "PPP", "ppp.packet_sent_to_manager_queue", protocol, code, id);
      else
        logRepeated(sink, LevelWarn, "PPP", "ppp.manager_queue_full_drop", protocol);
      return {};
    }
    default:
      break;
  }
  // One line and its dump per frame, limited together.
  if (sink.frameLogEnabled(LevelWarn) && sink.repeatedLineAdmitted("ppp.unsupported_protocol_length")) {
    sink.repeatedLine("ppp.unsupported_protocol_length", LevelWarn, "PPP",
                      sink.frameTranslator().Translate("ppp.unsupported_protocol_length", protocol, frame.size()),
                      bilingualText("ppp.unsupported_protocol_length", protocol, frame.size()));
    if (frame.size() <= 32) logKey(sink, LevelWarn, "PPP", "ppp.full_raw_data", Bytes{frame});
    else logKey(sink, LevelWarn, "PPP", "ppp.raw_data_first_32_bytes", Bytes{frame.first(32)});
  }
  if (protocol == 0) {
    logRepeated(sink, LevelError, "PPP", "detected_abnormal_protocol", 0);
    return {};
  }
  return sendProtocolReject(sink, ppp, protocol, payload);
}

}  // namespace tessaro
