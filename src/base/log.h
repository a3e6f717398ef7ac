// The client's core log: one line per event, "[time] [LEVEL] [CAT  ] message",
// to an append-only file or standard output, with an optional sink that the
// session turns into log events for the window.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/format.h"

namespace tessaro {

enum LogLevel : int { LevelError = 0, LevelWarn = 1, LevelInfo = 2, LevelDebug = 3, LevelTrace = 4 };

// (lower-case level word, line without newline)
using LogSink = std::function<void(const std::string& level, const std::string& line)>;

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// NewLogger: "" writes to standard output.
Result<LoggerPtr> NewLogger(const std::string& filename, int level);

class Logger {
 public:
  ~Logger();

  void SetLevel(int level) { level_.store(level); }
  int GetLevel() const { return level_.load(); }
  bool shouldLog(int level) const { return GetLevel() >= level; }
  void Close();
  void SetSink(LogSink sink);

  template <typename... A> void Error(std::string_view f, const A&... a) { logAt(LevelError, "", f, a...); }
  template <typename... A> void Warn(std::string_view f, const A&... a) { logAt(LevelWarn, "", f, a...); }
  template <typename... A> void Info(std::string_view f, const A&... a) { logAt(LevelInfo, "", f, a...); }
  template <typename... A> void Debug(std::string_view f, const A&... a) { logAt(LevelDebug, "", f, a...); }
  template <typename... A> void Trace(std::string_view f, const A&... a) { logAt(LevelTrace, "", f, a...); }
  template <typename... A> void ErrorWithCategory(std::string_view c, std::string_view f, const A&... a) { logAt(LevelError, c, f, a...); }
  template <typename... A> void WarnWithCategory(std::string_view c, std::string_view f, const A&... a) { logAt(LevelWarn, c, f, a...); }
  template <typename... A> void InfoWithCategory(std::string_view c, std::string_view f, const A&... a) { logAt(LevelInfo, c, f, a...); }
  template <typename... A> void DebugWithCategory(std::string_view c, std::string_view f, const A&... a) { logAt(LevelDebug, c, f, a...); }
  template <typename... A> void TraceWithCategory(std::string_view c, std::string_view f, const A&... a) { logAt(LevelTrace, c, f, a...); }

  // Formats only when the level passes.
  template <typename... A>
  void logAt(int level, std::string_view category, std::string_view f, const A&... a) {
    if (!shouldLog(level)) return;
    writeMessage(formatMessage(level, category, Sprintf(f, a...)));
  }

  std::string formatMessage(int level, std::string_view category, const std::string& message) const;
  void writeMessage(const std::string& line);
  static std::string getLevelString(int level);

 private:
  friend Result<LoggerPtr> NewLogger(const std::string& filename, int level);
  Logger() = default;

  std::shared_mutex sinkMu_;
  LogSink sink_;
  std::atomic<int> level_{LevelInfo};
  std::mutex writeMu_;
  FILE* file_ = nullptr;  // null: standard output
  std::string filename_;
};

// Package-level logging through a lazily created stdout logger at INFO.
LoggerPtr globalLogger();
template <typename... A> void LogError(std::string_view f, const A&... a) { globalLogger()->Error(f, a...); }
template <typename... A> void LogWarn(std::string_view f, const A&... a) { globalLogger()->Warn(f, a...); }
template <typename... A> void LogInfo(std::string_view f, const A&... a) { globalLogger()->Info(f, a...); }
template <typename... A> void LogDebug(std::string_view f, const A&... a) { globalLogger()->Debug(f, a...); }

}  // namespace tessaro
