// PPPManager runs the PPP negotiation (ppp_negotiation.h) for one SSTP
// connection: a message-loop thread takes the control packets the session's
// demultiplexer queues, feeds them to the engine and sends its answers;
// StartPPPNegotiation blocks through the LCP, authentication and IPCP
// stages, each with a deadline of its own, on the caller's thread.
//
// Locks: `stateMu_` guards the engine; frames are never sent while it is
// held. `outputMu_` is held from an engine step to the end of sending its
// frames, so frames reach the wire in the order the engine decided them.
// Order: outputMu_ before stateMu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"
#include "tunnel/ppp/ppp_negotiation.h"
#include "tunnel/ppp/ppp_packet.h"

namespace tessaro {

// In the chain of every failure of the PPP negotiation (a stage that failed
// or timed out).
extern const Error errPPPNegotiationFailed;
// In the chain of a stage that ran out after the peer had refused its
// protocol (CHAP or IPCP) with an LCP Protocol-Reject.
extern const Error errPeerRejectedProtocol;

// What the engine needs from the session that carries it. Called from the
// engine's threads, never with an engine lock held.
class PPPHost {
 public:
  virtual ~PPPHost() = default;
  virtual bool pppLogEnabled(int level) const = 0;
  // `texts`: the line in each language of the window, when the catalogue
  // wrote it.
  virtual void pppLog(int level, std::string_view category, const std::string& text,
                      const BilingualText& texts = {}) = 0;
  // Sends one complete PPP frame as one SSTP data packet on the connection
  // the engine is bound to (the session's active one when none is bound).
  virtual Error sendPPPFrame(std::span<const uint8_t> frame) = 0;
  // Closes the bound connection so that the session's reader ends and the
  // reconnect takes over.
  virtual void closePPPConnection() = 0;
  // Ends the bound connection after a fatal PPP error the way a
  // well-behaved client does while the link still works: `farewell` (an
  // LCP Terminate-Request, or empty) first, then the SSTP and TLS goodbyes,
  // all bounded by a short deadline; then closes it.
  virtual void leavePPPConnection(std::span<const uint8_t> farewell) {
    (void)farewell;
    closePPPConnection();
  }
  // The configured `timeout`; zero or less means the 30 s default.
  virtual Duration pppConfiguredTimeout() const = 0;
  // The language of the engine's catalogue lines, asked once while the
  // engine is built; null: English. Must outlive the engine.
  virtual const Translator* pppTranslator() const { return nullptr; }
};

class PPPManager {
 public:
  // `host` must outlive the engine. `clock` times the stage deadlines
  // (null: the steady clock).
  PPPManager(PPPHost* host, std::string username, std::string password, std::shared_ptr<Clock> clock = nullptr);
  ~PPPManager();
  PPPManager(const PPPManager&) = delete;
  PPPManager& operator=(const PPPManager&) = delete;

  // Tells whether the session this engine works for has ended: then waits
  // end with "context canceled", the bound connection is closed and nothing
  // more is sent. Set before negotiation; must be cheap and thread-safe.
  void setSessionDone(std::function<bool()> ended);
  // Overrides the per-stage timeout (tests); zero means none.
  void setNegotiationTimeout(Duration d);

  // Runs LCP, authentication and IPCP to completion. On every error except
  // a second call it has already stopped the engine.
  Error StartPPPNegotiation();
  // Idempotent; waits up to 2 s for the message loop to end.
  void Stop();

  // The demultiplexer's non-blocking offer; false (dropped) when the queue
  // of 10 is full or the engine has stopped.
  bool offerPacket(PPPPacket packet);
  static constexpr size_t pppChanSize = 10;

  PPPPhase phase() const { return phase_.load(); }
  bool isStopped() const;
  bool IsNegotiationComplete() const { return phase() == PPPPhaseDataTransfer; }
  PPPState GetAuthState() const;
  std::optional<IPv4Addr> GetLocalIP() const;
  std::optional<IPv4Addr> GetRemoteIP() const;
  std::vector<IPv4Addr> GetDNSServers() const;
  uint32_t magicNumber() const;

  // Identifiers of IPCP requests and the session's Protocol-Rejects: 100,
  // 101, ... wrapping after 255.
  uint8_t nextMessageID();

  // An LCP Echo-Request frame to probe the link with, and its identifier;
  // nullopt unless LCP is open and the engine runs.
  std::optional<std::pair<std::vector<uint8_t>, uint8_t>> lcpEchoRequest();

  // Waits up to `limit` until every packet offered so far has been handled
  // (or the loop has ended), and, once the engine has begun leaving the
  // link after a failure, until that failure is published; then returns the
  // error negotiation failed with, worded as StartPPPNegotiation returns
  // it, or none. Lets the caller that saw the connection end tell whether
  // this engine's failure ended it.
  Error settledFailure(Duration limit);

 private:
  enum class Stage { LCP, Authentication, IPCP };
  Error waitForStage(Stage stage);
  // Sends a step's frames and writes its logs; returns the first send error.
  Error carryOut(const PPPStep& step);
  // Says goodbye on the bound connection after a failure (once).
  void leaveAfterFailure(const Error& err);
  Error sendFrame(std::span<const uint8_t> frame);
  void messageLoop();
  void failLoop(Error err);
  bool sessionEnded() const;
  void publishLocked();

  PPPHost* host_;
  std::shared_ptr<Clock> clock_;
  std::function<bool()> sessionDone_;
  Duration negotiationTimeout_{0};

  std::mutex stopMu_;  // serialises Stop()
  mutable std::mutex outputMu_;
  mutable std::mutex stateMu_;
  std::condition_variable stateCv_;
  PPPNegotiation engine_;
  bool stopped_ = false;
  Error negotiationErr_;  // the first fatal error of the loop
  const char* negotiationErrStage_ = "";
  Error stageFailure_;    // a stage that failed on its own (time-out)
  bool left_ = false;     // the connection has been left after a failure
  bool loopStarted_ = false;
  bool loopDone_ = false;
  uint64_t offered_ = 0;  // packets accepted by offerPacket
  uint64_t handled_ = 0;  // packets the loop has finished with
  std::thread loop_;
  std::atomic<PPPPhase> phase_{PPPPhaseDead};

  std::mutex messageIDMu_;
  uint8_t messageID_ = 100;

  Channel<PPPPacket> queue_{pppChanSize};
};

}  // namespace tessaro
