// The client's core log: one line per event, "[time] [LEVEL] [CAT  ] message",
// to an append-only file or standard output, with an optional sink that the
// session turns into log events for the window.
//
// Lines are written as they were formatted. A secret is masked where the
// program puts it into a text (an address with a password goes through
// text::redactedURL), never by searching the finished lines: a password
// that is a common word or a short one would garble every line containing
// it, and where the masks fall would give the password away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/i18n.h"
#include "runtime/error.h"
#include "runtime/format.h"
#include "runtime/time.h"

namespace tessaro {

enum LogLevel : int { LevelError = 0, LevelWarn = 1, LevelInfo = 2, LevelDebug = 3, LevelTrace = 4 };

// (lower-case level word, line without newline, the line as it reads in
// each language of the window when its message came from the catalogue,
// else empty). Called on the logging thread after the line was written,
// with no lock of the logger held, so a sink may log or take its own locks.
using LogSink = std::function<void(const std::string& level, const std::string& line, const BilingualText& lines)>;

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// How a log file is bounded: a line that would take the file past maxBytes
// first moves it to "<name>.1" (an older ".1" to ".2", and so on, keeping
// keepFiles old files) and starts a fresh file. A server can make the
// client log without end; the file must not grow without end with it.
struct LogRotation {
  int64_t maxBytes = 5 * 1024 * 1024;  // 0 or less: never rotated
  int keepFiles = 2;                   // 0: the file is emptied instead
};

// NewLogger: "" writes to standard output. A file is opened for appending,
// created with mode 0600 when missing, and rotated by `rotation`.
Result<LoggerPtr> NewLogger(const std::string& filename, int level, LogRotation rotation = {});

// Format string of LogFunc that captures the caller's position.
struct LogFuncFormat {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  LogFuncFormat(const S& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  std::string_view format;
  std::source_location location;
};

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(int level) { level_.store(level); }
  int GetLevel() const { return level_.load(); }
  bool shouldLog(int level) const { return GetLevel() >= level; }
  // Closes the file (standard output is never closed); later lines are
  // dropped but still reach the sink.
  void Close();
  // Replaces the sink; an empty function removes it.
  void SetSink(LogSink sink);
  // Whether a sink is set: work that only a sink would use can be skipped.
  bool hasSink() const;
  // Replaces the sink of traces (traceAt), called as the sink is; an empty
  // function removes it.
  void SetTraceSink(LogSink sink);

  // The time stamps' source; the system clock unless replaced (tests).
  void SetClock(std::shared_ptr<Clock> clock);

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

  // DEBUG line in category "SYS", the message prefixed with the caller's
  // "[file:line function] ".
  template <typename... A>
  void LogFunc(LogFuncFormat f, const A&... a) {
    if (!shouldLog(LevelDebug)) return;
    writeMessage(formatMessage(LevelDebug, "SYS", callerPrefix(f.location) + Sprintf(f.format, a...)));
  }

  // Formats only when the level passes.
  template <typename... A>
  void logAt(int level, std::string_view category, std::string_view f, const A&... a) {
    if (!shouldLog(level)) return;
    writeMessage(formatMessage(level, category, Sprintf(f, a...)));
  }

  // A trace (a stage's timing and the like, words as key=value for whoever
  // reads the log): written as logAt writes a line, then handed to the
  // trace sink; the sink, which feeds the window's log, never receives it.
  template <typename... A>
  void traceAt(int level, std::string_view category, std::string_view f, const A&... a) {
    if (!shouldLog(level)) return;
    writeTrace(formatMessage(level, category, Sprintf(f, a...)));
  }

  // Writes `message` as logAt does; the sink also receives the line as it
  // reads with `messages`, the message in each language of the window.
  void logBilingual(int level, std::string_view category, const std::string& message, const BilingualText& messages);

  // The line for an already formatted message, without newline.
  std::string formatMessage(int level, std::string_view category, const std::string& message) const;
  // Writes the line and a newline in one write, then hands the line (and
  // `lines`, see LogSink) to the sink.
  void writeMessage(const std::string& line, const BilingualText& lines = {});
  static std::string getLevelString(int level);
  // "error", "warn", "debug" or "trace" when "[" directly followed by that
  // word in capitals occurs in the line (tried in that order), else "info".
  static std::string sinkLevelWord(std::string_view line);
  // "[file:line function] " for a caller; "" when the position is unknown.
  static std::string callerPrefix(const std::source_location& where);

 private:
  friend Result<LoggerPtr> NewLogger(const std::string& filename, int level, LogRotation rotation);
  Logger() = default;
  WallTime now() const;
  static std::string formatAt(WallTime at, int level, std::string_view category, const std::string& message);
  // Writes the line and a newline in one write; nothing reaches a sink.
  void writeLine(const std::string& line);
  // writeLine, then the trace sink.
  void writeTrace(const std::string& line);
  // With writeMu_ held, before `next` bytes are written to the file.
  void rotateIfNeededLocked(size_t next);
  // Takes the file's real size, and follows the name to a new file when
  // another writer has rotated it away.
  void refreshFileLocked();

  mutable std::shared_mutex sinkMu_;  // guards sink_, traceSink_ and clock_
  std::shared_ptr<const LogSink> sink_;
  std::shared_ptr<const LogSink> traceSink_;
  std::shared_ptr<Clock> clock_;
  std::atomic<int> level_{LevelInfo};
  std::mutex writeMu_;  // guards fd_ and serialises lines
  int fd_ = 1;          // 1: standard output; -1: closed
  bool ownsFd_ = false;
  std::string filename_;
  LogRotation rotation_;
  int64_t size_ = 0;        // the file's size as last seen plus what was written since
  int64_t sinceCheck_ = 0;  // bytes written since the size was last taken from the file
};

// Package-level logging through a lazily created stdout logger at INFO.
LoggerPtr globalLogger();
template <typename... A> void LogError(std::string_view f, const A&... a) { globalLogger()->Error(f, a...); }
template <typename... A> void LogWarn(std::string_view f, const A&... a) { globalLogger()->Warn(f, a...); }
template <typename... A> void LogInfo(std::string_view f, const A&... a) { globalLogger()->Info(f, a...); }
template <typename... A> void LogDebug(std::string_view f, const A&... a) { globalLogger()->Debug(f, a...); }

}  // namespace tessaro
