// Leaving a connection politely, the keepalive's verdict on a dead link, and
// why a call ended when the server ended it or broke it.
#include <cerrno>
#include <thread>

#include "tunnel/client.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {

namespace {

// The goodbye must never hold up the failure it follows.
constexpr Duration kLeaveLimit = std::chrono::seconds(1);

}  // namespace

void Harborline::leaveConnSessionPolitely(const sstpConnSession& session, std::span<const uint8_t> pppFarewell) {
  if (!session.conn) return;
  // The server closes its end once it has our goodbye; that end of stream
  // is no failure of the reader.
  stopSessionReader(session);
  if (isConnSessionCurrent(session)) {
    const MonoTime deadline = std::chrono::steady_clock::now() + kLeaveLimit;
    (void)session.conn->setWriteDeadline(deadline);
    // A writer stuck on the send lock is not waited for past the deadline.
    std::unique_lock lock(sendMutex, std::defer_lock);
    while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (lock.owns_lock() && isConnSessionCurrent(session)) {
      Error err;
      if (!pppFarewell.empty() && pppFarewell.size() <= kSstpMaxDataFrame) {
        uint8_t header[kSstpDataHeaderLen];
        putSstpDataHeader(header, pppFarewell.size());
        const std::span<const uint8_t> parts[2] = {header, pppFarewell};
        err = writeConnBuffersLocked(session.conn, parts);
      }
      if (!err) {
        const auto message = sstpControlHeader(SSTP_MSG_CALL_DISCONNECT, 0);
        const std::span<const uint8_t> parts[1] = {message};
        err = writeConnBuffersLocked(session.conn, parts);
      }
      if (err && !isExpectedConnCloseError(err))
        logWithLevel(LevelDebug, "CONN", "Leaving the connection: goodbye not delivered: %v", err);
    }
    if (lock.owns_lock()) lock.unlock();
    // The TLS close alert (skipped when a writer is stuck in the library).
    session.conn->close();
  }
  closeSessionIO(session);
}

void Harborline::noteLinkDead(const sstpConnSession& session, const std::string& reason) {
  logWithLevel(LevelWarn, "CONN", "%s", reason);
  std::unique_lock lock(mutex);
  linkDeadReason = reason;
  linkDeadGeneration = session.generation;
}

std::optional<std::string> Harborline::takeLinkDeadReason(const sstpConnSession& session) {
  std::unique_lock lock(mutex);
  if (linkDeadReason.empty() || linkDeadGeneration != session.generation) return std::nullopt;
  std::string reason = std::move(linkDeadReason);
  linkDeadReason.clear();
  linkDeadGeneration = 0;
  return reason;
}

void Harborline::noteCallEnded(const sstpConnSession& session, const Error& cause) {
  std::unique_lock lock(mutex);
  if (callEndGeneration == session.generation && callEndError) return;
  callEndError = cause;
  callEndGeneration = session.generation;
}

Error Harborline::callEndCause(const sstpConnSession& session) const {
  std::shared_lock lock(mutex);
  if (session.generation == 0 || callEndGeneration != session.generation) return {};
  return callEndError;
}

Error Harborline::serverClosedConnection(const Error& endOfStream) const {
  return trError("sstp_server_closed_connection", {endOfStream, errServerClosedConnection});
}

bool isEndOfStream(const Error& err) { return errorIs(err, ErrEOF) || errorIs(err, ErrUnexpectedEOF); }

bool isServerHangUp(const Error& err) { return isEndOfStream(err) || errorHasErrno(err, {ECONNRESET, EPIPE}); }

}  // namespace tessaro
