#include "platform/mac_host_sim.h"

#include "runtime/write_steps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tessaro {

namespace machost {

std::string toolName(const std::string& program) {
  static const std::pair<const char*, const char*> kTools[] = {
      {"networksetup", mactools::kNetworksetup}, {"scutil", mactools::kScutil},
      {"ifconfig", mactools::kIfconfig},         {"ipconfig", mactools::kIpconfig},
      {"route", mactools::kRoute},               {"netstat", mactools::kNetstat},
      {"dscacheutil", mactools::kDscacheutil},   {"killall", mactools::kKillall},
      {"sysctl", mactools::kSysctl},             {"ping", mactools::kPing},
      {"sudo", mactools::kSudo},
      {"pfctl", mactools::kPfctl},  // LAN gateway
  };
  for (const auto& [name, path] : kTools)
    if (program == name || program == path) return name;
  return "";
}

}  // namespace machost

namespace {

using machost::State;
using machost::ToolOutput;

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

// Holds an exclusive advisory lock on "<path>.lock" for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    if ((err_ = ensureDirectory(path))) return;
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = Error::FromErrno(errno, "open " + path + ".lock");
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = Error::FromErrno(errno, "lock " + path + ".lock");
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const Error& error() const { return err_; }

 private:
  int fd_ = -1;
  Error err_;
};

Result<State> loadUnlocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  int readErr = n < 0 ? errno : 0;
  ::close(fd);
  if (readErr) return Fail(Error::FromErrno(readErr, "read " + path));
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return Fail(Error::New("simulated host state " + path + ": invalid JSON"));
  auto st = machost::fromJson(json);
  if (!st) return Fail(Error::Wrap(path, st.error()));
  return st;
}

Error saveUnlocked(const std::string& path, const State& st) {
  if (Error err = ensureDirectory(path)) return err;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::FromErrno(errno, "create " + tmp);
  std::string text = machost::toJson(st).dump(2) + "\n";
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
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(e, "rename " + tmp);
  }
  return {};
}

ToolOutput runSudo(State& st, const std::vector<std::string>& args, const std::string& input);

ToolOutput runTool(State& st, const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
  if (tool == "networksetup") return machost::runNetworksetup(st, args);
  if (tool == "scutil") return machost::runScutil(st, args, input);
  if (tool == "ifconfig") return machost::runIfconfig(st, args);
  if (tool == "ipconfig") return machost::runIpconfig(st, args);
  if (tool == "route") return machost::runRoute(st, args);
  if (tool == "netstat") return machost::runNetstat(st, args);
  if (tool == "dscacheutil") return machost::runDscacheutil(st, args);
  if (tool == "killall") return machost::runKillall(st, args);
  if (tool == "sysctl") return machost::runSysctl(st, args);
  if (tool == "ping") return machost::runPing(st, args);
  if (tool == "sudo") return runSudo(st, args, input);
  if (tool == "pfctl") return machost::runPfctl(st, args, input);
  return ToolOutput::fail(127, "simulated host: no tool " + tool + "\n");
}

ToolOutput runSudo(State& st, const std::vector<std::string>& args, const std::string& input) {
  size_t i = 0;
  bool nonInteractive = false;
  while (i < args.size() && args[i].starts_with("-")) {
    if (args[i] == "-n") nonInteractive = true;
    else if (args[i] == "--") { ++i; break; }
    else return ToolOutput::fail(1, "sudo: invalid option -- '" + args[i].substr(1) + "'\n");
    ++i;
  }
  if (i >= args.size())
    return ToolOutput::fail(1, "usage: sudo -h | -K | -k | -V\nusage: sudo [-n] utility [args ...]\n");
  if (st.sudoNeedsPassword) {
    if (nonInteractive) return ToolOutput::fail(1, "sudo: a password is required\n");
    return ToolOutput::fail(1,
                            "sudo: a terminal is required to read the password; either use the -S option to read "
                            "from standard input or configure an askpass helper\nsudo: a password is required\n");
  }
  std::string tool = machost::toolName(args[i]);
  if (tool.empty() || tool == "sudo") return ToolOutput::fail(1, "sudo: " + args[i] + ": command not found\n");
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  bool wasPrivileged = st.privileged;
  st.privileged = true;
  ToolOutput out = runTool(st, tool, rest, input);
  st.privileged = wasPrivileged;
  return out;
}

// A record of calls keeps the newest kMaxRecordedCalls: the program runs
// some fifty commands per connection for as long as it runs.
void appendCall(std::vector<std::string>& calls, const std::string& line) {
  calls.push_back(line);
  if (calls.size() > machost::kMaxRecordedCalls)
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(calls.size() - machost::kMaxRecordedCalls));
}

}  // namespace

Result<machost::State> loadMacHostState(const std::string& path) {
  FileLock lock(path);
  if (lock.error()) return Fail(lock.error());
  return loadUnlocked(path);
}

Error saveMacHostState(const std::string& path, const machost::State& state) {
  FileLock lock(path);
  if (lock.error()) return lock.error();
  return saveUnlocked(path, state);
}

MacHostSimulator::MacHostSimulator(machost::State initial) : memory_(std::move(initial)) {}

MacHostSimulator::MacHostSimulator(std::string statePath, machost::State initial)
    : path_(std::move(statePath)), memory_(std::move(initial)) {
  FileLock lock(*path_);
  if (lock.error()) return;
  struct stat st;
  if (::lstat(path_->c_str(), &st) != 0 && errno == ENOENT) (void)saveUnlocked(*path_, memory_);
}

std::string MacHostSimulator::describeCall(const CommandSpec& spec) {
  std::string line = spec.program;
  for (const auto& a : spec.args) line += " " + a;
  if (spec.stdinData && !spec.stdinData->empty()) {
    std::string in = *spec.stdinData;
    for (size_t p = 0; (p = in.find('\n', p)) != std::string::npos; p += 2) in.replace(p, 1, "\\n");
    line += " <<< " + in;
  }
  return line;
}

machost::ToolOutput MacHostSimulator::dispatch(machost::State& st, const CommandSpec& spec) {
  std::string tool = machost::toolName(spec.program);
  st.privileged = st.runningAsRoot;
  return runTool(st, tool, spec.args, spec.stdinData.value_or(""));
}

CommandResult MacHostSimulator::run(const CommandSpec& spec) {
  CommandResult result;
  const std::string line = describeCall(spec);
  std::lock_guard guard(mu_);
  appendCall(calls_, line);

  if (machost::toolName(spec.program).empty()) {
    // A Mac has no such program: the runner cannot start it.
    Error cause = Error::FromErrno(ENOENT);
    std::string shown = spec.program.find('/') != std::string::npos
                            ? "fork/exec " + spec.program + ": " + cause.message()
                            : "exec: \"" + spec.program + "\": executable file not found in $PATH";
    result.err = Error::WithCauses(shown, {ErrCommandStart, cause});
    return result;
  }

  std::optional<FileLock> lock;
  machost::State fileState;
  machost::State* st = &memory_;
  if (path_) {
    lock.emplace(*path_);
    if (lock->error()) {
      result.err = Error::WithCauses("simulated host: " + lock->error().message(), {ErrCommandStart, lock->error()});
      return result;
    }
    auto loaded = loadUnlocked(*path_);
    if (!loaded) {
      result.err = Error::WithCauses("simulated host: " + loaded.error().message(), {ErrCommandStart, loaded.error()});
      return result;
    }
    fileState = std::move(*loaded);
    st = &fileState;
  }

  machost::ToolOutput out = dispatch(*st, spec);
  appendCall(st->calls, line);
  if (out.changed && observer_) observer_(line, false);
  if (out.changed) noteWriteStep("host: " + line);
  if (path_) {
    if (Error err = saveUnlocked(*path_, *st)) {
      result.err = Error::WithCauses("simulated host: " + err.message(), {ErrCommandExit, err});
      return result;
    }
    memory_ = *st;
  }
  if (out.changed && observer_) observer_(line, true);

  if (spec.mergeOutput) {
    result.output = out.out + out.err;
  } else {
    result.output = out.out;
    result.errorOutput = out.err;
  }
  result.exitCode = out.status;
  if (out.status != 0)
    result.err = Error::WithCauses("exit status " + std::to_string(out.status), {ErrCommandExit});
  return result;
}

Result<machost::State> MacHostSimulator::state() {
  std::lock_guard guard(mu_);
  if (path_) {
    auto loaded = loadMacHostState(*path_);
    if (!loaded) return loaded;
    memory_ = *loaded;
  }
  return memory_;
}

Error MacHostSimulator::setState(const machost::State& state) {
  std::lock_guard guard(mu_);
  memory_ = state;
  if (path_) return saveMacHostState(*path_, state);
  return {};
}

Error MacHostSimulator::update(const std::function<bool(machost::State&)>& fn) {
  std::lock_guard guard(mu_);
  static const std::string kUpdate = "routing socket";
  if (!path_) {
    machost::State copy = memory_;
    if (fn(copy)) {
      if (observer_) observer_(kUpdate, false);
      memory_ = std::move(copy);
      if (observer_) observer_(kUpdate, true);
    }
    return {};
  }
  FileLock lock(*path_);
  if (lock.error()) return lock.error();
  auto loaded = loadUnlocked(*path_);
  if (!loaded) return loaded.error();
  if (!fn(*loaded)) {
    memory_ = std::move(*loaded);
    return {};
  }
  if (observer_) observer_(kUpdate, false);
  noteWriteStep("host: routing socket change");
  if (Error err = saveUnlocked(*path_, *loaded)) return err;
  memory_ = std::move(*loaded);
  if (observer_) observer_(kUpdate, true);
  return {};
}

void MacHostSimulator::setChangeObserver(ChangeObserver observer) {
  std::lock_guard guard(mu_);
  observer_ = std::move(observer);
}

std::vector<std::string> MacHostSimulator::calls() const {
  std::lock_guard guard(mu_);
  return calls_;
}

void MacHostSimulator::clearCalls() {
  std::lock_guard guard(mu_);
  calls_.clear();
}

}  // namespace tessaro
