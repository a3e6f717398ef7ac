// The PPP engine and the message loop plugged into the session core: the
// engine that Harborline builds through its PPP factory, the dispatch of
// SSTP messages by type (installed as the session's message handler), the
// PPP frame dispatch bound to a connection generation, and the loop that
// reads one generation's frame reader with its protocol-error account.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_dispatch.h"
#include "tunnel/ppp/ppp_manager.h"
#include "tunnel/ppp/ppp_message_loop.h"
#include "tunnel/session_engine.h"

namespace tessaro {

// The server ended the call with a Call Disconnect.
extern const Error errServerRequestedDisconnect;
// The server aborted the call (Call Abort).
extern const Error errServerAbortedCall;

// PPPManager working for one connection generation of a Harborline.
class PPPSessionEngine : public PppEngine, private PPPHost {
 public:
  PPPSessionEngine(Harborline& client, std::string username, std::string password);
  ~PPPSessionEngine() override;

  void prepareForSession(const sstpConnSession& session, SignalPtr sessionDone) override;
  Error StartPPPNegotiation() override { return inUsersWords(ppp_.StartPPPNegotiation()); }
  bool isStopped() const override { return ppp_.isStopped(); }
  void Stop() override { ppp_.Stop(); }
  Error settledFailure(Duration limit) override { return inUsersWords(ppp_.settledFailure(limit)); }
  std::optional<LinkEcho> lcpEchoRequest() override {
    auto echo = ppp_.lcpEchoRequest();
    if (!echo) return std::nullopt;
    return LinkEcho{std::move(echo->first), echo->second};
  }

  PPPManager& manager() { return ppp_; }
  // The phase the data path checks: the engine's (a test engine derived
  // from this one may report another).
  virtual PPPPhase phase() const { return ppp_.phase(); }

 private:
  bool pppLogEnabled(int level) const override;
  void pppLog(int level, std::string_view category, const std::string& text, const BilingualText& texts) override;
  Error sendPPPFrame(std::span<const uint8_t> frame) override;
  void closePPPConnection() override;
  void leavePPPConnection(std::span<const uint8_t> farewell) override;
  Duration pppConfiguredTimeout() const override;
  const Translator* pppTranslator() const override;
  // A link the server ended is said so, with its reason, in the session's
  // language; the engine's own error stays the cause.
  Error inUsersWords(const Error& err) const;

  Harborline& client_;
  mutable std::mutex mu_;
  std::optional<sstpConnSession> session_;
  SignalPtr done_;
  PPPManager ppp_;
};

// The factory for SessionDeps::pppFactory.
PppEngineFactory pppEngineFactory();
// The PPPManager behind a session's engine; null when there is none.
PPPManager* pppManagerOf(const PppEnginePtr& engine);

// Where received IPv4 datagrams go instead of the session's tun device
// (Harborline::handleIPPacketWithSession); null: the tun device.
using IPv4Delivery = Harborline::IPv4WriteHook;

// handleMessageForSession: drops a message of a stale generation, else
// dispatches it by SSTP message type (data packets to the PPP frame
// dispatch, Call Disconnect, Echo Request and Response).
Error handleMessageForSession(Harborline& h, const sstpConnSession& session, uint16_t msgType,
                              std::span<const uint8_t> data, const IPv4Delivery& deliver);
Error handleMessageWithSession(Harborline& h, uint16_t msgType, std::span<const uint8_t> data,
                               const std::optional<sstpConnSession>& session, const IPv4Delivery& deliver);
Error handlePPPFrameWithSession(Harborline& h, std::span<const uint8_t> frame,
                                const std::optional<sstpConnSession>& session, const IPv4Delivery& deliver);

// The dispatch above as the session's SSTP message dispatch; received IPv4
// goes to `deliver` instead of the tun device when one is given.
std::shared_ptr<SstpMessageDispatch> pppMessageDispatch(IPv4Delivery deliver = nullptr);

// Reads one generation until it is replaced, closed or fails. Protocol
// errors ("PROTOCOL_ERROR:") are counted in `account`, never returned; the
// pause after a run of them is a sleep on the session's clock.
Error messageLoopFromReader(Harborline& h, const sstpConnReaderPtr& reader, ProtocolErrorAccount& account);

// The session's message loop for callers holding the session by reference:
// reads generation after generation, hands a failed connection to the
// reconnect procedure, and ends with the context or the connect lifecycle.
inline Error runMessageLoop(Harborline& h, const ContextPtr& ctx) { return h.runMessageLoop(ctx); }

}  // namespace tessaro
