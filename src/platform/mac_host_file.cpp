#include "platform/mac_host_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "runtime/format.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro::machost {

const Error ErrUnreadableState = Error::Sentinel("unreadable simulated host state");
const Error ErrStateTooLarge = Error::Sentinel("simulated host state too large");

Error checkStateFileSize(const std::string& path, int64_t bytes) {
  if (bytes <= static_cast<int64_t>(kMaxMacHostStateBytes)) return {};
  return Error::WithCauses(Sprintf("simulated host state %s would grow to %d bytes, more than the %d its reader "
                                   "takes: the change is not made",
                                   path, bytes, kMaxMacHostStateBytes),
                           {ErrStateTooLarge});
}

namespace {

// The state's directory, created private when missing.
Error ensureDirectory(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

uint64_t randomVersion() {
  uint64_t v = 0;
  while (v == 0) {
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<uint64_t>(::time(nullptr));
  }
  return v;
}

// A version no process wrote before: this process's random start, counted
// on, so that a change costs no system call for it.
uint64_t nextVersion() {
  static std::atomic<uint64_t> next{randomVersion()};
  uint64_t v;
  while ((v = next.fetch_add(0x9E3779B97F4A7C15ull)) == 0) {
  }
  return v;
}

}  // namespace

StateFileLock::StateFileLock(const std::string& path, bool exclusive) {
  if ((err_ = ensureDirectory(path))) return;
  // Never a link: the lock file is this program's own.
  auto opened = openRegularFile(path + ".lock", O_RDWR | O_CREAT, FinalLink::kRefuse, 0600);
  if (!opened) {
    err_ = opened.error();
    return;
  }
  fd_ = *opened;
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      err_ = Error::FromErrno(errno, "lock " + path + ".lock");
      return;
    }
  }
}

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t StateFileLock::bumpVersion() {
  if (fd_ < 0) return 0;
  const uint64_t v = nextVersion();
  (void)::pwrite(fd_, &v, sizeof v, 0);
  return v;
}

namespace {

uint64_t versionAt(int fd) {
  uint64_t v = 0;
  if (fd < 0 || ::pread(fd, &v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return 0;
  return v;
}

// The lock file for reading its version; -1 when there is none (or no
// regular file: taking the lock then says why).
int openLockForVersion(const std::string& path) {
  return openRegularFile(path + ".lock", O_RDONLY, FinalLink::kRefuse).value_or(-1);
}

}  // namespace

StateFileSignature stateFileSignature(const std::string& path) {
  StateFileSignature sig;
  int fd = openLockForVersion(path);
  sig.version = versionAt(fd);
  if (fd >= 0) ::close(fd);
  sig.file = kernelnet::fileStamp(path.c_str());
  return sig;
}

StateFileWatch::~StateFileWatch() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

StateFileSignature StateFileWatch::current() {
  StateFileSignature sig;
  sig.file = kernelnet::fileStamp(path_.c_str());
  if (lockFd_ < 0 || sig.file.exists != lockedFor_.exists || sig.file.inode != lockedFor_.inode) {
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = openLockForVersion(path_);
  }
  lockedFor_ = sig.file;
  sig.version = versionAt(lockFd_);
  return sig;
}

namespace {

std::string changeLogPath(const std::string& path) { return path + ".changes"; }

// The log starts over once it is this large or as large as the state.
constexpr int64_t kMinChangeLogBytes = 256 * 1024;

std::string idText(uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

// The first line of a change log: the state it follows.
std::string headerLine(uint64_t id) { return "{\"state\":\"" + idText(id) + "\"}\n"; }

uint64_t idOf(const std::string& text) {
  if (text.size() != 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return 0;
  return std::stoull(text, nullptr, 16);
}

Error unreadableState(const std::string& path, const Error& why) {
  return Error::WithCauses("simulated host state " + path + ": " + why.message(), {ErrUnreadableState, why});
}

// JSON holds UTF-8 text only: a byte string in the state (a command line's
// argument, a device's name) cannot be written, and its change is not kept.
Error unencodableState(const std::string& path, const Json::exception& e) {
  return Error::New("simulated host state " + path + " cannot hold text that is not UTF-8 (" + e.what() +
                    "): the change is not made");
}

// A file no reader of this program can use as it stands: no regular file
// (a FIFO, a directory, a link), or one it may not read. Running out of
// descriptors or memory is no fault of the file.
bool unusableFile(const Error& err) {
  return errorIs(err, ErrNotRegularFile) || err.errnum() == EACCES || err.errnum() == EPERM;
}

// Text the encoder writes between its quotes as it is, as the strings of a
// route are (a direct-route list writes thousands).
bool plainJsonText(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// JSON text of a string, as the encoder writes it. Text that is not UTF-8
// makes the encoder throw (Json::exception): callers catch it.
void appendJsonString(std::string& out, const std::string& text) {
  if (!plainJsonText(text)) {
    out += Json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// One route change, ["+"|"-"|"=", route], as routeFromJson reads the route.
void appendOp(std::string& out, const char* op, const Route& r) {
  out += out.back() == '[' ? "[\"" : ",[\"";
  out += op;
  out += "\",{\"destination\":";
  appendJsonString(out, r.destination);
  out += ",\"gateway\":";
  appendJsonString(out, r.gateway);
  out += ",\"flags\":";
  appendJsonString(out, r.flags);
  out += ",\"interface\":";
  appendJsonString(out, r.interface);
  out += ",\"hopcount\":" + std::to_string(r.hopcount);
  if (r.hopcountLocked) out += ",\"hopcount_locked\":true";
  out += "}]";
}

void appendOps(std::string& out, const char* table, const std::vector<RouteRows::Change>& changes) {
  if (changes.empty()) return;
  out += out.size() > 1 ? ",\"" : "\"";
  out += table;
  out += "\":[";
  for (const auto& c : changes) {
    switch (c.kind) {
      case RouteRows::Change::kAdded:
        appendOp(out, "+", c.row);
        break;
      case RouteRows::Change::kErased:
        appendOp(out, "-", c.row);
        break;
      case RouteRows::Change::kReplaced: {
        auto was = parseRouteRow(c.before), now = parseRouteRow(c.row);
        // The same key keeps its place; another key is another row.
        if (was && now && was->dest == now->dest && was->bits == now->bits && was->scope() == now->scope()) {
          appendOp(out, "=", c.row);
        } else {
          appendOp(out, "-", c.before);
          appendOp(out, "+", c.row);
        }
        break;
      }
    }
  }
  out += ']';
}

// The change as one line of the log.
Result<std::string> changeLine(const std::string& path, const StateFileChange& change) {
  try {
    std::string line = "{";
    if (!change.call.empty()) {
      line += "\"call\":";
      appendJsonString(line, change.call);
    }
    appendOps(line, "extra_routes", change.extraRoutes);
    appendOps(line, "removed_routes", change.removedRoutes);
    if (change.rest) line += std::string(line.size() > 1 ? "," : "") + "\"rest\":" + change.rest->dump();
    return line + "}\n";
  } catch (const Json::exception& e) {
    return Fail(unencodableState(path, e));
  }
}

Error replayOps(RouteRows& rows, const Json& ops) {
  if (!ops.is_array()) return Error::New("route changes are not a list");
  for (const auto& op : ops) {
    if (!op.is_array() || op.size() != 2 || !op[0].is_string()) return Error::New("a route change is not [op, route]");
    auto row = routeFromJson(op[1]);
    if (!row) return row.error();
    const std::string kind = op[0].get<std::string>();
    if (kind == "+" || kind == "=") {
      rows.push_back(std::move(*row));
    } else if (kind == "-") {
      if (auto r = parseRouteRow(*row)) rows.erase(r->dest, r->bits, r->scope());
      else rows.eraseIf([&](const Route& held) { return held == *row; });
    } else {
      return Error::New("unknown route change \"" + kind + "\"");
    }
  }
  return {};
}

// Replays the change log named `id` over `st`; a log of another state is
// left alone.
Error replayChangeLog(const std::string& path, uint64_t id, State& st) {
  auto text = readLimitedPath(changeLogPath(path), kMacHostStateLimits.maxBytes, FinalLink::kRefuse);
  if (!text) {
    if (text.error().errnum() == ENOENT) return {};
    return unusableFile(text.error()) ? Error::New(text.error().message()) : text.error();
  }
  size_t start = 0;
  bool header = true;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    auto line = parseJson(std::string_view(*text).substr(start, nl - start), kMacHostStateLimits);
    if (!line) return Error::Wrap("change log", line.error());
    if (!line->is_object()) return Error::New("a change log line is not a JSON object");
    if (header) {
      header = false;
      const Json& state = line->value("state", Json());
      if (!state.is_string() || idOf(state.get<std::string>()) != id) return {};
      continue;
    }
    if (auto call = line->find("call"); call != line->end()) {
      if (!call->is_string()) return Error::New("a change log call is not a string");
      st.calls.push_back(call->get<std::string>());
    }
    if (auto rest = line->find("rest"); rest != line->end()) {
      auto changed = fromJson(*rest);
      if (!changed) return changed.error();
      RouteRows extra = std::move(st.extraRoutes), removed = std::move(st.removedRoutes);
      std::vector<std::string> calls = std::move(st.calls);
      st = std::move(*changed);
      st.extraRoutes = std::move(extra);
      st.removedRoutes = std::move(removed);
      st.calls = std::move(calls);
    }
    if (auto ops = line->find("extra_routes"); ops != line->end())
      if (Error err = replayOps(st.extraRoutes, *ops)) return err;
    if (auto ops = line->find("removed_routes"); ops != line->end())
      if (Error err = replayOps(st.removedRoutes, *ops)) return err;
  }
  if (st.calls.size() > kMaxRecordedCalls)
    st.calls.erase(st.calls.begin(), st.calls.end() - static_cast<long>(kMaxRecordedCalls));
  return {};
}

}  // namespace

Result<State> readStateFile(const std::string& path, uint64_t* logId) {
  auto fd = openRegularFile(path, O_RDONLY, FinalLink::kRefuse);
  if (!fd) {
    if (unusableFile(fd.error())) return Fail(unreadableState(path, fd.error()));
    return Fail(fd.error());
  }
  auto json = readLimitedJsonFile(*fd, kMacHostStateLimits);
  ::close(*fd);
  if (!json) {
    if (json.error().errnum() != 0) return Fail(Error::Wrap("read " + path, json.error()));
    return Fail(unreadableState(path, json.error()));
  }
  auto st = fromJson(*json);
  if (!st) return Fail(unreadableState(path, st.error()));
  uint64_t id = 0;
  if (auto named = json->find("change_log"); named != json->end() && named->is_string())
    id = idOf(named->get<std::string>());
  if (id != 0) {
    if (Error err = replayChangeLog(path, id, *st)) {
      if (!err.errnum()) return Fail(unreadableState(changeLogPath(path), err));
      return Fail(err);
    }
  }
  if (logId) *logId = id;
  return st;
}

Result<std::string> keepUnreadableStateFile(const std::string& path, StateFileLock&) {
  auto kept = keepUnreadableFile(path);
  if (!kept) return kept;
  const std::string log = changeLogPath(path), keptLog = *kept + ".changes";
  // A directory in the log's place cannot be linked; it goes, as the log would.
  if (::link(log.c_str(), keptLog.c_str()) != 0 && errno != ENOENT &&
      (errno != EPERM || ::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, keptLog.c_str(), RENAME_NOREPLACE) != 0))
    return Fail(Error::FromErrno(errno, "keep " + log + " as " + keptLog));
  return kept;
}

namespace {

// A route table's rows as dump(2) indents them at the root of the state.
std::string routeTableText(const RouteRows& rows) {
  if (rows.empty()) return "[]";
  std::string out = "[";
  for (const Route& r : rows) {
    out += out.size() == 1 ? "\n    {\n      \"destination\": " : ",\n    {\n      \"destination\": ";
    appendJsonString(out, r.destination);
    out += ",\n      \"gateway\": ";
    appendJsonString(out, r.gateway);
    out += ",\n      \"flags\": ";
    appendJsonString(out, r.flags);
    out += ",\n      \"interface\": ";
    appendJsonString(out, r.interface);
    out += ",\n      \"hopcount\": ";
    out += std::to_string(r.hopcount);
    if (r.hopcountLocked) out += ",\n      \"hopcount_locked\": true";
    out += "\n    }";
  }
  return out + "\n  ]";
}

// The state's text as toJson(state).dump(2) has it, with the route tables
// written row by row into their places: the tree of a table of a hundred
// thousand rows costs seconds to build under the sanitizers.
std::string stateText(const State& state, uint64_t id) {
  Json json = toJsonWithoutRoutes(state);
  json["change_log"] = idText(id);
  std::string text = json.dump(2) + "\n";
  for (const auto& [member, rows] : {std::pair{"extra_routes", &state.extraRoutes},
                                     std::pair{"removed_routes", &state.removedRoutes}}) {
    // A root member is the only text on a line indented by two blanks:
    // every string the dump writes has its line ends escaped.
    const std::string empty = std::string("\n  \"") + member + "\": []";
    const size_t at = text.find(empty);
    if (at == std::string::npos || rows->empty()) continue;
    text.replace(at + empty.size() - 2, 2, routeTableText(*rows));
  }
  return text;
}

}  // namespace

Error writeStateFile(const std::string& path, const State& state, StateFileLock& lock, uint64_t* logId) {
  const uint64_t id = randomVersion();
  std::string text;
  try {
    text = stateText(state, id);
  } catch (const Json::exception& e) {
    return unencodableState(path, e);
  }
  if (Error err = checkStateFileSize(path, static_cast<int64_t>(text.size()))) return err;
  if (Error err = ensureDirectory(path)) return err;
  std::string tmp = path + ".tmp";
  // Made anew: whatever a crash or another process left under the name (a
  // FIFO would block an open for writing) is not written through.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::FromErrno(errno, "create " + tmp);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::FromErrno(e, "write " + tmp);
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(e, "rename " + tmp);
  }
  // The old log names the old state: a reader that finds it now passes it by.
  if (::unlink(changeLogPath(path).c_str()) != 0 && errno != ENOENT)
    return Error::FromErrno(errno, "remove " + changeLogPath(path));
  lock.bumpVersion();
  if (logId) *logId = id;
  return {};
}

namespace {

// The length of the log up to the end of its last whole line.
Result<int64_t> wholeLinesSize(int fd, int64_t size) {
  char buf[4096];
  for (int64_t end = size; end > 0;) {
    const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(sizeof buf));
    const size_t want = static_cast<size_t>(end - start);
    ssize_t got;
    do got = ::pread(fd, buf, want, start);
    while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(Error::FromErrno(errno));
    if (static_cast<size_t>(got) != want) return Fail(Error::FromErrno(EIO));
    for (size_t i = want; i > 0; --i)
      if (buf[i - 1] == '\n') return start + static_cast<int64_t>(i);
    end = start;
  }
  return 0;
}

}  // namespace

Json stateApartFromRoutes(State& state) {
  RouteRows extra = std::move(state.extraRoutes), removed = std::move(state.removedRoutes);
  std::vector<std::string> calls = std::move(state.calls);
  Json json = toJson(state);
  state.extraRoutes = std::move(extra);
  state.removedRoutes = std::move(removed);
  state.calls = std::move(calls);
  json.erase("extra_routes");
  json.erase("removed_routes");
  json.erase("calls");
  return json;
}

namespace {

// Sizes are measured without throwing: text that is not UTF-8 is measured
// as the encoder would replace it, and refused when it is written.
std::string measurableDump(const Json& json, int indent) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

int64_t jsonStringBytes(const std::string& text) {
  return static_cast<int64_t>(plainJsonText(text) ? text.size() + 2 : measurableDump(Json(text), -1).size());
}

// One member of a route row in the whole file: its line's indentation,
// the quoted key, ": ", the value and the line's end.
constexpr int64_t rowMemberBytes(std::string_view key, int64_t value) {
  return 6 + static_cast<int64_t>(key.size()) + 2 + 2 + value + 2;
}

// A route row as writeStateFile indents it in its table: "{", a line per
// member, "}" at the row's own indentation.
int64_t routeRowBytes(const Route& r) {
  int64_t bytes = 2 + rowMemberBytes("destination", jsonStringBytes(r.destination)) +
                  rowMemberBytes("gateway", jsonStringBytes(r.gateway)) +
                  rowMemberBytes("flags", jsonStringBytes(r.flags)) +
                  rowMemberBytes("interface", jsonStringBytes(r.interface)) +
                  rowMemberBytes("hopcount", static_cast<int64_t>(std::to_string(r.hopcount).size()));
  if (r.hopcountLocked) bytes += rowMemberBytes("hopcount_locked", 4);
  // The last member ends without a comma; the row ends at its indentation.
  return bytes - 1 + 5;
}

// What the route tables, the call record and the log's name add to the
// state apart from them when all three tables are empty.
int64_t wholeStateOverhead() {
  static const int64_t bytes = [] {
    Json apart = {{"format", kStateFormat}};
    Json whole = apart;
    whole["extra_routes"] = Json::array();
    whole["removed_routes"] = Json::array();
    whole["calls"] = Json::array();
    whole["change_log"] = idText(0);
    return static_cast<int64_t>(whole.dump(2).size() + 1 - apart.dump(2).size());
  }();
  return bytes;
}

}  // namespace

StateFileSize StateFileSize::of(State& state) {
  StateFileSize size;
  size.apart_ = static_cast<int64_t>(measurableDump(stateApartFromRoutes(state), 2).size());
  for (const Route& r : state.extraRoutes) size.extra_ = {size.extra_.count + 1, size.extra_.bytes + routeRowBytes(r)};
  for (const Route& r : state.removedRoutes)
    size.removed_ = {size.removed_.count + 1, size.removed_.bytes + routeRowBytes(r)};
  for (const std::string& c : state.calls) size.calls_ = {size.calls_.count + 1, size.calls_.bytes + jsonStringBytes(c)};
  return size;
}

StateFileSize StateFileSize::after(const StateFileChange& change, const std::string* dropped) const {
  StateFileSize next = *this;
  auto apply = [](Rows& rows, const std::vector<RouteRows::Change>& changes) {
    for (const auto& c : changes) {
      switch (c.kind) {
        case RouteRows::Change::kAdded:
          rows = {rows.count + 1, rows.bytes + routeRowBytes(c.row)};
          break;
        case RouteRows::Change::kErased:
          rows = {rows.count - 1, rows.bytes - routeRowBytes(c.row)};
          break;
        case RouteRows::Change::kReplaced:
          rows.bytes += routeRowBytes(c.row) - routeRowBytes(c.before);
          break;
      }
    }
  };
  apply(next.extra_, change.extraRoutes);
  apply(next.removed_, change.removedRoutes);
  if (change.rest) next.apart_ = static_cast<int64_t>(measurableDump(*change.rest, 2).size());
  if (!change.call.empty()) next.calls_ = {next.calls_.count + 1, next.calls_.bytes + jsonStringBytes(change.call)};
  if (dropped) next.calls_ = {next.calls_.count - 1, next.calls_.bytes - jsonStringBytes(*dropped)};
  return next;
}

int64_t StateFileSize::bytes() const {
  // A table's rows at their indentation, a line each, in place of "[]".
  auto table = [](const Rows& rows) { return rows.count == 0 ? 0 : rows.bytes + 6 * rows.count + 2; };
  return apart_ + wholeStateOverhead() + table(extra_) + table(removed_) + table(calls_);
}

void StateChangeLog::forget() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  id_ = 0;
}

Error StateChangeLog::open(uint64_t logId) {
  forget();
  const std::string logPath = changeLogPath(path_);
  auto opened = openRegularFile(logPath, O_RDWR | O_CREAT | O_APPEND, FinalLink::kRefuse, 0600);
  if (!opened) return opened.error();
  fd_ = *opened;
  struct stat stateStat;
  if (::stat(path_.c_str(), &stateStat) != 0) {
    int e = errno;
    forget();
    return Error::FromErrno(e, "stat " + path_);
  }
  // A log that does not begin with this state's name follows another (a
  // writer killed between its rename and the log's removal left it behind):
  // readers pass it by, so a change appended there would be lost. Its own
  // changes are in the state written since.
  const std::string header = headerLine(logId);
  std::string head(header.size(), '\0');
  ssize_t got;
  do got = ::pread(fd_, head.data(), head.size(), 0);
  while (got < 0 && errno == EINTR);
  if (got < 0 || (got > 0 && head != header && ::ftruncate(fd_, 0) != 0)) {
    int e = errno;
    forget();
    return Error::FromErrno(e, "start " + logPath + " afresh");
  }
  id_ = logId;
  size_ = -1;  // measured before the first append
  stateSize_ = stateStat.st_size;
  return {};
}

Error StateChangeLog::cutTornTail() {
  const std::string logPath = changeLogPath(path_);
  struct stat logStat;
  if (::fstat(fd_, &logStat) != 0) return Error::FromErrno(errno, "stat " + logPath);
  if (logStat.st_size == size_) return {};
  auto whole = wholeLinesSize(fd_, logStat.st_size);
  if (!whole) return Error::Wrap("read " + logPath, whole.error());
  // A last line cut short (a power loss, or a writer that died while this
  // process held the log) is a change that never happened; the next line
  // must not be joined to it.
  if (*whole != logStat.st_size && ::ftruncate(fd_, *whole) != 0)
    return Error::FromErrno(errno, "cut the torn end of " + logPath);
  size_ = *whole;
  return {};
}

Result<std::optional<uint64_t>> StateChangeLog::append(uint64_t logId, const StateFileChange& change,
                                                       StateFileLock& lock) {
  if (fd_ < 0 || id_ != logId) {
    if (Error err = open(logId)) return Fail(err);
  }
  if (Error err = cutTornTail()) {
    forget();
    return Fail(err);
  }
  auto line = changeLine(path_, change);
  if (!line) return Fail(line.error());
  std::string text = (size_ == 0 ? headerLine(logId) : std::string()) + *line;
  if (size_ + static_cast<int64_t>(text.size()) > std::max<int64_t>(kMinChangeLogBytes, stateSize_))
    return std::optional<uint64_t>{};
  // The version goes first: a writer killed after its line leaves no change
  // that other processes holding the Mac in memory would not look for.
  const uint64_t version = lock.bumpVersion();
  // One write: a reader holding no lock sees the line whole or not at all.
  ssize_t w;
  do w = ::write(fd_, text.data(), text.size());
  while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(text.size())) {
    int e = w < 0 ? errno : EIO;
    // A line cut short would make every later line unreadable.
    (void)::ftruncate(fd_, size_);
    forget();
    return Fail(Error::FromErrno(e, "write " + changeLogPath(path_)));
  }
  size_ += w;
  return std::optional<uint64_t>(version);
}

}  // namespace tessaro::machost
