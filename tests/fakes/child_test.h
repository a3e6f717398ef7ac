// A test that must run in a process of its own (an environment the
// program reads once per process, a private mount namespace): the test
// binary starts itself again with one test filter and a marker variable,
// and waits, bounded, for it to exit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tessaro::fakes {

struct ChildTestRun {
  bool exited = false;  // false: killed after `limit`
  int status = 0;       // waitpid's status once exited
  std::string output;   // its standard output

  bool passed() const;  // exited with status 0 and one test passed
};

// Runs this test binary with --gtest_filter=`filter`, the current
// environment without the variables `env` names, then `env` ("NAME=value").
// `wrapper`, when given, is the start of the command line, the binary and
// its arguments appended (e.g. "unshare", "--mount", ...).
ChildTestRun runChildTest(const std::string& filter, const std::vector<std::string>& env,
                          const std::vector<std::string>& wrapper = {},
                          std::chrono::seconds limit = std::chrono::seconds(180));

}  // namespace tessaro::fakes
