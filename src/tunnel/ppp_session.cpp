#include "tunnel/ppp_session.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/i18n.h"
#include "base/log.h"
#include "runtime/format.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {

const Error errServerRequestedDisconnect = Error::Sentinel("server requested disconnect");
const Error errServerAbortedCall = Error::Sentinel("server aborted the call");

// ---------------------------------------------------------------- engine

PPPSessionEngine::PPPSessionEngine(Harborline& client, std::string username, std::string password)
    : client_(client), ppp_(this, std::move(username), std::move(password), client.clock) {}

PPPSessionEngine::~PPPSessionEngine() { ppp_.Stop(); }

void PPPSessionEngine::prepareForSession(const sstpConnSession& session, SignalPtr sessionDone) {
  {
    std::lock_guard lock(mu_);
    session_ = session;
    done_ = sessionDone;
  }
  // Captured by value: the check runs under the engine's state lock and
  // must not take this object's lock.
  ppp_.setSessionDone([done = std::move(sessionDone)] { return done && done->closed(); });
}

bool PPPSessionEngine::pppLogEnabled(int level) const { return level <= client_.logLevel.load(); }

void PPPSessionEngine::pppLog(int level, std::string_view category, const std::string& text,
                              const BilingualText& texts) {
  client_.logTranslated(level, category, text, texts);
}

Error PPPSessionEngine::sendPPPFrame(std::span<const uint8_t> frame) {
  std::optional<sstpConnSession> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (session) return client_.sendSstpDataPacketForSessionWithGateway(*session, frame, nullptr);
  return client_.sendSstpDataPacket(frame);
}

void PPPSessionEngine::closePPPConnection() {
  std::optional<sstpConnSession> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  client_.closeSessionIO(session ? *session : client_.currentConnSession());
}

void PPPSessionEngine::leavePPPConnection(std::span<const uint8_t> farewell) {
  std::optional<sstpConnSession> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  client_.leaveConnSessionPolitely(session ? *session : client_.currentConnSession(), farewell);
}

Error PPPSessionEngine::inUsersWords(const Error& err) const {
  auto reason = peerTerminationReason(err);
  if (!reason) return err;
  return reason->empty() ? client_.trError("client.server_ended_link_no_reason", {err})
                         : client_.trError("client.server_ended_link", {err}, *reason);
}

Duration PPPSessionEngine::pppConfiguredTimeout() const {
  if (client_.config == nullptr || client_.config->Timeout <= 0) return Duration::zero();
  return std::chrono::seconds(client_.config->Timeout);
}

const Translator* PPPSessionEngine::pppTranslator() const { return &client_.translator; }

PppEngineFactory pppEngineFactory() {
  return [](Harborline& session, const std::string& username, const std::string& password) -> PppEnginePtr {
    return std::make_shared<PPPSessionEngine>(session, username, password);
  };
}

PPPManager* pppManagerOf(const PppEnginePtr& engine) {
  auto* e = dynamic_cast<PPPSessionEngine*>(engine.get());
  return e ? &e->manager() : nullptr;
}

// ---------------------------------------------------------------- PPP frames

namespace {

class SessionFrameSink : public PPPFrameSink {
 public:
  SessionFrameSink(Harborline& h, const std::optional<sstpConnSession>& session, const IPv4Delivery& deliver)
      : h_(h), session_(session), deliver_(deliver) {}

  bool frameLogEnabled(int level) const override { return level <= h_.logLevel.load(); }
  void frameLog(int level, std::string_view category, const std::string& text, const BilingualText& texts) override {
    h_.logTranslated(level, level == LevelError ? "" : category, text, texts);
  }
  const Translator& frameTranslator() const override { return h_.translator; }
  PPPManager* currentPPP() override {
    engine_ = h_.getPPPManager();
    return pppManagerOf(engine_);
  }
  Error closingError() const override { return errConnectionClosing; }
  bool repeatedLineAdmitted(std::string_view kind) override { return h_.admitRepeatedLine(kind); }
  void repeatedLine(std::string_view kind, int level, std::string_view category, const std::string& text,
                    const BilingualText& texts) override {
    h_.writeRepeatedLine(kind, level, category, text, texts);
  }

  Error sendFrame(std::span<const uint8_t> frame) override {
    if (session_) return h_.sendSstpDataPacketForSessionWithGateway(*session_, frame, nullptr);
    return h_.sendSstpDataPacket(frame);
  }

  // IPv4 delivery: through the session's tun path (and its gateway).
  Error deliverIPv4(std::span<const uint8_t> datagram, PPPManager* ppp) override {
    if (ppp == nullptr) return errConnectionClosing;
    return h_.handleIPPacketWithSession(datagram, engine_, session_, deliver_);
  }

 private:
  Harborline& h_;
  const std::optional<sstpConnSession>& session_;
  const IPv4Delivery& deliver_;
  PppEnginePtr engine_;  // keeps the engine alive for the length of one dispatch
};

bool hasPrefix(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

Error handlePPPFrameWithSession(Harborline& h, std::span<const uint8_t> frame,
                                const std::optional<sstpConnSession>& session, const IPv4Delivery& deliver) {
  if (session && !h.isConnSessionCurrent(*session)) return {};
  SessionFrameSink sink(h, session, deliver);
  return dispatchPPPFrame(frame, sink);
}

// ---------------------------------------------------------------- SSTP messages

Error handleMessageForSession(Harborline& h, const sstpConnSession& session, uint16_t msgType,
                              std::span<const uint8_t> data, const IPv4Delivery& deliver) {
  if (!h.isConnSessionCurrent(session)) {
    h.logEnglishKey(LevelDebug, "SSTP", "client.stale_generation_message_dropped", session.generation);
    return {};
  }
  return handleMessageWithSession(h, msgType, data, session, deliver);
}

Error handleMessageWithSession(Harborline& h, uint16_t msgType, std::span<const uint8_t> data,
                               const std::optional<sstpConnSession>& session, const IPv4Delivery& deliver) {
  h.logDebugKey("SSTP", "sstp.received_message", msgType, data.size());
  switch (msgType) {
    case SSTP_MSG_DATA:
      h.logDebugKey("PPP", "ppp.processing_sstp_packet_length", data.size());
      if (!data.empty() && data.size() <= 8) h.logDebugKey("PPP", "ppp.sstp_packet_content", Bytes{data});
      return handlePPPFrameWithSession(h, data, session, deliver);
    case SSTP_MSG_CALL_DISCONNECT:
    case SSTP_MSG_CALL_ABORT: {
      // Both end the call at once. A Call Abort is not answered: the server
      // has given the call up and expects nothing more on it.
      const bool abort = msgType == SSTP_MSG_CALL_ABORT;
      // The sentinel says what ended the call; the text reads in the window's language.
      const Translator en("en");
      const Error how = abort ? en.errorf("sstp.server_aborted_call", {errServerAbortedCall})
                              : en.errorf("sstp.server_requested_disconnect", {errServerRequestedDisconnect});
      h.logKey(LevelInfo, "CONN", abort ? "received_sstp_call_abort" : "received_sstp_disconnect");
      h.noteCallEnded(session ? *session : h.currentConnSession(), how);
      if (session) {
        if (!abort) (void)h.sendSstpMessageForSession(*session, SSTP_MSG_CALL_DISCONNECT_ACK);
        bool tornDown = false;
        if (Error err = h.disconnectConnSession(*session, true, &tornDown)) return err;
        if (!tornDown) return {};
      } else {
        if (!abort) (void)h.sendSstpMessage(SSTP_MSG_CALL_DISCONNECT_ACK);
        if (Error err = h.Disconnect(true)) return err;
      }
      {
        // The teardown marks every end as local; this one was the server's,
        // so the reconnect skips the post-disconnect cooldown.
        std::unique_lock lock(h.mutex);
        h.lastDisconnectWasLocal = false;
      }
      return how;
    }
    case SSTP_MSG_ECHO_REQUEST:
      h.logDebugKey("SSTP", "sstp.received_echo_request");
      if (session) return h.sendSstpMessageForSession(*session, SSTP_MSG_ECHO_RESPONSE, data);
      return h.sendSstpMessage(SSTP_MSG_ECHO_RESPONSE, data);
    case SSTP_MSG_ECHO_RESPONSE:
      if (session && !h.isConnSessionCurrent(*session)) return {};
      h.logRepeatedKey(LevelInfo, "CONN", "heartbeat_response_received");
      h.setLastEchoResponseTime(h.clock->monotonicNow());
      h.loadDNSProxyRemotePoliciesAfterHealthCheck();
      return {};
    default:
      h.logRepeatedKey(LevelWarn, "SSTP", "sstp.unhandled_message_type_length", msgType, data.size());
      return {};
  }
}

namespace {

class PPPMessageDispatch : public SstpMessageDispatch {
 public:
  explicit PPPMessageDispatch(IPv4Delivery deliver) : deliver_(std::move(deliver)) {}
  Error dispatch(Harborline& session, const sstpConnSession& generation, uint16_t msgType,
                 std::span<const uint8_t> body) override {
    return handleMessageForSession(session, generation, msgType, body, deliver_);
  }

 private:
  const IPv4Delivery deliver_;
};

}  // namespace

std::shared_ptr<SstpMessageDispatch> pppMessageDispatch(IPv4Delivery deliver) {
  return std::make_shared<PPPMessageDispatch>(std::move(deliver));
}

// ---------------------------------------------------------------- message loop

Error messageLoopFromReader(Harborline& h, const sstpConnReaderPtr& reader, ProtocolErrorAccount& account) {
  if (!reader) return errConnectionUnavailable;
  const sstpConnSession loopSession{reader->conn, reader->generation};
  // IPv4 data is delivered by the reader thread itself while the loop runs;
  // the loop handles everything else.
  reader->setInlineDataDelivery(true);
  struct InlineOff {
    const sstpConnReaderPtr& reader;
    ~InlineOff() { reader->setInlineDataDelivery(false); }
  } inlineOff{reader};
  // Packets the reader delivered count as messages read and handled, in
  // the stream's order: before the result that followed them.
  auto credit = [&](uint64_t delivered) {
    constexpr uint64_t kEnough = 20 * ProtocolErrorAccount::kSuccessesToHalve;
    for (uint64_t n = std::min(delivered, kEnough); n > 0; --n) {
      auto good = account.onMessageRead();
      if (good.reduced)
        h.logDebugKey("SSTP", "client.protocol_error_count_reduced", ProtocolErrorAccount::kSuccessesToHalve,
                      good.before, good.after);
      account.onMessageHandled();
    }
  };
  // One result for the whole loop: each receive hands the previous body
  // buffer back to the reader, so steady traffic allocates nothing.
  sstpReadResult result;
  for (;;) {
    if (!h.IsConnected() || !h.isConnSessionCurrent(loopSession)) return {};
    Error err = h.receiveSstpMessageInto(reader, result);
    // Taken once: a receive that ends without a result leaves `result` as it was.
    credit(std::exchange(result.deliveredBefore, 0));
    const uint16_t type = result.msgType;
    const std::span<const uint8_t> data = result.data;
    if (err) {
      if (errorIs(err, errConnectionClosing) && !h.isConnSessionCurrent(loopSession)) return {};
      if ((errorIs(err, errConnectionClosing) || errorIs(err, errConnectionUnavailable)) && !h.IsConnected())
        return {};
      // The server hung up: whoever judges this link next (a reconnect's
      // check of it, a run counting it as failed) names that as the cause,
      // though this loop, not that judge, read the end.
      if (isServerHangUp(err) && h.isConnSessionCurrent(loopSession))
        h.noteCallEnded(loopSession, h.serverClosedConnection(err));
      if (!hasPrefix(err.message(), "PROTOCOL_ERROR:")) return err;
      // These lines come at most once per pause (100 ms): not limited further.
      auto out = account.onProtocolError();
      if (out.countFolded) h.logKey(LevelWarn, "SSTP", "client.protocol_error_count_still_ok", out.count);
      if (out.pause) {
        h.logKey(LevelWarn, "SSTP", "client.protocol_error_pause");
        Interrupt never;
        h.clock->sleepFor(ProtocolErrorAccount::kPause, never);
      }
      continue;
    }
    auto good = account.onMessageRead();
    if (good.reduced)
      h.logDebugKey("SSTP", "client.protocol_error_count_reduced", ProtocolErrorAccount::kSuccessesToHalve,
                    good.before, good.after);
    if (!h.isConnSessionCurrent(loopSession)) return {};
    if (Error e = h.handleMessageForSession(loopSession, type, data)) return e;
    account.onMessageHandled();
  }
}

}  // namespace tessaro
