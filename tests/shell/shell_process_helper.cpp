/*
 * Starts a program under test in a child process whose environment, output files and trace share
 * one directory, and follows it from the parent by polling. start() forks and stores the pid;
 * wait() and kill() reap the child and reset the pid to -1, so the destructor's kill() does
 * nothing once the child has been collected. The trace queries read only the file, so they still
 * work after the program has ended.
 */
#include "shell/shell_process_helper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessaro::testing {

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp fills in the X's in place, so it needs a writable buffer. A failure comes back as an
  // empty string, which callers must check.
  char* made = ::mkdtemp(pattern.data());
  return made ? made : "";
}

ShellProcess::ShellProcess(std::string program, std::string dir, std::map<std::string, std::string> env,
                           std::vector<std::string> args)
    : program_(std::move(program)), dir_(std::move(dir)), env_(std::move(env)), args_(std::move(args)) {}

ShellProcess::~ShellProcess() { kill(); }

void ShellProcess::setPageScript(const std::string& js) {
  writeFile(dir_ + "/page-script.js", js);
  // Takes effect only before start(), which copies env_ for the child.
  env_["TESSARO_SHELL_TEST_SCRIPT"] = dir_ + "/page-script.js";
}

void ShellProcess::start() {
  std::map<std::string, std::string> env = env_;
  // emplace leaves an existing key alone, so values from the constructor win over these defaults.
  env.emplace("TMPDIR", dir_);
  env.emplace("TESSARO_SHELL_INSTANCE_DIR", dir_);
  env.emplace("TESSARO_SHELL_TRACE", dir_ + "/trace.jsonl");
  env.emplace("STAND_IN_GATES", dir_);
  // The toolkit keeps caches and data under these; keep them in the test's directory.
  env.emplace("HOME", dir_);
  env.emplace("XDG_CONFIG_HOME", dir_ + "/config");
  env.emplace("XDG_DATA_HOME", dir_ + "/data");
  env.emplace("XDG_CACHE_HOME", dir_ + "/cache");
  // GTK and WebKit keep process-lifetime allocations the leak checker would report.
  env.emplace("ASAN_OPTIONS", "detect_leaks=0");
  env.emplace("GTK_A11Y", "none");
  env.emplace("NO_AT_BRIDGE", "1");
  std::vector<char*> argv{program_.data()};
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
    // Append mode lets two processes share one directory without truncating each other's output.
    if (!std::freopen(out.c_str(), "a", stdout) || !std::freopen(err.c_str(), "a", stderr)) _exit(126);
    ::execv(program_.c_str(), argv.data());
    _exit(127);
  }
}

int ShellProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A signal death maps to 128 plus its number, e.g. SIGKILL (9) gives 137, so it can't be
      // mistaken for the -1 of a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ShellProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<Json> ShellProcess::trace() const {
  std::vector<Json> records;
  std::istringstream in(readFile(dir_ + "/trace.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // A line the program is still writing may not parse; it is skipped here and read whole on a
    // later poll.
    auto r = parseJson(line);
    if (r) records.push_back(*r);
  }
  return records;
}

bool ShellProcess::waitForTrace(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each round rereads the file from the start, so `match` sees old records again and must
    // tolerate that.
    for (const auto& r : trace()) {
      if (match(r)) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

bool isPageRecord(const Json& r, const std::string& key, const std::string& value) {
  return r.value("t", "") == "page" && r.contains("record") && r["record"].is_object() &&
         r["record"].value(key, "") == value;
}

int x11Tool(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string tool = X11_WINDOW_TOOL;
    argv.push_back(tool.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessaro::testing
