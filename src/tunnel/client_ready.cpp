// The wait for the network set-up result of one connect. Nothing else reads
// the connection meanwhile, so the wait pumps the incoming SSTP messages into
// the session's dispatch; otherwise the PPP replies the set-up waits for
// would never be handled.
#include <thread>

#include "tunnel/client.h"

namespace tessaro {

namespace {

constexpr Duration kNetworkReadyDefault = std::chrono::seconds(90);
// How often the pump looks for the set-up result between frames.
constexpr Duration kPumpTick = std::chrono::milliseconds(20);

}  // namespace

Error Harborline::waitForReconnectNetworkReady(const std::shared_ptr<Channel<Error>>& results) {
  if (reconnectNetworkReadyFn) return reconnectNetworkReadyFn(results);
  if (!results) return Error::New("network configuration result channel unavailable");
  if (connectionLifecycleCancelled()) {
    closeSessionIO(currentConnSession());
    return errConnectionClosing;
  }
  if (auto early = results->tryReceive(); early.status == RecvStatus::Ok) {
    if (*early.value) closeSessionIO(currentConnSession());
    return *early.value;
  }
  auto acquired = acquireConnReader();
  if (!acquired) return acquired.error();
  const sstpConnReaderPtr reader = *acquired;
  const sstpConnSession session{reader->conn, reader->generation};

  const Duration limit = reconnectNetworkTimeout > Duration::zero() ? reconnectNetworkTimeout : kNetworkReadyDefault;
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
        if (got) closeSessionIO(session);
        return;
      }
      if (wait.ctx->isDone() || watchStop->closed()) return;
      watchWake->waitChange(seen, std::chrono::steady_clock::time_point::max());
    }
  });

  reader->startReading();
  auto wrapCtx = [&] { return Errorf("waiting for PPP/network configuration: %w", wait.ctx->err()); };
  Error result;
  for (;;) {
    if (auto c = completion->tryReceive(); c.status == RecvStatus::Ok) {
      result = *c.value;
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
      if (auto c = completion->tryReceive(); c.status == RecvStatus::Ok) result = *c.value;
      else result = Errorf("waiting for reconnect network readiness: %w", frame.err);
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
  // The set-up's own error wins over whatever ended the pump.
  if (setupErr) result = setupErr;
  interrupt();  // waits for the interrupt if it has already started
  if (wait.ctx->isDone() && !result) result = wait.ctx->err();
  wait.cancel();
  if (result) closeSessionIO(session);
  return result;
}

}  // namespace tessaro
