/*
 * Plays the far end of a connection: the test feeds chunks and errors, read() hands them out in
 * order and write() records what it is given. One mutex guards the state, and one condition
 * variable serves readers, held writers and waitWrites(), so a change that can end a wait notifies
 * them all. Closing comes first: after closeRaw() both read() and write() fail, whatever is queued
 * or set.
 */
#include "scripted_conn.h"

#include <algorithm>
#include <cstring>

namespace tessaro::fakes {

void ScriptedConn::feed(std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mu_);
    script_.emplace_back(std::move(bytes));
  }
  cv_.notify_all();
}

void ScriptedConn::feedError(Error err) {
  {
    std::lock_guard lock(mu_);
    script_.emplace_back(std::move(err));
  }
  cv_.notify_all();
}

void ScriptedConn::failWrites(Error err) {
  // No notify here, since a write error ends no wait; a held write meets it once released.
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
}

void ScriptedConn::honourWriteDeadline(bool honour) {
  {
    std::lock_guard lock(mu_);
    honourWriteDeadline_ = honour;
  }
  cv_.notify_all();
}

void ScriptedConn::holdWrites(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  cv_.notify_all();
}

std::vector<std::vector<uint8_t>> ScriptedConn::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<uint8_t> ScriptedConn::written() const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> all;
  for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
  return all;
}

size_t ScriptedConn::writeCount() const {
  std::lock_guard lock(mu_);
  return writes_.size();
}

bool ScriptedConn::waitWrites(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // n is a total since construction, not since this call, so a count already reached returns true
  // at once.
  return cv_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
}

bool ScriptedConn::closedRaw() const {
  std::lock_guard lock(mu_);
  return closedRaw_;
}

bool ScriptedConn::closedTls() const {
  std::lock_guard lock(mu_);
  return closedTls_;
}

std::optional<MonoTime> ScriptedConn::writeDeadline() const {
  std::lock_guard lock(mu_);
  return writeDeadline_;
}

Result<size_t> ScriptedConn::read(std::span<uint8_t> buffer) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked at before the script, so chunks still queued are not delivered after closeRaw().
    if (closedRaw_) return Fail(ErrNetClosed);
    if (!script_.empty()) break;
    if (readDeadline_) {
      // A feed or a close can land just as the time runs out, so both are checked again before
      // giving up. Any other wake-up goes round the loop and picks up a changed deadline.
      if (cv_.wait_until(lock, *readDeadline_) == std::cv_status::timeout && script_.empty() && !closedRaw_)
        return Fail(ErrIOTimeout);
    } else {
      cv_.wait(lock);
    }
  }
  auto& front = script_.front();
  if (auto* err = std::get_if<Error>(&front)) {
    Error e = *err;
    // A connection that failed keeps failing, as a socket does.
    if (script_.size() > 1) script_.pop_front();
    return Fail(e);
  }
  auto& bytes = std::get<std::vector<uint8_t>>(front);
  // A 10-byte chunk read with a 4-byte buffer comes out as 4, 4 and 2 bytes. An empty chunk makes
  // one read return 0.
  size_t n = std::min(buffer.size(), bytes.size());
  std::memcpy(buffer.data(), bytes.data(), n);
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
  if (bytes.empty()) script_.pop_front();
  return n;
}

Result<size_t> ScriptedConn::write(std::span<const uint8_t> buffer) {
  std::unique_lock lock(mu_);
  // A held write gives up at the write deadline, as a socket's does.
  for (;;) {
    if (!hold_ || closedRaw_) break;
    // A deadline that is not honoured leaves the write blocked until holdWrites(false) or
    // closeRaw().
    if (!writeDeadline_ || !honourWriteDeadline_) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *writeDeadline_) == std::cv_status::timeout && hold_ && !closedRaw_) {
      return Fail(ErrIOTimeout);
    }
  }
  if (closedRaw_) return Fail(ErrNetClosed);
  if (writeErr_) return Fail(writeErr_);
  // Recorded only after the hold and both failure checks, so writeCount() leaves out writes that
  // failed.
  writes_.emplace_back(buffer.begin(), buffer.end());
  lock.unlock();
  cv_.notify_all();
  return buffer.size();
}

Error ScriptedConn::setReadDeadline(std::optional<MonoTime> deadline) {
  {
    std::lock_guard lock(mu_);
    readDeadline_ = deadline;
  }
  cv_.notify_all();
  return {};
}

Error ScriptedConn::setWriteDeadline(std::optional<MonoTime> deadline) {
  {
    std::lock_guard lock(mu_);
    writeDeadline_ = deadline;
  }
  cv_.notify_all();
  return {};
}

void ScriptedConn::closeRaw() {
  {
    std::lock_guard lock(mu_);
    closedRaw_ = true;
  }
  cv_.notify_all();
}

void ScriptedConn::close() {
  {
    std::lock_guard lock(mu_);
    closedTls_ = true;
  }
  // Called outside the block above, because closeRaw() takes mu_ itself and the mutex is not
  // recursive.
  closeRaw();
}

}  // namespace tessaro::fakes
