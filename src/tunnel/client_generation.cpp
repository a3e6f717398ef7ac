// Connection generations, connect attempts, the connect lifecycle and the
// locked writes to the TLS connection.
#include "tunnel/client.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {

// ---- connect lifecycle ----

std::pair<ContextPtr, CancelFunc> Harborline::replaceConnectLifecycle(const ContextPtr& parent) {
  // A null parent becomes the background context, so the lifecycle can still be cancelled through
  // its own function.
  auto made = WithCancel(parent ? parent : Background());
  CancelFunc previous;
  {
    // The new lifecycle is in place before the old one is cancelled, so whoever wakes from that
    // finds the new one. The cancel runs outside the lock, which leaves its callbacks free to take
    // it.
    std::unique_lock lock(lifecycleMutex);
    previous = std::move(lifecycleCancel);
    lifecycleContext = made.ctx;
    lifecycleCancel = made.cancel;
  }
  if (previous) previous();
  return {made.ctx, made.cancel};
}

// Never returns null: before the first connect it is the background context, so callers may test
// isDone directly.
ContextPtr Harborline::currentConnectLifecycle() const {
  std::shared_lock lock(lifecycleMutex);
  return lifecycleContext ? lifecycleContext : Background();
}

// The cancelled context stays installed, so currentConnectLifecycle reports it as done until the
// next replacement.
void Harborline::cancelConnectLifecycle() {
  CancelFunc cancel;
  {
    std::shared_lock lock(lifecycleMutex);
    cancel = lifecycleCancel;
  }
  if (cancel) cancel();
}

// ---- connect attempts ----

sstpConnectAttemptPtr Harborline::beginConnectAttempt(CancelFunc cancel) {
  auto attempt = std::make_shared<sstpConnectAttempt>();
  // Never left empty, so the other methods can call attempt->cancel() without a test.
  attempt->cancel = cancel ? std::move(cancel) : CancelFunc([] {});
  sstpConnectAttemptPtr replaced;
  {
    // After this swap attachConnectingConn refuses the old attempt, so the connection read from it
    // below is its last one.
    std::unique_lock lock(connMutex);
    replaced = std::move(connectingAttempt);
    connectingAttempt = attempt;
  }
  if (replaced) {
    replaced->cancel();
    ConnPtr c;
    {
      std::shared_lock lock(connMutex);
      c = replaced->conn;
    }
    if (c) c->close();
  }
  return attempt;
}

// False means that the attempt was replaced or cancelled while dialling. Nothing here closes c
// then; that is left to the caller.
bool Harborline::attachConnectingConn(const sstpConnectAttemptPtr& attempt, const ConnPtr& c) {
  std::unique_lock lock(connMutex);
  if (!attempt || connectingAttempt != attempt) return false;
  attempt->conn = c;
  if (c) c->shareWriteLock(sendLock_);
  return true;
}

// Makes the attempt's connection the current one under a new generation. Only the connection
// attached to the still current attempt is accepted. True means promoted, even if a teardown then
// kept the advanced session from opening.
bool Harborline::promoteConnectingConn(const sstpConnectAttemptPtr& attempt, const ConnPtr& c,
                                       std::shared_ptr<BufferedReader> reader) {
  uint64_t generation = 0;
  {
    std::unique_lock lock(connMutex);
    if (!attempt || connectingAttempt != attempt || attempt->conn != c) return false;
    connectingAttempt.reset();
    // The old frame reader has to go, because acquireConnReader hands out an existing one and
    // would go on serving the replaced connection.
    if (frameReader) {
      frameReader->stopReading();
      // A read still blocked on the replaced connection ends at once.
      if (frameReader->conn != c && frameReader->conn) frameReader->conn->closeRaw();
      frameReader.reset();
    }
    // Generation 0 stands for no connection, so a counter that wraps from its maximum to 0 moves
    // on to 1.
    ++nextConnGeneration;
    if (nextConnGeneration == 0) nextConnGeneration = 1;
    conn = c;
    connReader = std::move(reader);
    connGeneration = nextConnGeneration;
    generation = connGeneration;
    httpConn = c;
    // An earlier teardown may have left this set, and isConnSessionCurrent would then reject the
    // new connection.
    connClosing = false;
  }
  // The new advanced session opens after connMutex is released: advancedMu
  // comes before it (writers read connMutex under the gateway's admission
  // lock, which is taken under advancedMu). A teardown that detached the
  // connection meanwhile already closed the advanced session; none opens.
  std::lock_guard advanced(advancedMu);
  if (isConnSessionCurrent(c, generation)) openAdvancedSessionLocked();
  return true;
}

// Clears the slot only if it still holds this attempt. The cancel runs in each case, also after a
// promotion, when the slot is already empty.
void Harborline::finishConnectAttempt(const sstpConnectAttemptPtr& attempt) {
  if (!attempt) return;
  {
    std::unique_lock lock(connMutex);
    if (connectingAttempt == attempt) connectingAttempt.reset();
  }
  attempt->cancel();
}

// The attempt is taken out under the lock but cancelled and closed outside it, so a slow close
// does not hold up users of connMutex.
void Harborline::cancelConnectingAttempt() {
  sstpConnectAttemptPtr attempt;
  ConnPtr c;
  {
    std::unique_lock lock(connMutex);
    attempt = std::move(connectingAttempt);
    connectingAttempt.reset();
    if (attempt) c = attempt->conn;
  }
  if (!attempt) return;
  attempt->cancel();
  if (c) c->close();
}

// Drops both the attempt and the live connection. Holding disconnectMutex keeps
// commitConnectedSession from marking the session connected halfway through.
void Harborline::cancelConnectIO() {
  std::lock_guard serial(disconnectMutex);
  cancelConnectingAttempt();
  ConnPtr was;
  {
    std::unique_lock lock(connMutex);
    was = std::move(conn);
    conn.reset();
    connReader.reset();
    if (frameReader) {
      frameReader->stopReading();
      frameReader.reset();
    }
    connGeneration = 0;
    httpConn.reset();
    // Without a connection the flag stays as it was, so an idle session keeps reporting
    // unavailable instead of closing.
    if (was) connClosing = true;
  }
  if (was) was->closeRaw();
}

// ---- connection and generation ----

std::pair<ConnPtr, bool> Harborline::getConnSnapshot() const {
  std::shared_lock lock(connMutex);
  return {conn, connClosing};
}

// Closing is tested first: a detached connection is both closing and null, and the caller should
// learn of the teardown.
Result<ConnPtr> Harborline::getConnForIO() const {
  auto [c, closing] = getConnSnapshot();
  if (closing) return Fail(errConnectionClosing);
  if (!c) return Fail(errConnectionUnavailable);
  return c;
}

sstpConnSession Harborline::currentConnSession() const {
  std::shared_lock lock(connMutex);
  return {conn, connGeneration};
}

// A session saved at generation 4 fails once a promotion sets 5. The answer holds only for the
// moment of the lock, so code that waits for something afterwards must ask again.
bool Harborline::isConnSessionCurrent(const ConnPtr& c, uint64_t generation) const {
  if (!c || generation == 0) return false;
  std::shared_lock lock(connMutex);
  return c == conn && generation == connGeneration && !connClosing;
}

// Creates the frame reader on first use and then shares it until the connection changes. Two
// readers on one stream would each take part of the frames.
Result<sstpConnReaderPtr> Harborline::acquireConnReader() {
  std::unique_lock lock(connMutex);
  if (!conn || !connReader) return Fail(connClosing ? errConnectionClosing : errConnectionUnavailable);
  if (!frameReader)
    frameReader = std::make_shared<sstpConnReader>(this, conn, connReader, connGeneration, clock->monotonicNow());
  return frameReader;
}

// Unlike cancelConnectIO, this sets connClosing even when there was no connection, and it leaves
// closing the returned connection to the caller.
ConnPtr Harborline::detachConnForShutdown() {
  std::unique_lock lock(connMutex);
  ConnPtr was = std::move(conn);
  conn.reset();
  connReader.reset();
  if (frameReader) {
    frameReader->stopReading();
    frameReader.reset();
  }
  connGeneration = 0;
  httpConn.reset();
  connClosing = true;
  return was;
}

// The last step of a connect. Under disconnectMutex it rules out a cancelled context, a local
// shutdown and a replaced connection before it sets connected.
Error Harborline::commitConnectedSession(const ContextPtr& ctx, const std::optional<sstpConnSession>& session) {
  std::lock_guard serial(disconnectMutex);
  if (ctx) {
    if (auto err = ctx->err()) return err;
  }
  if (isLocalShutdownRequested()) return errConnectionClosing;
  if (session && !isConnSessionCurrent(*session)) return errConnectionClosing;
  auto [c, closing] = getConnSnapshot();
  if (!c || closing) return errConnectionClosing;
  // The deadline for connecting must go before the session counts as connected, or it would later
  // cut a working link.
  if (auto err = c->setDeadline(std::nullopt)) return Errorf("clear SSTP connection deadline: %w", err);
  {
    std::unique_lock lock(mutex);
    connected = true;
  }
  startPerformanceMonitor();
  return {};
}

bool Harborline::isLocalShutdownRequested() const {
  std::shared_lock lock(mutex);
  return localShutdown;
}

// ---- writes ----

Error Harborline::writeConnBuffers(const ConnPtr& c, std::span<const std::span<const uint8_t>> buffers) {
  if (!c) return errConnectionUnavailable;
  // Held for the whole packet, so that the buffers of two senders cannot interleave in the stream.
  std::lock_guard lock(sendMutex);
  return writeConnBuffersLocked(c, buffers);
}

Error Harborline::writeConnBuffersLocked(const ConnPtr& c, std::span<const std::span<const uint8_t>> buffers) {
  // The buffers are one SSTP packet; a longer one than the length field
  // can describe would be misframed by the server.
  size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  // Checked before the first byte leaves, since a packet sent in part cannot be taken back.
  if (total > kSstpMaxPacket) return Errorf("SSTP packet too large: %d bytes", total);
  for (const auto& b : buffers) {
    if (b.empty()) continue;
    auto n = c->write(b);
    if (!n) return n.error();
    // The rest is not retried, so the stream now ends inside a packet and the caller gets an
    // error.
    if (*n < b.size()) return ErrShortWrite;
  }
  return {};
}

// Uses whichever connection is live. Senders tied to one generation use writeConnSessionBuffers.
Error Harborline::writeActiveConnBuffers(std::span<const std::span<const uint8_t>> buffers) {
  auto c = getConnForIO();
  if (!c) return c.error();
  return writeConnBuffers(*c, buffers);
}

Error Harborline::writeConnSessionBuffers(const sstpConnSession& session,
                                          std::span<const std::span<const uint8_t>> buffers) {
  if (!session.conn || session.generation == 0) return errConnectionUnavailable;
  std::lock_guard lock(sendMutex);
  // Checked after the wait for the lock, during which the connection may have been replaced.
  if (!isConnSessionCurrent(session)) return errConnectionClosing;
  return writeConnBuffersLocked(session.conn, buffers);
}

// ---- accessors ----

PppEnginePtr Harborline::getPPPManager() const {
  std::shared_lock lock(mutex);
  return pppManager;
}

// The handles are cleared by a stop and not by the thread itself, so a keepalive that ended after
// a timeout still counts until it is stopped.
bool Harborline::hasActiveHeartbeat() const {
  std::lock_guard lock(heartbeatMutex);
  return sstpEchoTimer != nullptr || sstpEchoStop != nullptr;
}

// Returns a shared copy, null without an open session. A caller's copy is closed when that session
// ends, even though the member is then reset.
SignalPtr Harborline::advancedSessionDone() const {
  std::lock_guard lock(advancedMu);
  return sessionDone;
}

}  // namespace tessaro
