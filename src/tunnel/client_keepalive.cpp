// The echo keepalive of one generation, the single echo send and the health
// probe. Time comes from the session's clock so that tests can move it.
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_packet.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {

namespace {

// Used when echoInterval is not positive; the other limits have the same kind of override.
constexpr Duration kEchoInterval = std::chrono::seconds(60);
// Silence is tested this often, so a dead link is noticed about a second after its limit and not
// only at the next echo.
constexpr Duration kCheckInterval = std::chrono::seconds(1);
// Twice the echo interval, so one unanswered echo does not end the link.
constexpr Duration kResponseSilenceLimit = std::chrono::seconds(120);
constexpr Duration kEchoSendLimit = std::chrono::seconds(10);
constexpr Duration kHealthProbeLimit = std::chrono::seconds(3);

// Moves a ticker's next tick past `now`; like a ticker, missed ticks are dropped.
void advanceTick(MonoTime& next, MonoTime now, Duration period) {
  while (next <= now) next += period;
}

}  // namespace

// Stops any earlier keepalive and waits for its end, then ties a new thread to the present
// generation. The handles are published before the thread starts, so a stop that follows at once
// finds them.
void Harborline::startSstpEchoKeepAlive() {
  stopSstpEchoKeepAlive();
  sstpConnSession session = currentConnSession();
  auto wake = std::make_shared<ChannelSignal>();
  auto stop = std::make_shared<Signal>();
  auto done = std::make_shared<Signal>();
  auto made = WithCancel(currentConnectLifecycle());
  const MonoTime start = clock->monotonicNow();
  {
    std::lock_guard lock(heartbeatMutex);
    sstpEchoTimer = wake;
    sstpEchoStop = stop;
    sstpEchoDone = done;
    sstpEchoGeneration = session.generation;
    // Silence counts from the start, because no reply can have arrived yet.
    lastEchoResponseTime = start;
    echoResponseTimeout = echoSilenceLimit > Duration(0) ? echoSilenceLimit : kResponseSilenceLimit;
  }
  spawn([this, session, ctx = made.ctx, cancel = made.cancel, wake, stop, done, start] {
    keepaliveThread(session, ctx, cancel, wake, stop, done, start);
  });
}

// Does nothing when the running keepalive belongs to another generation, so a late teardown of an
// old connection spares the new one.
void Harborline::stopSstpEchoKeepAliveFor(const sstpConnSession& session) {
  stopSstpEchoKeepAliveIf(session.generation);
}

void Harborline::stopSstpEchoKeepAlive() { stopSstpEchoKeepAliveIf(std::nullopt); }

// The handles are moved out under the lock, so one caller gets them and waits; a second one finds
// none and returns at once. The keepalive thread must not call this for itself, as it would wait
// for its own end.
void Harborline::stopSstpEchoKeepAliveIf(std::optional<uint64_t> generation) {
  std::shared_ptr<ChannelSignal> wake;
  SignalPtr stop, done;
  {
    std::lock_guard lock(heartbeatMutex);
    if (generation && *generation != sstpEchoGeneration) return;
    wake = std::move(sstpEchoTimer);
    stop = std::move(sstpEchoStop);
    done = std::move(sstpEchoDone);
    sstpEchoTimer.reset();
    sstpEchoStop.reset();
    sstpEchoDone.reset();
  }
  // Closed before the wake, so that the woken thread sees the stop in its next round.
  if (stop) stop->close();
  if (wake) wake->notify();
  if (done) done->wait();
}

// No value when the frame reader is missing or belongs to another connection, whose packets would
// say nothing about this link.
std::optional<MonoTime> Harborline::lastServerPacketAt(const sstpConnSession& session) const {
  sstpConnReaderPtr reader;
  {
    std::shared_lock lock(connMutex);
    reader = frameReader;
  }
  if (!reader || reader->conn != session.conn || reader->generation != session.generation) return std::nullopt;
  return reader->lastPacketAt();
}

// True tells the thread to leave its loop, whether the link went silent or the session merely
// ended. Only silence requests a reconnect.
bool Harborline::keepaliveTimedOut(const sstpConnSession& session, const ContextPtr& ctx) {
  if (!IsConnected() || !isConnSessionCurrent(session) || ctx->isDone()) return true;
  MonoTime last;
  Duration limit;
  {
    std::lock_guard lock(heartbeatMutex);
    last = lastEchoResponseTime;
    limit = echoResponseTimeout;
  }
  // Any packet the server sent on this generation proves that the link
  // lives, as SSTP's own hello timer counts it: a server that sends its own
  // echoes and data but never answers ours is alive.
  if (auto packet = lastServerPacketAt(session); packet && *packet > last) last = *packet;
  // Strictly greater: with a limit of 120 s and the last packet at 100 s, the link still lives at
  // 220 s and is given up at the check at 221 s.
  if (clock->monotonicNow() - last > limit) {
    const std::string reason = tr("heartbeat_timeout_reconnect");
    // Noted before the close, which makes blocked reads and writes fail with errors of their own.
    noteLinkDead(session, reason);
    closeSessionIO(session);
    requestReconnect(reason);
    return true;
  }
  return false;
}

// Sends echoes and checks for silence on one generation until it is stopped, cancelled or finds
// the link dead.
void Harborline::keepaliveThread(sstpConnSession session, ContextPtr ctx, CancelFunc cancel,
                                 std::shared_ptr<ChannelSignal> wake, SignalPtr stop, SignalPtr done,
                                 MonoTime start) {
  StopFunc ctxWatch = AfterFunc(ctx, [wake] { wake->notify(); });
  const Duration echoEvery = echoInterval > Duration(0) ? echoInterval : kEchoInterval;
  MonoTime nextEcho = start + echoEvery;
  MonoTime nextCheck = start + kCheckInterval;
  std::shared_ptr<Channel<Error>> pending;

  for (;;) {
    // Read before the state is tested. A notification that arrives during the tests changes the
    // version, so waitChange returns at once and nothing is missed.
    uint64_t seen = wake->version();
    if (pending) {
      auto r = pending->tryReceive();
      if (r.status == RecvStatus::Ok) {
        pending.reset();
        Error err = *r.value;
        if (err) {
          // A failure after the session was replaced or cancelled is expected, so the thread ends
          // without asking for a reconnect.
          if (!isConnSessionCurrent(session) || ctx->isDone() || errorIs(err, errConnectionClosing)) break;
          // The echo met the server's reset: that is why the link died.
          if (isServerHangUp(err)) noteCallEnded(session, serverClosedConnection(err));
          const std::string reason = tr("heartbeat_send_failed_reconnect");
          noteLinkDead(session, reason);
          closeSessionIO(session);
          requestReconnect(reason);
          break;
        }
      }
    }
    if (stop->closed() || ctx->isDone()) break;

    MonoTime now = clock->monotonicNow();
    if (now >= nextEcho) {
      // With a 60 s period, a tick due at 60 s but handled at 185 s moves on to 240 s; the ticks
      // at 120 s and 180 s are dropped.
      advanceTick(nextEcho, now, echoEvery);
      if (keepaliveTimedOut(session, ctx)) break;
      // At most one echo is under way. A tick that finds the last one unfinished sends none.
      if (!pending) {
        pending = std::make_shared<Channel<Error>>(1);
        pending->attachSignal(wake);
        // Sent from a thread of its own, because a send may block up to its limit while the
        // silence checks must go on.
        spawn([this, ctx, session, pending] { pending->trySend(sendEchoForSession(ctx, session)); });
      }
    }
    if (now >= nextCheck) {
      advanceTick(nextCheck, now, kCheckInterval);
      if (keepaliveTimedOut(session, ctx)) break;
      // A burst of repeated server-driven lines is reported once it is over.
      reportSuppressedLines(false);
    }

    // Sleep until the next tick by the session's clock, but never longer
    // than the wake cap, so that a clock moved by hand is noticed.
    MonoTime nextTick = std::min(nextEcho, nextCheck);
    // A tick that is already due gives a wait of 0 rather than a negative one.
    Duration wait = std::min<Duration>(std::max<Duration>(nextTick - clock->monotonicNow(), Duration(0)),
                                       keepaliveWakeCap);
    wake->waitChange(seen, std::chrono::steady_clock::now() + wait);
  }

  // The cancel ends an echo still being sent, and the receive waits for its thread, which uses
  // this object. Closing done comes last, since it releases whoever waits in the stop.
  cancel();
  if (pending) pending->receive();
  ctxWatch();
  done->close();
}

// An empty deadline removes the limit. A replaced session is refused.
Error Harborline::setSessionWriteDeadline(const sstpConnSession& session, std::optional<MonoTime> deadline) {
  if (!isConnSessionCurrent(session)) return errConnectionClosing;
  return session.conn->setWriteDeadline(deadline);
}

Error Harborline::sendEchoForSession(const ContextPtr& parent, const sstpConnSession& session) {
  auto header = sstpControlHeader(SSTP_MSG_ECHO_REQUEST, 8);
  auto stamp = sstpEchoTimestamp(std::chrono::duration_cast<std::chrono::seconds>(
                                     clock->now().time_since_epoch()).count());
  // The spans point into header and stamp, which must live until the send returns.
  const std::vector<std::span<const uint8_t>> packets[1] = {{header, stamp}};
  return sendWithinEchoLimit(parent, session, packets);
}

// Sends an SSTP echo and, if the engine supplies one, an LCP echo as a data packet, so a server
// that answers only one kind still proves the link alive. The time is taken before the send, so
// that no genuine reply can seem older than the probe.
Result<LinkProbe> Harborline::sendLinkProbe(const ContextPtr& ctx, const sstpConnSession& session) {
  LinkProbe probe;
  probe.sentAt = clock->monotonicNow();
  std::optional<PppEngine::LinkEcho> lcp;
  if (auto ppp = getPPPManager()) lcp = ppp->lcpEchoRequest();
  auto header = sstpControlHeader(SSTP_MSG_ECHO_REQUEST, 8);
  auto stamp = sstpEchoTimestamp(std::chrono::duration_cast<std::chrono::seconds>(
                                     clock->now().time_since_epoch()).count());
  std::vector<std::vector<std::span<const uint8_t>>> packets = {{header, stamp}};
  uint8_t dataHeader[kSstpDataHeaderLen];
  if (lcp) {
    putSstpDataHeader(dataHeader, lcp->frame.size());
    packets.push_back({dataHeader, lcp->frame});
    probe.lcpEchoID = lcp->id;
  }
  if (Error err = sendWithinEchoLimit(ctx, session, packets)) return Fail(err);
  return probe;
}

// Replies from before the probe do not count. An SSTP response is matched by time alone, an LCP
// reply also by its id: after a probe with id 7, a reply with id 6 is ignored.
bool LinkProbe::answeredBy(uint16_t msgType, std::span<const uint8_t> body, MonoTime receivedAt) const {
  if (receivedAt < sentAt) return false;
  if (msgType == SSTP_MSG_ECHO_RESPONSE) return true;
  return msgType == SSTP_MSG_DATA && lcpEchoID && isLCPEchoReply(body, *lcpEchoID);
}

Error Harborline::sendWithinEchoLimit(const ContextPtr& parent, const sstpConnSession& session,
                                      std::span<const std::vector<std::span<const uint8_t>>> packets) {
  // One limit covers both the wait for the send lock and the writes.
  const Duration limit = echoWriteTimeout > Duration(0) ? echoWriteTimeout : kEchoSendLimit;
  auto w = WithTimeout(parent ? parent : Background(), limit);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{w.cancel};

  // Never queue behind a writer that is stuck: poll the lock every
  // millisecond until the limit.
  std::unique_lock lock(sendMutex, std::defer_lock);
  while (!lock.try_lock()) {
    if (w.ctx->waitFor(std::chrono::milliseconds(1))) return w.ctx->err();
  }
  // The lock may be won just as the limit ends; nothing is written then.
  if (auto err = w.ctx->err()) return err;
  if (!isConnSessionCurrent(session) || !IsConnected()) return errConnectionClosing;
  if (auto err = setSessionWriteDeadline(session, w.ctx->deadline())) return err;

  // A write still blocked when the limit ends is cut by closing the I/O.
  StopFunc watcher = AfterFunc(w.ctx, [this, session] { closeSessionIO(session); });
  Error writeErr;
  for (const auto& packet : packets) {
    if ((writeErr = writeConnBuffersLocked(session.conn, packet))) break;
  }
  watcher();
  // Without this, the expired deadline would fail later writes by other senders on the same
  // connection.
  setSessionWriteDeadline(session, std::nullopt);
  // The context's error comes first, because closing the I/O at the limit makes the write fail
  // with a less telling one.
  if (auto err = w.ctx->err()) return err;
  return writeErr;
}

// Without a live connection the session check fails and the result is errConnectionClosing.
Error Harborline::sendSstpEchoRequest() { return sendEchoForSession(currentConnectLifecycle(), currentConnSession()); }

std::pair<MonoTime, Duration> Harborline::getHeartbeatState() const {
  std::lock_guard lock(heartbeatMutex);
  return {lastEchoResponseTime, echoResponseTimeout};
}

// Sets the point from which keepaliveTimedOut counts silence; a later server packet still takes
// precedence.
void Harborline::setLastEchoResponseTime(MonoTime t) {
  std::lock_guard lock(heartbeatMutex);
  lastEchoResponseTime = t;
}

// Sends a probe and reads until an answer, a failure or the limit. Once the probe has begun, any
// failure closes the session's I/O, so a caller that gets false cannot go on using this link.
bool Harborline::verifyConnectionHealth() {
  if (!IsConnected() || currentConnectLifecycle()->isDone()) return false;
  auto reader = acquireConnReader();
  if (!reader) return false;
  const sstpConnReaderPtr r = *reader;
  const sstpConnSession session{r->conn, r->generation};
  const Duration limit = connectionHealthTimeout > Duration(0) ? connectionHealthTimeout : kHealthProbeLimit;
  // Derived from the connect lifecycle, so a disconnect also ends the probe.
  auto probe = WithTimeout(currentConnectLifecycle(), limit);
  StopFunc watcher = AfterFunc(probe.ctx, [this, session] { closeSessionIO(session); });

  r->startReading();
  bool ok = false;
  auto sent = sendLinkProbe(probe.ctx, session);
  if (!sent) {
    // The server dropped the link before the probe went out: the write met
    // its reset, or its end already waits in the reader.
    Error end = sent.error();
    sstpReadResult waiting;
    if (!isServerHangUp(end) && r->nextResult(waiting, std::chrono::steady_clock::now()) == sstpConnReader::Wait::Ok)
      end = waiting.err;
    if (isServerHangUp(end)) noteCallEnded(session, serverClosedConnection(end));
  } else {
    const MonoTime until = probe.ctx->deadline().value_or(std::chrono::steady_clock::now() + limit);
    for (;;) {
      sstpReadResult result;
      if (r->nextResult(result, until) != sstpConnReader::Wait::Ok) break;
      // The server hung up on the link under test: that is why it failed.
      if (isServerHangUp(result.err)) noteCallEnded(session, serverClosedConnection(result.err));
      if (result.err || !isConnSessionCurrent(session) || r->stop->closed()) break;
      // Packets read here are taken from the shared reader, so each one goes through the normal
      // handling first and no session traffic is lost. A true result ends the probe as failed.
      if (handleMessageForSession(session, result.msgType, result.data)) break;
      if (sent->answeredBy(result.msgType, result.data, result.receivedAt)) {
        ok = !probe.ctx->isDone();
        break;
      }
    }
  }
  watcher();
  // The limit may have ended after the answer was accepted, and the watcher may then have closed
  // the I/O. This must be tested before probe.cancel(), which ends the context itself.
  if (probe.ctx->isDone()) ok = false;
  probe.cancel();
  if (!ok) closeSessionIO(session);
  return ok;
}

}  // namespace tessaro
