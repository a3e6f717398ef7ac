// SSTP writers, the frame reader and its resynchronisation.
#include "tunnel/sstp/frame_reader.h"

#include <algorithm>
#include <cerrno>

#include "tunnel/client.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {

namespace {

constexpr const char* kProtocolError = "PROTOCOL_ERROR:";

// A protocol-error line through the reader's limiter; formats nothing
// when the level is not written.
template <typename... A>
void protocolLine(sstpConnReader& r, int level, std::string_view key, const A&... args) {
  if (!r.protocolLineEnabled(level)) return;
  r.writeProtocolLine(level, "SSTP", r.client->tr(key, args...));
}

}  // namespace

bool isExpectedConnCloseError(const Error& err) {
  if (err.ok()) return false;
  if (errorIs(err, errConnectionClosing) || errorIs(err, errConnectionUnavailable) || errorIs(err, ErrNetClosed))
    return true;
  return errorHasErrno(err, {EPIPE, ECONNRESET});
}

// ================= frame reader =================

sstpConnReader::sstpConnReader(Harborline* c, ConnPtr cn, std::shared_ptr<BufferedReader> r, uint64_t gen,
                               MonoTime createdAt)
    : client(c), conn(std::move(cn)), reader(std::move(r)), generation(gen), bufferReceivedAt(createdAt) {
  spare_.reserve(kSpareBodies);
}

// The thread's closure owns a shared_ptr to the reader, which keeps it alive until run() returns.
// The object must therefore already be held by a shared_ptr when this is called.
void sstpConnReader::startReading() {
  streamOnce.run([&] {
    auto self = shared_from_this();
    client->spawn([self] { self->run(); });
  });
}

// Closing stop changes a wait condition without holding mu_. Taking and dropping mu_ before the
// notify makes sure that a thread which has just found stop open is already asleep on cv_, so it
// cannot miss the wake-up.
void sstpConnReader::stopReading() {
  stopOnce.run([&] {
    stop->close();
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
}

// Blocks while the slot is full, so a slow consumer halts reading instead of letting packets pile
// up. Once stop is closed the result is discarded, and false ends the reader loop. Producer and
// consumer wait on the same cv_, hence notify_all.
bool sstpConnReader::putResult(sstpReadResult result, std::vector<uint8_t>& next) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !slot_ || stop->closed(); });
  if (stop->closed()) return false;
  slot_ = std::move(result);
  if (!spare_.empty()) {
    next = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  cv_.notify_all();
  return true;
}

void sstpConnReader::recycleLocked(std::vector<uint8_t>&& used) {
  if (used.capacity() == 0 || spare_.size() >= kSpareBodies) return;
  spare_.push_back(std::move(used));
  used = {};
}

void sstpConnReader::closeFrames() {
  {
    std::lock_guard lock(mu_);
    framesClosed_ = true;
  }
  cv_.notify_all();
}

// After closeFrames a result still in the slot is handed out first, so the read error that ended
// the thread reaches the consumer before Closed does. On Timeout or Closed, out keeps its old
// contents.
sstpConnReader::Wait sstpConnReader::nextResult(sstpReadResult& out, std::optional<MonoTime> until) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return slot_.has_value() || framesClosed_ || stop->closed(); };
  if (until) {
    if (!cv_.wait_until(lock, *until, ready)) return Wait::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  if (!slot_) return Wait::Closed;
  // The old body must be taken out before the assignment below overwrites it and frees its
  // storage.
  recycleLocked(std::move(out.data));
  out = std::move(*slot_);
  slot_.reset();
  lock.unlock();
  cv_.notify_all();
  return Wait::Ok;
}

std::optional<MonoTime> sstpConnReader::lastPacketAt() const {
  const auto at = lastPacketAt_.load(std::memory_order_relaxed);
  if (at == 0) return std::nullopt;
  return MonoTime(MonoTime::duration(at));
}

void sstpConnReader::setInlineDataDelivery(bool on) { inlineData_.store(on, std::memory_order_release); }

// The optional FF 03 is stripped first, so FF 03 00 21 45 and 00 21 45 both match. A bare 00 21
// does not, since no IP byte follows the protocol field.
bool isIPv4PPPFrame(std::span<const uint8_t> frame) {
  if (frame.size() > 4 && frame[0] == 0xFF && frame[1] == 0x03) frame = frame.subspan(2);
  return frame.size() > 2 && frame[0] == 0x00 && frame[1] == 0x21;
}

bool isSstpProtocolError(const Error& err) { return err.message().rfind(kProtocolError, 0) == 0; }

bool sstpConnReader::protocolLineEnabled(int level) const { return level <= client->currentLevel(); }

void sstpConnReader::writeProtocolLine(int level, std::string_view category, const std::string& text) {
  auto d = protocolLog.admit(client->clock->monotonicNow());
  if (d.suppressedBefore > 0)
    client->logKey(LevelWarn, "SSTP", "client.protocol_errors_suppressed", d.suppressedBefore);
  if (!d.write) return;
  if (level == LevelError) client->logError("%s", text);
  else client->logWithLevel(level, category, "%s", text);
}

void sstpConnReader::flushProtocolLines() {
  if (int64_t n = protocolLog.flush(); n > 0)
    client->logKey(LevelWarn, "SSTP", "client.protocol_errors_suppressed", n);
}

// Each pass reads one message and either dispatches it here or queues it. Framing errors are
// queued too and reading goes on, so a later pass can find the stream again; network and closing
// errors are queued as the last result and end the loop.
void sstpConnReader::run() {
  std::vector<uint8_t> body;
  for (;;) {
    if (stop->closed()) break;
    frameReceivedAt = MonoTime{};
    auto [type, err] = client->readSstpMessageInto(*this, body);
    if (!err) lastPacketAt_.store(frameReceivedAt.time_since_epoch().count(), std::memory_order_relaxed);
    // After an inline delivery the body stays in this loop, and the next read reuses its storage.
    // If handling fails, the packet goes through the queue with that error and is not counted in
    // deliveredSinceResult_.
    if (!err && type == SSTP_MSG_DATA && inlineData_.load(std::memory_order_acquire) && isIPv4PPPFrame(body)) {
      // Straight to the dispatch on this thread: no hand-off per packet.
      Error handled = client->handleMessageForSession(sstpConnSession{conn, generation}, type, body);
      if (!handled) {
        ++deliveredSinceResult_;
        continue;
      }
      // The consumer learns of a failed delivery as this packet's result,
      // as if it had handled the packet itself.
      err = handled;
    }
    // Three packets dispatched inline and then a control message give that message deliveredBefore
    // = 3, after which the count restarts.
    sstpReadResult result{type, std::move(body), err, frameReceivedAt, deliveredSinceResult_};
    deliveredSinceResult_ = 0;
    body = {};
    if (!putResult(std::move(result), body)) break;
    if (err && (isNetworkError(err) || errorIs(err, errConnectionClosing) ||
                errorIs(err, errConnectionUnavailable)))
      break;
  }
  // done closes last, so a thread that waits on it finds the suppressed lines reported and the
  // frames closed.
  flushProtocolLines();
  closeFrames();
  done->close();
}

// A read that starts with an empty buffer takes fresh bytes from the connection and sets the
// arrival time; one served from the buffer keeps the earlier time. Two packets that arrive in one
// buffer fill thus share its time, however long the first took to handle. Only the first read of a
// frame sets frameReceivedAt, which run() clears for each message.
Result<size_t> sstpConnReader::timedRead(std::span<uint8_t> out) {
  size_t before = reader ? reader->buffered() : 0;
  auto n = reader ? reader->read(out) : conn->read(out);
  if (n && *n > 0) {
    if (before == 0 || bufferReceivedAt == MonoTime{}) bufferReceivedAt = client->clock->monotonicNow();
    if (frameReceivedAt == MonoTime{}) frameReceivedAt = bufferReceivedAt;
  }
  return n;
}

// An end of stream before the first byte stays ErrEOF, but one after, say, 2 of 4 header bytes
// becomes ErrUnexpectedEOF. A read of zero bytes is treated as an end too, otherwise this loop
// could spin without progress.
Error sstpConnReader::readFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = timedRead(out.subspan(got));
    if (!n) {
      Error err = n.error();
      if (errorIs(err, ErrEOF) && got > 0) err = ErrUnexpectedEOF;
      return client->normalizeConnReadError(conn, err);
    }
    if (*n == 0) return client->normalizeConnReadError(conn, ErrUnexpectedEOF);
    got += *n;
  }
  return {};
}

// ================= session: reading =================

Error Harborline::normalizeConnReadError(const ConnPtr& c, const Error& err) const {
  if (err.ok()) return {};
  // The server's reset ends its stream as its close does: that is its
  // doing, and stays what it is, unlike a read that our own close cut.
  if (isExpectedConnCloseError(err) && !isServerHangUp(err)) return errConnectionClosing;
  // An error from a connection that is closing or has been replaced is reported as closing, so a
  // late failure of an old reader is not taken for one of the current connection.
  std::shared_lock lock(connMutex);
  if (connClosing || !conn || conn != c) return errConnectionClosing;
  return err;
}

std::tuple<uint16_t, std::vector<uint8_t>, Error> Harborline::readSstpMessageFromReader(sstpConnReader& r) {
  std::vector<uint8_t> body;
  auto [type, err] = readSstpMessageInto(r, body);
  return {type, std::move(body), err};
}

// Leaves the payload without its headers in body and returns type 0 for data. Nothing is pushed
// back on an error: the next call reads on from where the failed step stopped.
std::pair<uint16_t, Error> Harborline::readSstpMessageInto(sstpConnReader& r, std::vector<uint8_t>& body) {
  body.clear();
  // A read that fails after its generation was retired (the client is
  // leaving it) is the leave's doing, not a failure to report.
  auto silent = [&r](const Error& e) {
    return errorIs(e, errConnectionClosing) || errorIs(e, errConnectionUnavailable) || r.stop->closed();
  };
  uint8_t header[4];
  if (auto err = r.readFull(header)) {
    if (silent(err)) return {0, err};
    logErrorKey("read_sstp_header_failed", err);
    if (errorHasErrno(err, {EHOSTUNREACH})) {
      startRouteRecovery(tr("client.trigger_read_header_fail"));
    }
    return {0, err};
  }

  if (header[0] != kSstpVersion) {
    ++r.protocolErrors;
    uint16_t length = readBE16(&header[2]);
    protocolLine(r, LevelWarn, "client.received_invalid_sstp_packet", header[0], header[1], length, header[0],
                 header[1], header[2], header[3], r.protocolErrors);
    protocolLine(r, LevelInfo, "client.protocol_resync_attempt");
    bool synced = false;
    for (int p = 1; p < 4; ++p) {
      if (header[p] != kSstpVersion) continue;
      protocolLine(r, LevelInfo, "client.found_possible_version_byte", p);
      uint8_t fresh[4];
      // The bytes from p on are taken as the start of a header. With the version byte at p = 2,
      // header[2] and header[3] become fresh[0] and fresh[1], and two more bytes are read into
      // fresh[2] and fresh[3]. Only the first match is tried.
      std::copy(header + p, header + 4, fresh);
      Error err = r.readFull(std::span<uint8_t>(fresh + (4 - p), static_cast<size_t>(p)));
      if (err) {
        if (silent(err)) return {0, err};
        protocolLine(r, LevelWarn, "client.read_extra_bytes_failed", err);
      } else {
        std::copy(fresh, fresh + 4, header);
        protocolLine(r, LevelInfo, "client.synced_header", header[0], header[1], header[2], header[3]);
        protocolLine(r, LevelInfo, "client.protocol_sync_success");
        r.protocolErrors = 0;
        synced = true;
      }
      break;
    }
    if (!synced) {
      // An accepted header resets the counter, so this fires at the eleventh failed header in a
      // row. The message must start with kProtocolError, because isSstpProtocolError recognises it
      // by that prefix.
      if (r.protocolErrors > 10) {
        protocolLine(r, LevelError, "client.too_many_protocol_errors", r.protocolErrors);
        r.protocolErrors = 0;
        return {0, Errorf("%s too many protocol errors", kProtocolError)};
      }
      protocolLine(r, LevelWarn, "client.protocol_error_invalid_version");
      return {0, Error::New(tr("sstp.invalid_version", header[0]))};
    }
  } else {
    logDebugKey("SSTP", "client.received_valid_sstp_packet", 16, header[1], readBE16(&header[2]));
  }

  // A resync has already set the counter to 0, so this reports only a recovery through a header
  // that was valid as read.
  if (r.protocolErrors > 0) {
    protocolLine(r, LevelInfo, "client.protocol_restored_reset_counter", r.protocolErrors);
    r.protocolErrors = 0;
  }

  const uint8_t kind = header[1];
  const uint16_t length = readBE16(&header[2]);
  uint16_t msgType = 0;
  size_t headerLen = kSstpDataHeaderLen;
  // A data packet's header ends here and msgType stays 0. A control packet has four more header
  // bytes: the first two are the message type, the last two are read but not used.
  if (kind == kSstpKindControl) {
    uint8_t rest[4];
    if (auto err = r.readFull(rest)) {
      if (silent(err)) return {0, err};
      logErrorKey("read_sstp_control_header_failed", err);
      return {0, err};
    }
    msgType = readBE16(&rest[0]);
    headerLen = kSstpControlHeaderLen;
  } else if (kind != kSstpKindData) {
    protocolLine(r, LevelWarn, "client.unsupported_sstp_reserved", kind);
    return {0, Error::New(tr("sstp.unsupported_reserved_field", kind))};
  }

  // The length field counts the header too: a data packet of length 24 leaves 20 body bytes.
  // Without this check the unsigned subtraction below could wrap to a huge size. A length equal to
  // the header's gives an empty body and no further read.
  if (length < headerLen) {
    protocolLine(r, LevelWarn, "client.invalid_sstp_length_field", length, headerLen);
    return {0, Errorf("%s invalid SSTP length field %d", kProtocolError, length)};
  }
  // A recycled buffer keeps its storage: no allocation once the reader
  // has seen a packet of this size.
  body.resize(length - headerLen);
  if (!body.empty()) {
    if (auto err = r.readFull(body)) {
      if (silent(err)) return {0, err};
      logErrorKey("read_sstp_data_failed", err);
      return {0, err};
    }
  }

  if (msgType == 0 && kind == kSstpKindData)
    logDebugKey("DATA", "client.received_sstp_data_packet", length);
  else
    logDebugKey("SSTP", "client.received_sstp_control_packet", msgType, length);
  logDebugKey("SSTP", "client.received_sstp_message_summary", msgType, body.size(), length - headerLen);
  if (receiveStats) receiveStats->addReceived(length, clock->now());
  return {msgType, Error{}};
}

std::tuple<uint16_t, std::vector<uint8_t>, Error> Harborline::receiveSstpMessageFromReader(
    const sstpConnReaderPtr& r) {
  if (!r) return {0, {}, errConnectionUnavailable};
  r->startReading();
  sstpReadResult result;
  if (r->nextResult(result) != sstpConnReader::Wait::Ok) return {0, {}, errConnectionClosing};
  return {result.msgType, std::move(result.data), result.err};
}

// Check the returned error before using the result: when no result was taken, it still holds
// whatever the previous call left in it.
Error Harborline::receiveSstpMessageInto(const sstpConnReaderPtr& r, sstpReadResult& result) {
  if (!r) return errConnectionUnavailable;
  r->startReading();
  if (r->nextResult(result) != sstpConnReader::Wait::Ok) return errConnectionClosing;
  return result.err;
}

// Connection and generation must both match the live ones, so a session that has been replaced
// cannot stop its successor's reader.
void Harborline::stopSessionReader(const sstpConnSession& session) {
  std::shared_lock lock(connMutex);
  if (session.conn && session.conn == conn && session.generation == connGeneration && frameReader)
    frameReader->stopReading();
}

// Stopping comes before closing: the read that the close breaks then finds stop closed and ends
// without an error line in the log. The session's own connection is closed even when it is no
// longer the current one.
void Harborline::closeSessionIO(const sstpConnSession& session) {
  stopSessionReader(session);
  if (session.conn) session.conn->closeRaw();
}

Error Harborline::handleMessageForSession(const sstpConnSession& session, uint16_t msgType,
                                          std::span<const uint8_t> body) {
  return messageDispatch->dispatch(*this, session, msgType, body);
}

// ================= session: writing =================

Error Harborline::sendSstpMessage(uint16_t msgType, std::span<const uint8_t> body) {
  // Writes to whichever connection is live now, while sendSstpMessageForSession stays bound to its
  // session. Header and body go as two spans, so the payload is not copied together here.
  auto c = getConnForIO();
  if (!c) return c.error();
  auto header = sstpControlHeader(msgType, body.size());
  const std::span<const uint8_t> parts[2] = {header, body};
  if (auto err = writeConnBuffers(*c, parts)) return err;
  logDebugKey("SSTP", "sstp.sending_message_type_length", msgType, body.size() + kSstpControlHeaderLen);
  return {};
}

Error Harborline::sendSstpMessageForSession(const sstpConnSession& session, uint16_t msgType,
                                            std::span<const uint8_t> body) {
  auto header = sstpControlHeader(msgType, body.size());
  const std::span<const uint8_t> parts[2] = {header, body};
  if (auto err = writeConnSessionBuffers(session, parts)) return err;
  logDebugKey("SSTP", "sstp.sending_message_type_length", msgType, body.size() + kSstpControlHeaderLen);
  return {};
}

namespace {

Error checkDataFrame(Harborline& s, std::span<const uint8_t> frame) {
  if (frame.empty()) return Error::New(s.tr("packet_is_empty"));
  // 4,095 bytes with the header: the most the 12-bit length field holds.
  if (frame.size() > kSstpMaxDataFrame) return Errorf("SSTP data packet too large: %d", frame.size());
  return {};
}

// Grows the shared send buffer: never shrinks, at least twice the packet.
void ensureSendBuffer(std::vector<uint8_t>& buffer, size_t packetLen) {
  if (buffer.size() < packetLen) buffer.assign(std::max<size_t>(2 * packetLen, 2048), 0);
}

// Writes one whole SSTP packet; the caller holds the send lock.
Error writeWholePacket(const ConnPtr& c, std::span<const uint8_t> packet) {
  auto n = c->write(packet);
  if (!n) return n.error();
  if (*n < packet.size()) return ErrShortWrite;
  return {};
}

}  // namespace

Error Harborline::sendSstpDataPacket(std::span<const uint8_t> frame) {
  if (auto err = checkDataFrame(*this, frame)) return err;
  auto c = getConnForIO();
  if (!c) return c.error();
  if (auto err = writeSstpDataPacket(*c, frame)) {
    if (sendStats) sendStats->addDropped();
    handleNetworkWriteError(err);
    return err;
  }
  if (sendStats) sendStats->addSent(frame.size() + kSstpDataHeaderLen, clock->now());
  logDebugKey("DATA", "send_sstp_packet_length", frame.size() + kSstpDataHeaderLen);
  return {};
}

Error Harborline::writeSstpDataPacket(const ConnPtr& c, std::span<const uint8_t> frame) {
  // sendMutex covers both the shared buffer and the write, so packets do not interleave. The
  // connection was looked up before this lock was taken, so it is compared with the live one
  // again. connMutex is dropped before the write, which can block; the lock order is sendMutex,
  // then connMutex.
  std::lock_guard lock(sendMutex);
  {
    std::shared_lock connLock(connMutex);
    if (!c || c != conn || connClosing) return errConnectionClosing;
  }
  const size_t packetLen = frame.size() + kSstpDataHeaderLen;
  ensureSendBuffer(sendBuffer, packetLen);
  putSstpDataHeader(sendBuffer.data(), frame.size());
  std::copy(frame.begin(), frame.end(), sendBuffer.begin() + kSstpDataHeaderLen);
  return writeWholePacket(c, std::span<const uint8_t>(sendBuffer.data(), packetLen));
}

Error Harborline::sendSstpDataPacketInPlace(std::span<uint8_t> packet) {
  // The caller leaves kSstpDataHeaderLen bytes free at the front for the header. A span too short
  // for that yields an empty frame, which checkDataFrame refuses.
  const auto frame = packet.size() >= kSstpDataHeaderLen ? packet.subspan(kSstpDataHeaderLen) : packet.first(0);
  if (auto err = checkDataFrame(*this, frame)) return err;
  Error err;
  {
    // One lock for the write: the connection shares it, and the live
    // connection is looked up under it, so it cannot change in between.
    std::lock_guard lock(sendMutex);
    auto [c, closing] = getConnSnapshot();
    if (closing) return errConnectionClosing;
    if (!c) return errConnectionUnavailable;
    putSstpDataHeader(packet.data(), frame.size());
    err = writeWholePacket(c, packet);
  }
  // Handled after sendMutex is released, so other senders do not wait for the error handling.
  if (err) {
    if (sendStats) sendStats->addDropped();
    handleNetworkWriteError(err);
    return err;
  }
  if (sendStats) sendStats->addSent(packet.size(), clock->now());
  logDebugKey("DATA", "send_sstp_packet_length", packet.size());
  return {};
}

Error Harborline::sendSstpDataPacketForSessionWithGateway(const sstpConnSession& session,
                                                          std::span<const uint8_t> frame, ServiceReplyGate* gateway) {
  if (auto err = checkDataFrame(*this, frame)) return err;
  return sendDataPacketForSession(session, frame, gateway, [&]() -> std::span<const uint8_t> {
    const size_t packetLen = frame.size() + kSstpDataHeaderLen;
    ensureSendBuffer(sendBuffer, packetLen);
    putSstpDataHeader(sendBuffer.data(), frame.size());
    std::copy(frame.begin(), frame.end(), sendBuffer.begin() + kSstpDataHeaderLen);
    return std::span<const uint8_t>(sendBuffer.data(), packetLen);
  });
}

Error Harborline::sendSstpDataPacketInPlaceForSession(const sstpConnSession& session, std::span<uint8_t> packet,
                                                      ServiceReplyGate* gateway) {
  const auto frame = packet.size() >= kSstpDataHeaderLen ? packet.subspan(kSstpDataHeaderLen) : packet.first(0);
  if (auto err = checkDataFrame(*this, frame)) return err;
  return sendDataPacketForSession(session, frame, gateway, [&]() -> std::span<const uint8_t> {
    putSstpDataHeader(packet.data(), frame.size());
    return packet;
  });
}

// Common path of both session senders. buildPacket runs only under sendMutex, which protects
// sendBuffer, and only after the session check and, with a gateway, the IPv4 filter; a frame
// stopped by those leaves the buffers untouched.
Error Harborline::sendDataPacketForSession(const sstpConnSession& session, std::span<const uint8_t> frame,
                                           ServiceReplyGate* gateway,
                                           FunctionRef<std::span<const uint8_t>()> buildPacket) {
  const size_t packetLen = frame.size() + kSstpDataHeaderLen;
  Error err;
  {
    std::lock_guard lock(sendMutex);
    if (!isConnSessionCurrent(session)) return errConnectionClosing;
    if (!gateway) {
      err = writeWholePacket(session.conn, buildPacket());
    } else {
      // Only IPv4 replies may pass the service-restricted gateway.
      // IPv4 frames with or without the address and control fields.
      const size_t skip = frame.size() > 4 && frame[0] == 0xFF && frame[1] == 0x03 ? 2 : 0;
      // FF 03 00 21 45 gives skip = 2 and 00 21 45 gives skip = 0; the IP packet starts at skip +
      // 2. Other frames are not sent, yet return success and count neither as sent nor as dropped.
      if (frame.size() <= skip + 2 || frame[skip] != 0x00 || frame[skip + 1] != 0x21) return {};
      const std::span<const uint8_t> packet = buildPacket();
      auto current = [&] { return isConnSessionCurrent(session); };
      auto action = [&]() -> Error {
        // Checked again because the gateway decides when the action runs, and the session may have
        // been replaced since the first check.
        if (!current()) return errConnectionClosing;
        // sendMutex is held throughout, so the two-second limit bounds how long a stuck reply can
        // hold up other senders.
        if (auto e = session.conn->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2)))
          return e;
        Error e = writeWholePacket(session.conn, packet);
        // Removed whether or not the write succeeded; left in place, it would cut off later
        // packets on this connection.
        session.conn->setWriteDeadline(std::nullopt);
        return e;
      };
      auto outcome = gateway->writeServiceReply(frame.subspan(skip + 2), action, current);
      if (!outcome.admitted) return {};
      err = outcome.err;
    }
  }
  if (err) {
    if (sendStats) sendStats->addDropped();
    // A late failure of a replaced session still goes back to its caller, but must not set off
    // error handling while another connection is live.
    if (isConnSessionCurrent(session)) {
      handleNetworkWriteError(err);
    }
    return err;
  }
  if (sendStats) sendStats->addSent(packetLen, clock->now());
  logDebugKey("DATA", "send_sstp_packet_length", packetLen);
  return {};
}

}  // namespace tessaro
