#include "app/gui_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/process_state.h"
#include "base/unique_fd.h"
#include "runtime/format.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

std::mutex& guiLogMu() {
  static std::mutex mu;
  return mu;
}
bool guiLoggingEnabled = false;

// RFC 3339 with whole seconds and the local zone's numeric offset ("Z" for UTC).
std::string localRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return std::string(buf) + Sprintf("%c%02d:%02d", sign, offset / 3600, (offset % 3600) / 60);
}

// One part of the activity log for the export; see readGUIActivityLogForExport.
Result<GUIActivityLogExport> exportedActivityLogPart(const std::string& path) {
  auto opened = openRegularFile(path, O_RDONLY, FinalLink::kRefuse);
  if (!opened) return Fail(opened.error());
  UniqueFd fd(*opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  const size_t size = static_cast<size_t>(info.st_size);
  const size_t from = size > kMaxActivityLogBytes ? size - kMaxActivityLogBytes : 0;
  std::string part(size - from, '\0');
  size_t got = 0;
  while (got < part.size()) {
    const ssize_t n = ::pread(fd.get(), part.data() + got, part.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read " + path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  part.resize(got);
  if (from == 0) return GUIActivityLogExport{std::move(part), 0};
  // The line the cut falls in is left out whole, and the reader is told
  // where the export begins and how much it leaves out.
  size_t omitted = from;
  if (const size_t end = part.find('\n'); end != std::string::npos) {
    part.erase(0, end + 1);
    omitted += end + 1;
  }
  std::string note =
      Sprintf("%s [warn] The export begins mid-log: the oldest %d of the %d bytes of %s are not exported, as "
              "the export takes at most the newest %d bytes of each activity log file\n",
              localRFC3339(std::chrono::system_clock::now()), omitted, size, path, kMaxActivityLogBytes);
  return GUIActivityLogExport{note + part, omitted};
}

}  // namespace

Result<GUIActivityLogExport> readGUIActivityLogForExport() {
  GUIActivityLogExport out;
  for (const std::string& path : {guiOlderActivityLogPath(), guiActivityLogPath()}) {
    auto part = exportedActivityLogPart(path);
    if (!part && part.error().errnum() == ENOENT && path != guiActivityLogPath()) continue;
    if (!part) return part;
    out.Data += part->Data;
    out.OmittedBytes += part->OmittedBytes;
  }
  return out;
}

std::string guiCoreLogPath() {
  std::string dir = guiDataDirectory();
  return dir.empty() ? std::string() : dir + "/logs/core.log";
}

std::string guiActivityLogPath() {
  std::string dir = guiDataDirectory();
  return dir.empty() ? std::string() : dir + "/logs/activity.log";
}

std::string guiOlderActivityLogPath() {
  std::string path = guiActivityLogPath();
  return path.empty() ? path : path + ".1";
}

Error prepareGUILogDirectory(const std::string& path) {
  if (path.empty()) return {};
  return mkdirAll(directoryOf(path), 0700);
}

Error initializeGUIActivityLogging() {
  std::lock_guard lock(guiLogMu());
  if (Error err = prepareGUILogDirectory(guiActivityLogPath())) return err;
  guiLoggingEnabled = true;
  return {};
}

void appendGUIActivityLog(const std::string& level, const std::string& message) {
  std::lock_guard lock(guiLogMu());
  if (!guiLoggingEnabled) return;
  const std::string path = guiActivityLogPath();
  if (path.empty()) return;
  // The log export reads this file back: a FIFO there would hold every
  // line (and the window with it) until a reader came, a link would steer
  // a root process's writes elsewhere. Either is refused and the line lost.
  auto opened = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, FinalLink::kRefuse, 0600);
  if (!opened) return;
  UniqueFd fd(*opened);
  std::string text = message;
  for (char& c : text)
    if (c == '\n') c = ' ';
  std::string line = Sprintf("%s [%s] %s\n", localRFC3339(std::chrono::system_clock::now()), level, text);
  // Each part stays within what the export reads: a line that would take
  // the file past it moves the file to ".1" (over an older one) first.
  if (line.size() > kMaxActivityLogBytes) {
    line.resize(kMaxActivityLogBytes - 1);
    line.push_back('\n');
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0 &&
      static_cast<size_t>(info.st_size) + line.size() > kMaxActivityLogBytes) {
    if (::rename(path.c_str(), guiOlderActivityLogPath().c_str()) != 0) return;
    auto fresh = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, FinalLink::kRefuse, 0600);
    if (!fresh) return;
    fd = UniqueFd(*fresh);
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tessaro
