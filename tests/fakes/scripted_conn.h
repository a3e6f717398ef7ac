// A Conn whose reads are scripted byte chunks and errors and whose writes are
// recorded, for driving the session without a socket.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "tunnel/sstp/tls_conn.h"

namespace tessaro::fakes {

class ScriptedConn : public Conn {
 public:
  // Each read returns at most the rest of one chunk.
  void feed(std::vector<uint8_t> bytes);
  // The last error fed is returned again by every later read.
  void feedError(Error err);
  // Makes every later write fail with `err` (empty: succeed again).
  void failWrites(Error err);
  // While held, writes block until released or closeRaw(), and, when the
  // deadline is honoured, until the write deadline (then ErrIOTimeout).
  void holdWrites(bool hold);
  void honourWriteDeadline(bool honour);

  std::vector<std::vector<uint8_t>> writes() const;  // one entry per write call
  std::vector<uint8_t> written() const;             // all writes joined
  size_t writeCount() const;
  // Waits until at least n writes happened; false on timeout.
  bool waitWrites(size_t n, std::chrono::milliseconds timeout);
  bool closedRaw() const;
  bool closedTls() const;
  std::optional<MonoTime> writeDeadline() const;

  Result<size_t> read(std::span<uint8_t> buffer) override;
  Result<size_t> write(std::span<const uint8_t> buffer) override;
  Error setReadDeadline(std::optional<MonoTime> deadline) override;
  Error setWriteDeadline(std::optional<MonoTime> deadline) override;
  void closeRaw() override;
  void close() override;
  std::string remoteAddress() const override { return "127.0.0.1:443"; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<std::vector<uint8_t>, Error>> script_;
  std::vector<std::vector<uint8_t>> writes_;
  Error writeErr_;
  bool hold_ = false;
  bool honourWriteDeadline_ = false;
  bool closedRaw_ = false;
  bool closedTls_ = false;
  std::optional<MonoTime> readDeadline_;
  std::optional<MonoTime> writeDeadline_;
};

}  // namespace tessaro::fakes
