/*
 * Starts the running test binary again as a child process and reports how it ended. The command
 * line and environment are built as strings first, then as pointer arrays into them, and the
 * child's standard output goes to a temporary file. The parent polls for the exit, kills a child
 * that outlasts the limit, and reads the file only once the child is reaped.
 */
#include "child_test.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "eventually.h"

extern char** environ;

namespace tessaro::fakes {

// A filter that matches no test also exits with 0, but gtest then reports 0 tests passed, so the
// summary line is checked too.
bool ChildTestRun::passed() const {
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         output.find("[  PASSED  ] 1 test") != std::string::npos;
}

ChildTestRun runChildTest(const std::string& filter, const std::vector<std::string>& env,
                          const std::vector<std::string>& wrapper, std::chrono::seconds limit) {
  ChildTestRun run;
  std::error_code ec;
  // The link is resolved here because under a wrapper /proc/self/exe would name the wrapper.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    run.output = "cannot find this test binary: " + ec.message();
    return run;
  }
  char outputTemplate[] = "/tmp/tessaro-child-test-XXXXXX";
  const int outputFd = ::mkstemp(outputTemplate);
  if (outputFd < 0) {
    run.output = "cannot make the child's output file";
    return run;
  }
  const std::string output = outputTemplate;

  std::vector<std::string> args = wrapper;
  args.push_back(self);
  args.push_back("--gtest_filter=" + filter);
  // argv points into the strings of args, so args must not change between here and the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    bool replaced = false;
    // The prefix keeps its equals sign: for A=1 it is A=, which drops an inherited A=0 but leaves
    // AB=0.
    for (const auto& given : env) replaced = replaced || var.starts_with(given.substr(0, given.find('=') + 1));
    if (!replaced) vars.emplace_back(var);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outputFd);
  if (rc != 0) {
    ::unlink(output.c_str());
    run.output = std::string("cannot start ") + argv[0];
    return run;
  }
  run.exited = eventually([&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; }, limit);
  // exited stays false although status gets filled in, so passed() is false for a killed child.
  if (!run.exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
  }
  std::ifstream in(output, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  ::unlink(output.c_str());
  return run;
}

}  // namespace tessaro::fakes
