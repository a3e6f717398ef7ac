// The frame reader of one connection generation: one thread turns the TLS
// byte stream into SSTP messages (validating headers and resynchronising
// after garbage) and hands them over through a queue of one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/i18n.h"
#include "runtime/error.h"
#include "runtime/once.h"
#include "runtime/time.h"
#include "tunnel/sstp/http_exchange.h"
#include "tunnel/sstp/log_burst_limiter.h"
#include "tunnel/signal.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

class Harborline;

struct sstpReadResult {
  uint16_t msgType = 0;  // 0 for data packets
  std::vector<uint8_t> data;
  Error err;
  MonoTime receivedAt{};
  // IPv4 packets the reader delivered itself (see setInlineDataDelivery)
  // between the previous result and this one, so that a consumer can count
  // them in the stream's order.
  uint64_t deliveredBefore = 0;
};

class sstpConnReader : public std::enable_shared_from_this<sstpConnReader> {
 public:
  sstpConnReader(Harborline* client, ConnPtr conn, std::shared_ptr<BufferedReader> reader, uint64_t generation,
                 MonoTime createdAt);

  // Starts the reader thread the first time only.
  void startReading();
  // Closes `stop` once; the thread ends at its next check.
  void stopReading();

  enum class Wait { Ok, Closed, Timeout };
  // Next result; Closed once the queue is closed and drained or stop is
  // closed. Waits until `until` (no limit when nullopt). The body buffer
  // that `out` held before goes back to the reader for a later packet, so
  // a consumer that keeps passing the same result costs no allocation.
  Wait nextResult(sstpReadResult& out, std::optional<MonoTime> until = std::nullopt);

  // While on, the reader thread hands every IPv4 data packet straight to
  // the session's message dispatch (handleMessageForSession) instead of
  // queueing it, so steady traffic needs no hand-off between threads; other
  // messages still go through the queue, and a failed delivery reaches the
  // consumer as that packet's result. The message loop turns it on for the
  // time it runs. Each result says how many packets went this way just
  // before it.
  void setInlineDataDelivery(bool on);

  // Fills `out` entirely through the timed reader.
  Error readFull(std::span<uint8_t> out);

  // When the last well-formed packet of this generation arrived (whatever
  // its type): proof that the server still sends. nullopt before the first.
  std::optional<MonoTime> lastPacketAt() const;

  // The reader's protocol-error lines of this generation go through one
  // limiter, so garbage on the stream cannot flood the log:
  // kProtocolLogBurst lines per kProtocolLogWindow, then a count of the rest.
  static constexpr int64_t kProtocolLogBurst = 24;
  static constexpr Duration kProtocolLogWindow = std::chrono::seconds(10);
  bool protocolLineEnabled(int level) const;
  void writeProtocolLine(int level, std::string_view category, const std::string& text, const BilingualText& texts);
  // Reports the lines suppressed so far (at the end of the generation).
  void flushProtocolLines();

  Harborline* client;
  ConnPtr conn;
  std::shared_ptr<BufferedReader> reader;
  uint64_t generation;
  Once streamOnce;
  Once stopOnce;
  SignalPtr stop = std::make_shared<Signal>();
  SignalPtr done = std::make_shared<Signal>();
  // Touched only by the reader thread.
  int64_t protocolErrors = 0;
  MonoTime bufferReceivedAt{};
  MonoTime frameReceivedAt{};
  LogBurstLimiter protocolLog{kProtocolLogBurst, kProtocolLogWindow};

 private:
  friend class Harborline;
  // The queue `frames` of capacity 1. `next` receives a spare body buffer
  // for the following read (empty when none is spare).
  bool putResult(sstpReadResult result, std::vector<uint8_t>& next);
  // Keeps a consumer's used body buffer for a later read.
  void recycleLocked(std::vector<uint8_t>&& used);
  void closeFrames();
  void run();
  Result<size_t> timedRead(std::span<uint8_t> out);

  std::atomic<bool> inlineData_{false};
  // lastPacketAt as a count since the clock's epoch; 0: none yet.
  std::atomic<MonoTime::rep> lastPacketAt_{0};
  uint64_t deliveredSinceResult_ = 0;  // reader thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<sstpReadResult> slot_;
  bool framesClosed_ = false;
  // Body buffers handed back by the consumer; the reader and its consumer
  // pass three buffers around between them in steady state.
  static constexpr size_t kSpareBodies = 4;
  std::vector<std::vector<uint8_t>> spare_;
};
using sstpConnReaderPtr = std::shared_ptr<sstpConnReader>;

// A PPP frame carrying IPv4 (protocol 00 21, with or without the address
// and control fields FF 03).
bool isIPv4PPPFrame(std::span<const uint8_t> frame);

// A violation of the SSTP framing that the reader found itself: its text
// begins with "PROTOCOL_ERROR:" in every language.
bool isSstpProtocolError(const Error& err);

}  // namespace tessaro
