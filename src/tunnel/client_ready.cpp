// The wait for the network set-up result of one connect. Nothing else reads
// the connection meanwhile, so the wait pumps the incoming SSTP messages into
// the session's dispatch; otherwise the PPP replies the set-up waits for
// would never be handled.
#include <thread>

#include "tunnel/client.h"
#include "tunnel/ppp_session.h"

namespace tessaro {

namespace {

// How often the pump looks for the set-up result between frames.
constexpr Duration kPumpTick = std::chrono::milliseconds(20);
// How long the end of the pump waits for the PPP engine to finish with the
// packets it was given, and then for its failure to reach the result queue.
constexpr Duration kFailureSettle = std::chrono::seconds(2);

}  // namespace

Error Harborline::waitForReconnectNetworkReady(const std::shared_ptr<Channel<Error>>& results) {
  if (!results) return Error::New("network configuration result channel unavailable");
  if (connectionLifecycleCancelled()) {
    closeSessionIO(currentConnSession());
    return errConnectionClosing;
  }
  if (auto early = results->tryReceive(); early.status == RecvStatus::Ok) {
    if (*early.value) leaveConnSessionPolitely(currentConnSession());
    return *early.value;
  }
  auto acquired = acquireConnReader();
  if (!acquired) return acquired.error();
  const sstpConnReaderPtr reader = *acquired;
  const sstpConnSession session{reader->conn, reader->generation};
  // The engine negotiating on this generation (a teardown replaces it).
  const PppEnginePtr ppp = getPPPManager();

  const Duration limit = networkReadyLimit();
  auto wait = WithTimeout(currentConnectLifecycle(), limit);
  // A read blocked when the time runs out or the lifecycle ends is cut by
  // closing the connection's I/O.
  StopFunc interrupt = AfterFunc(wait.ctx, [this, session] { closeSessionIO(session); });

  auto completion = std::make_shared<Channel<Error>>(1);
  auto watchStop = std::make_shared<Signal>();
  auto watchWake = std::make_shared<ChannelSignal>();
  Error setupErr;  // written by the watcher, read after it has been joined
  results->attachSignal(watchWake);
  StopFunc watchCtx = AfterFunc(wait.ctx, [watchWake] { watchWake->notify(); });
  std::thread watcher([&, this] {
    for (;;) {
      const uint64_t seen = watchWake->version();
      if (auto r = results->tryReceive(); r.status == RecvStatus::Ok) {
        Error got = *r.value;
        if (got) setupErr = got;
        completion->trySend(got);
        return;
      }
      if (wait.ctx->isDone() || watchStop->closed()) return;
      watchWake->waitChange(seen, std::chrono::steady_clock::time_point::max());
    }
  });

  reader->startReading();
  auto wrapCtx = [&] { return Errorf("waiting for PPP/network configuration: %w", wait.ctx->err()); };
  Error result;
  bool setupDecided = false;  // the result is the set-up's own
  Error hungUp;               // the end of stream that ended the pump
  for (;;) {
    if (auto c = completion->tryReceive(); c.status == RecvStatus::Ok) {
      result = *c.value;
      setupDecided = true;
      break;
    }
    if (!isConnSessionCurrent(session)) {
      result = errConnectionClosing;
      break;
    }
    if (wait.ctx->isDone()) {
      result = wrapCtx();
      break;
    }
    sstpReadResult frame;
    const auto status = reader->nextResult(frame, std::chrono::steady_clock::now() + kPumpTick);
    if (status == sstpConnReader::Wait::Timeout) continue;
    if (status == sstpConnReader::Wait::Closed) {
      if (auto c = completion->tryReceive(); c.status == RecvStatus::Ok) result = *c.value;
      else if (wait.ctx->isDone()) result = wrapCtx();
      else result = errConnectionClosing;
      break;
    }
    if (frame.err) {
      if (auto c = completion->tryReceive(); c.status == RecvStatus::Ok) {
        result = *c.value;
      } else {
        // A framing the server broke ends the call: PPP, which fails when
        // the connection is left below, reports this cause.
        if (isSstpProtocolError(frame.err)) noteCallEnded(session, frame.err);
        if (isServerHangUp(frame.err)) hungUp = frame.err;
        result = Errorf("waiting for reconnect network readiness: %w", frame.err);
      }
      break;
    }
    if (!isConnSessionCurrent(session)) {
      result = errConnectionClosing;
      break;
    }
    if (Error err = handleMessageForSession(session, frame.msgType, std::move(frame.data))) {
      result = err;
      break;
    }
  }

  watchStop->close();
  watchWake->notify();
  watcher.join();
  watchCtx();
  results->detachSignal(watchWake);
  // The server ended the call or broke it: that is the cause, and whatever
  // the set-up fails with afterwards is only its consequence.
  const bool serverEnded = static_cast<bool>(callEndCause(session));
  if (!setupErr && !setupDecided && !serverEnded && result) {
    // A result delivered just before the connection ended, and not yet
    // forwarded by the watcher.
    if (auto late = results->tryReceive(); late.status == RecvStatus::Ok && *late.value) setupErr = *late.value;
  }
  if (!setupErr && !setupDecided && !serverEnded && result && ppp) {
    // A failed set-up tears its connection down before it reports why.
    std::shared_lock lock(mutex);
    if (failedSetupEngine == ppp && failedSetupError) setupErr = failedSetupError;
  }
  if (!setupErr && !setupDecided && !serverEnded && result && ppp) {
    // A fatal PPP error closes the connection: the pump may see the close
    // before the set-up thread has reported why. Let the engine finish
    // with what it was given; if it failed, its reason is the answer.
    if (Error failed = ppp->settledFailure(kFailureSettle)) {
      auto reported = results->receiveFor(kFailureSettle);
      setupErr = reported.status == RecvStatus::Ok && *reported.value ? *reported.value : failed;
    }
  }
  if (hungUp && !setupErr && !serverEnded) {
    // Nothing failed before the server hung up: that is the cause, also of
    // the negotiation that fails once the connection is left below.
    const Error closed = serverClosedConnection(hungUp);
    noteCallEnded(session, closed);
    result = Errorf("waiting for reconnect network readiness: %w", closed);
  }
  // The set-up's own error wins over whatever ended the pump, except over
  // the server's own end of the call, which caused it.
  if (setupErr && !serverEnded) result = setupErr;
  interrupt();  // waits for the interrupt if it has already started
  if (wait.ctx->isDone() && !result) result = wait.ctx->err();
  wait.cancel();
  // A link that still works is left politely, not dropped.
  if (result) leaveConnSessionPolitely(session);
  return result;
}

}  // namespace tessaro
