#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/i18n.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

// Other writers of the same file (an earlier session's logger still
// finishing) are noticed at least this often.
constexpr int64_t kRecheckBytes = 64 * 1024;

// 0600: the log holds addresses, user names and server answers. The name
// may be a person's (a configuration's "log_file"), so a link is followed
// as any program's log would be. A character device there (/dev/null to
// keep no log) takes lines without ever blocking and, its size staying 0,
// is never rotated; a FIFO or anything else is refused, never opened: a
// FIFO without a reader would hold the first line for ever.
Result<int> openLogFile(const std::string& filename) {
  struct stat named{};
  if (::stat(filename.c_str(), &named) != 0 || !S_ISCHR(named.st_mode))
    return openRegularFile(filename, O_WRONLY | O_APPEND | O_CREAT, FinalLink::kFollow, 0600);
  const int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + filename));
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode)) {
    ::close(fd);
    // Replaced between the two looks: take it as a file like any other.
    return openRegularFile(filename, O_WRONLY | O_APPEND | O_CREAT, FinalLink::kFollow, 0600);
  }
  return fd;
}

}  // namespace

Result<LoggerPtr> NewLogger(const std::string& filename, int level, LogRotation rotation) {
  LoggerPtr logger(new Logger());
  logger->level_.store(level);
  logger->filename_ = filename;
  logger->clock_ = systemClock();
  logger->rotation_ = rotation;
  if (filename.empty()) return logger;
  auto opened = openLogFile(filename);
  if (!opened) {
    const tessaro::Error& cause = opened.error();
    return Fail(tessaro::Error::WithCauses(TranslateGlobal("cannot_open_log_file", filename, cause), {cause}));
  }
  const int fd = *opened;
  logger->fd_ = fd;
  logger->ownsFd_ = true;
  struct stat st{};
  if (::fstat(fd, &st) == 0) logger->size_ = st.st_size;
  return logger;
}

void Logger::refreshFileLocked() {
  sinceCheck_ = 0;
  struct stat own{}, named{};
  if (::fstat(fd_, &own) != 0) return;
  if (::stat(filename_.c_str(), &named) != 0 || named.st_dev != own.st_dev || named.st_ino != own.st_ino) {
    auto fd = openLogFile(filename_);
    if (!fd) {
      size_ = own.st_size;
      return;
    }
    ::close(fd_);
    fd_ = *fd;
    if (::fstat(fd_, &own) != 0) own.st_size = 0;
  }
  size_ = own.st_size;
}

void Logger::rotateIfNeededLocked(size_t next) {
  if (!ownsFd_ || fd_ < 0 || rotation_.maxBytes <= 0) return;
  const auto adding = static_cast<int64_t>(next);
  if (size_ + adding <= rotation_.maxBytes && sinceCheck_ < kRecheckBytes) return;
  refreshFileLocked();
  // A line longer than the whole limit still goes into a file of its own.
  if (size_ == 0 || size_ + adding <= rotation_.maxBytes) return;
  if (rotation_.keepFiles <= 0) {
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
    return;
  }
  auto older = [this](int n) { return filename_ + "." + std::to_string(n); };
  for (int n = rotation_.keepFiles - 1; n >= 1; --n) ::rename(older(n).c_str(), older(n + 1).c_str());
  if (::rename(filename_.c_str(), older(1).c_str()) != 0) return;
  // Should a fresh file not open, lines go on into the moved one.
  auto fd = openLogFile(filename_);
  if (!fd) return;
  ::close(fd_);
  fd_ = *fd;
  size_ = 0;
}

Logger::~Logger() { Close(); }

void Logger::Close() {
  std::lock_guard lock(writeMu_);
  if (ownsFd_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Logger::SetSink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::unique_lock lock(sinkMu_);
  sink_ = std::move(next);
}

void Logger::SetTraceSink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::unique_lock lock(sinkMu_);
  traceSink_ = std::move(next);
}

bool Logger::hasSink() const {
  std::shared_lock lock(sinkMu_);
  return sink_ != nullptr;
}

void Logger::SetClock(std::shared_ptr<Clock> clock) {
  std::unique_lock lock(sinkMu_);
  clock_ = clock ? std::move(clock) : systemClock();
}

std::string Logger::getLevelString(int level) {
  switch (level) {
    case LevelError: return "ERROR";
    case LevelWarn: return "WARN";
    case LevelInfo: return "INFO";
    case LevelDebug: return "DEBUG";
    case LevelTrace: return "TRACE";
    default: return "UNKNOWN";
  }
}

WallTime Logger::now() const {
  std::shared_ptr<Clock> clock;
  {
    std::shared_lock lock(sinkMu_);
    clock = clock_;
  }
  return clock ? clock->now() : std::chrono::system_clock::now();
}

std::string Logger::formatMessage(int level, std::string_view category, const std::string& message) const {
  return formatAt(now(), level, category, message);
}

void Logger::logBilingual(int level, std::string_view category, const std::string& message,
                          const BilingualText& messages) {
  if (!shouldLog(level)) return;
  const WallTime at = now();
  BilingualText lines;
  if (!messages.empty()) {
    lines = {formatAt(at, level, category, messages.English), formatAt(at, level, category, messages.Chinese)};
  }
  writeMessage(formatAt(at, level, category, message), lines);
}

std::string Logger::formatAt(WallTime at, int level, std::string_view category, const std::string& message) {
  std::string stamp = formatLogTime(at);
  if (!category.empty()) {
    return Sprintf("[%s] [%-5s] [%-5s] %s", stamp, getLevelString(level), category, message);
  }
  return Sprintf("[%s] [%-5s] %s", stamp, getLevelString(level), message);
}

void Logger::writeMessage(const std::string& line, const BilingualText& lines) {
  writeLine(line);
  std::shared_ptr<const LogSink> sink;
  {
    std::shared_lock lock(sinkMu_);
    sink = sink_;
  }
  if (sink) (*sink)(sinkLevelWord(line), line, lines);
}

void Logger::writeTrace(const std::string& line) {
  writeLine(line);
  std::shared_ptr<const LogSink> sink;
  {
    std::shared_lock lock(sinkMu_);
    sink = traceSink_;
  }
  if (sink) (*sink)(sinkLevelWord(line), line, {});
}

void Logger::writeLine(const std::string& line) {
  std::string out = line + "\n";
  std::lock_guard lock(writeMu_);
  rotateIfNeededLocked(out.size());
  if (fd_ >= 0) {
    // Errors of the write itself are not reported; a short write is
    // continued so one line is never left half-written by this call.
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
      size_ += n;
      sinceCheck_ += n;
    }
  }
}

std::string Logger::sinkLevelWord(std::string_view line) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"[ERROR", "error"}, {"[WARN", "warn"}, {"[DEBUG", "debug"}, {"[TRACE", "trace"}};
  for (const auto& [marker, word] : kWords) {
    if (line.find(marker) != std::string_view::npos) return std::string(word);
  }
  return "info";
}

std::string Logger::callerPrefix(const std::source_location& where) {
  std::string_view file = where.file_name();
  std::string_view function = where.function_name();
  if (file.empty() || where.line() == 0) return "";
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  // "void tessaro::Harborline::connect(int) const" -> "connect": drop a
  // template note, the last parameter list (the one belonging to the
  // function itself, not to an enclosing one of a local class), then the
  // qualifiers and the return type.
  if (size_t with = function.rfind(" [with "); with != std::string_view::npos) function = function.substr(0, with);
  auto dropParameters = [&function] {
    size_t close = function.rfind(')');
    if (close == std::string_view::npos) return;
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (function[i] == ')') ++depth;
      if (function[i] == '(' && --depth == 0) {
        function = function.substr(0, i);
        return;
      }
    }
  };
  dropParameters();
  // A lambda is named after the function it was written in.
  while (function.ends_with("::<lambda")) {
    function.remove_suffix(std::string_view("::<lambda").size());
    dropParameters();
  }
  if (size_t colons = function.rfind("::"); colons != std::string_view::npos) function.remove_prefix(colons + 2);
  if (size_t blank = function.rfind(' '); blank != std::string_view::npos) function.remove_prefix(blank + 1);
  return Sprintf("[%s:%d %s] ", file, static_cast<int64_t>(where.line()), function);
}

LoggerPtr globalLogger() {
  // A function-local static: concurrent first calls leave exactly one logger.
  static const LoggerPtr logger = [] {
    auto made = NewLogger("", LevelInfo);
    return made ? *made : nullptr;  // standard output cannot fail to open
  }();
  return logger;
}

}  // namespace tessaro
