// Runs a shell test program for a test: its own directory (its
// single-instance lock, state and trace file), an optional page script;
// output kept in files; killed if the test ends first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fakes/text_file.h"
#include "runtime/json.h"

namespace tessaro::testing {

std::string makeTempDir(const std::string& prefix);

class ShellProcess {
 public:
  // `dir` holds trace.jsonl, stdout.txt, stderr.txt and the script.
  ShellProcess(std::string program, std::string dir, std::map<std::string, std::string> env = {},
               std::vector<std::string> args = {});
  ~ShellProcess();

  void setPageScript(const std::string& js);
  void start();
  // The exit status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit);
  void kill();

  // The trace records so far.
  std::vector<Json> trace() const;
  // Waits (bounded) until some trace record satisfies `match`.
  bool waitForTrace(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) const;
  // Opens the gate `name` that the stand-in controller's Gate method reports.
  void openGate(const std::string& name) const { writeFile(dir_ + "/gate." + name, ""); }
  std::string output() const { return readFile(dir_ + "/stdout.txt"); }
  std::string errors() const { return readFile(dir_ + "/stderr.txt"); }
  const std::string& dir() const { return dir_; }

 private:
  std::string program_;
  std::string dir_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// Page trace record helpers.
bool isPageRecord(const Json& r, const std::string& key, const std::string& value);

// Runs the X helper; its exit status.
int x11Tool(const std::vector<std::string>& args);

}  // namespace tessaro::testing
