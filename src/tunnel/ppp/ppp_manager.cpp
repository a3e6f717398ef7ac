#include "tunnel/ppp/ppp_manager.h"

#include <random>

#include "base/log.h"
#include "runtime/format.h"
#include "tunnel/ppp/vpncore/mschapv2.h"

namespace tessaro {

namespace {

uint32_t generalRandom32() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(gen());
}

class SteadyClock : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

const char* stageName(int stage) {
  switch (stage) {
    case 0: return "LCP";
    case 1: return "authentication";
    default: return "IPCP";
  }
}

// How long a failed send waits for the loop to finish the packets it was
// given, which may explain the failure.
constexpr Duration kSendFailureSettle = std::chrono::seconds(2);

// "PPP <stage> failed: <cause>", marked as a failed negotiation. The
// texts are the catalogue's in English (what the log keeps), so that the
// window can show them in its own language.
Error negotiationFailure(std::string_view stage, const Error& cause) {
  const Translator en("en");
  std::vector<Error> causes = {cause, errPPPNegotiationFailed};
  if (stage == "LCP") return en.errorf("ppp.lcp_stage_failed", std::move(causes), cause);
  if (stage == "authentication") return en.errorf("ppp.authentication_stage_failed", std::move(causes), cause);
  return en.errorf("ppp.ipcp_stage_failed", std::move(causes), cause);
}

// "PPP <stage> negotiation timed out after <timeout>".
Error stageTimedOut(std::string_view stage, Duration timeout) {
  const Translator en("en");
  if (stage == "LCP") return en.errorf("ppp.lcp_stage_timed_out", {errPPPNegotiationFailed}, timeout);
  if (stage == "authentication")
    return en.errorf("ppp.authentication_stage_timed_out", {errPPPNegotiationFailed}, timeout);
  return en.errorf("ppp.ipcp_stage_timed_out", {errPPPNegotiationFailed}, timeout);
}

// The protocol a stage negotiates, which the peer may refuse with an LCP
// Protocol-Reject; 0 for LCP itself.
uint16_t stageProtocol(std::string_view stage) {
  if (stage == "authentication") return PPP_PROTOCOL_CHAP;
  if (stage == "IPCP") return PPP_PROTOCOL_IPCP;
  return 0;
}

}  // namespace

const Error errPPPNegotiationFailed = Error::Sentinel("PPP negotiation failed");
const Error errPeerRejectedProtocol = Error::Sentinel("peer rejected the protocol");

PPPManager::PPPManager(PPPHost* host, std::string username, std::string password, std::shared_ptr<Clock> clock)
    : host_(host),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()),
      engine_([&] {
        PPPNegotiation::Settings s;
        s.username = std::move(username);
        s.password = std::move(password);
        s.magicNumber = generalRandom32();
        s.nextMessageID = [this] { return nextMessageID(); };
        s.random = [](std::span<uint8_t> out) { return vpncore::randomBytes(out); };
        s.logEnabled = [host](int level) { return host != nullptr && host->pppLogEnabled(level); };
        s.translator = host != nullptr ? host->pppTranslator() : nullptr;
        return s;
      }()) {}

PPPManager::~PPPManager() {
  Stop();
  std::thread rest;
  {
    std::lock_guard lock(stateMu_);
    rest = std::move(loop_);
  }
  if (rest.joinable()) rest.join();
}

void PPPManager::setSessionDone(std::function<bool()> done) {
  std::lock_guard lock(stateMu_);
  sessionDone_ = std::move(done);
}

void PPPManager::setNegotiationTimeout(Duration d) {
  std::lock_guard lock(stateMu_);
  negotiationTimeout_ = d;
}

uint8_t PPPManager::nextMessageID() {
  std::lock_guard lock(messageIDMu_);
  return messageID_++;
}

std::optional<std::pair<std::vector<uint8_t>, uint8_t>> PPPManager::lcpEchoRequest() {
  std::vector<uint8_t> magic;
  {
    std::lock_guard lock(stateMu_);
    if (stopped_ || !engine_.lcpComplete()) return std::nullopt;
    appendBE32(magic, engine_.echoMagicNumber());
  }
  const uint8_t id = nextMessageID();
  return std::make_pair(buildPPPFrame(PPPPacket::make(PPP_PROTOCOL_LCP, PPP_CODE_ECHO_REQUEST, id, std::move(magic))),
                        id);
}

bool PPPManager::isStopped() const {
  std::lock_guard lock(stateMu_);
  return stopped_;
}

PPPState PPPManager::GetAuthState() const {
  std::lock_guard lock(stateMu_);
  return engine_.authState();
}

std::optional<IPv4Addr> PPPManager::GetLocalIP() const {
  std::lock_guard lock(stateMu_);
  return engine_.localIP();
}

std::optional<IPv4Addr> PPPManager::GetRemoteIP() const {
  std::lock_guard lock(stateMu_);
  return engine_.remoteIP();
}

std::vector<IPv4Addr> PPPManager::GetDNSServers() const {
  std::lock_guard lock(stateMu_);
  return engine_.dnsServers();
}

uint32_t PPPManager::magicNumber() const {
  std::lock_guard lock(stateMu_);
  return engine_.magicNumber();
}

bool PPPManager::offerPacket(PPPPacket packet) {
  if (!queue_.trySend(std::move(packet))) return false;
  std::lock_guard lock(stateMu_);
  ++offered_;
  return true;
}

Error PPPManager::settledFailure(Duration limit) {
  std::unique_lock lock(stateMu_);
  stateCv_.wait_for(lock, limit, [&] { return left_ || handled_ >= offered_ || loopDone_ || !loopStarted_; });
  // A failure leaves the link (and closes the connection a caller may have
  // just met closed) before it is published; its cause follows the
  // goodbye, which is bounded, however long that takes and whatever the
  // count of packets says meanwhile.
  stateCv_.wait(lock, [&] { return !left_ || negotiationErr_ || stageFailure_ || loopDone_; });
  if (negotiationErr_) return negotiationFailure(negotiationErrStage_, negotiationErr_);
  return stageFailure_;
}

void PPPManager::leaveAfterFailure(const Error& err) {
  {
    std::lock_guard lock(stateMu_);
    if (left_) return;
    left_ = true;
  }
  if (host_ == nullptr) return;
  std::vector<uint8_t> farewell;
  // A peer that terminated has had its Terminate-Ack already.
  if (!errorIs(err, errPeerTerminatedPPP))
    farewell = buildPPPFrame(PPPPacket::make(PPP_PROTOCOL_LCP, PPP_CODE_TERMINATE_REQUEST, nextMessageID(), {}));
  host_->leavePPPConnection(farewell);
}

bool PPPManager::sessionEnded() const { return sessionDone_ && sessionDone_(); }

void PPPManager::publishLocked() { phase_.store(engine_.phase()); }

Error PPPManager::sendFrame(std::span<const uint8_t> frame) {
  {
    std::lock_guard lock(stateMu_);
    if (stopped_ || sessionEnded()) return ErrContextCanceled;
  }
  if (frame.size() > kMaxPPPFrameInSSTP) return Error::New("PPP data exceeds SSTP packet size");
  if (host_ == nullptr) return Error::New("PPP session has no Harborline");
  Error err = host_->sendPPPFrame(frame);
  if (err) {
    if (host_->pppLogEnabled(LevelDebug)) host_->pppLog(LevelDebug, "PPP", Sprintf("sendSstpDataPacket failed: %v", err));
    std::lock_guard lock(stateMu_);
    if (stopped_ || sessionEnded()) return ErrContextCanceled;
  }
  return err;
}

Error PPPManager::carryOut(const PPPStep& step) {
  if (host_ != nullptr)
    for (const auto& l : step.logs) host_->pppLog(l.level, l.category, l.text, l.texts);
  for (const auto& f : step.frames)
    if (Error err = sendFrame(f)) return err;
  return {};
}

Error PPPManager::StartPPPNegotiation() {
  Duration timeout;
  {
    std::unique_lock out(outputMu_);
    PPPStep step;
    {
      std::lock_guard lock(stateMu_);
      // Stopped before it started: the session ended first, which is a
      // cancellation like any later stop.
      if (stopped_ && !engine_.started())
        return Error::WithCauses("PPP negotiation already started or stopped", {ErrContextCanceled});
      if (engine_.started() || stopped_) return Error::New("PPP negotiation already started or stopped");
      timeout = negotiationTimeout_;
      if (timeout <= Duration::zero() && host_ != nullptr) timeout = host_->pppConfiguredTimeout();
      if (timeout <= Duration::zero()) timeout = std::chrono::seconds(30);
      engine_.setStageTimeout(timeout);
      step = engine_.start(clock_->monotonicNow());
      publishLocked();
      loopStarted_ = true;
      loop_ = std::thread([this] { messageLoop(); });
    }
    if (Error err = carryOut(step)) {
      out.unlock();
      Stop();
      return Errorf("send initial LCP request: %w", err);
    }
  }

  auto finish = [&](Error err) {
    if (err) {
      // A stage that failed by itself (a time-out) ends the link like a
      // fatal packet does: the failure is known before the goodbye closes
      // the connection, so whoever sees the close can learn why.
      if (!errorIs(err, ErrContextCanceled)) {
        {
          std::lock_guard lock(stateMu_);
          if (!negotiationErr_ && !stageFailure_) stageFailure_ = err;
        }
        leaveAfterFailure(err);
      }
      Stop();
    }
    return err;
  };

  if (Error err = waitForStage(Stage::LCP)) return finish(err);
  bool needAuth;
  {
    std::lock_guard lock(stateMu_);
    needAuth = engine_.authProtocol() != 0;
  }
  if (needAuth)
    if (Error err = waitForStage(Stage::Authentication)) return finish(err);
  Error ipcpErr;
  {
    std::lock_guard out(outputMu_);
    PPPStep step;
    {
      std::lock_guard lock(stateMu_);
      step = engine_.startIPCP(clock_->monotonicNow());
      publishLocked();
    }
    ipcpErr = step.fatal ? step.fatal : carryOut(step);
  }
  if (ipcpErr) {
    // A packet that ends the link (the peer's Terminate-Request right after
    // its CHAP Success) closes the connection before its failure is
    // published, so the request may meet the closed connection first: the
    // failure the loop settles on is the cause; the send error only its
    // consequence. Waited for without the output lock, which the loop needs.
    if (Error failed = settledFailure(kSendFailureSettle)) return finish(failed);
    return finish(Errorf("send initial IPCP request: %w", ipcpErr));
  }
  if (Error err = waitForStage(Stage::IPCP)) return finish(err);
  {
    std::lock_guard lock(stateMu_);
    engine_.clearStageDeadline();
  }
  return finish({});
}

Error PPPManager::waitForStage(Stage stage) {
  const char* name = stageName(static_cast<int>(stage));
  std::unique_lock lock(stateMu_);
  for (;;) {
    bool complete = stage == Stage::LCP              ? engine_.lcpComplete()
                    : stage == Stage::Authentication ? engine_.authComplete()
                                                     : engine_.ipcpComplete();
    // A pending error wins over a completion that arrived with it.
    // The error names the stage it happened in, which the loop may have
    // reached before this waiter saw the earlier stage complete.
    if (negotiationErr_) return negotiationFailure(negotiationErrStage_, negotiationErr_);
    if (stopped_) return ErrContextCanceled;
    if (sessionEnded()) {
      // The session's end closes the connection, so that a write or read
      // blocked on it ends at once.
      lock.unlock();
      queue_.close();
      if (host_ != nullptr) host_->closePPPConnection();
      return ErrContextCanceled;
    }
    if (complete) return {};
    auto deadline = engine_.stageDeadline();
    MonoTime now = clock_->monotonicNow();
    if (deadline && now >= *deadline) {
      // The stage ran out because the server refused its protocol, not
      // because nothing came: say so.
      if (const uint16_t protocol = stageProtocol(name); protocol != 0 && engine_.protocolRejected(protocol))
        return negotiationFailure(
            name, Translator("en").errorf("ppp.peer_rejected_protocol", {errPeerRejectedProtocol},
                                          protocol == PPP_PROTOCOL_CHAP ? "CHAP" : "IPCP"));
      return stageTimedOut(name, engine_.stageTimeout());
    }
    // Waits in short slices so that an injected clock that jumps is seen.
    Duration left = deadline ? *deadline - now : Duration(std::chrono::milliseconds(50));
    stateCv_.wait_for(lock, std::min<Duration>(left, std::chrono::milliseconds(50)));
  }
}

void PPPManager::failLoop(Error err) {
  const char* stage;
  {
    std::lock_guard lock(stateMu_);
    stage = !engine_.lcpComplete()                                     ? "LCP"
            : (engine_.authProtocol() != 0 && !engine_.authComplete()) ? "authentication"
                                                                       : "IPCP";
    phase_.store(PPPPhaseDead);
  }
  // The goodbye goes out before the failure is published: whoever acts on
  // the failure (and closes the connection) then finds the link already
  // left, not half-way through the farewell.
  leaveAfterFailure(err);
  std::lock_guard lock(stateMu_);
  if (!negotiationErr_) {
    negotiationErr_ = err;
    negotiationErrStage_ = stage;
  }
  stateCv_.notify_all();
}

void PPPManager::messageLoop() {
  for (;;) {
    auto r = queue_.receive();
    if (r.status != RecvStatus::Ok) break;
    std::unique_lock out(outputMu_);
    PPPStep step;
    {
      std::lock_guard lock(stateMu_);
      if (stopped_ || sessionEnded()) break;
      step = engine_.handle(*r.value, clock_->monotonicNow());
      publishLocked();
      if (engine_.stopped()) stopped_ = true;  // an IPCP restart stops the engine
      stateCv_.notify_all();
    }
    Error err = carryOut(step);
    out.unlock();
    if (step.fatal) err = step.fatal;
    if (err) failLoop(err);
    {
      std::lock_guard lock(stateMu_);
      ++handled_;
      stateCv_.notify_all();
    }
    if (err) break;
  }
  std::lock_guard lock(stateMu_);
  loopDone_ = true;
  stateCv_.notify_all();
}

void PPPManager::Stop() {
  std::lock_guard serial(stopMu_);
  {
    std::lock_guard lock(stateMu_);
    stopped_ = true;
    stateCv_.notify_all();
  }
  queue_.close();
  std::thread finished;
  {
    std::unique_lock lock(stateMu_);
    if (loopStarted_ && !stateCv_.wait_for(lock, std::chrono::seconds(2), [&] { return loopDone_; })) {
      lock.unlock();
      if (host_ != nullptr) host_->pppLog(LevelWarn, "PPP", "PPP消息处理循环停止超时");
      lock.lock();
    }
    engine_.stop();
    publishLocked();
    // A loop still stuck in a send is joined by the destructor.
    if (loopDone_) finished = std::move(loop_);
  }
  if (finished.joinable()) finished.join();
}

}  // namespace tessaro
