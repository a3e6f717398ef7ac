// Private network namespaces for the gateway tests: made with a unique
// name, deleted (with every device in them) by the destructor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_manager.h"
#include "platform/command_runner.h"

namespace tessaro::testns {

// Root and a working "ip netns".
bool available();

class Netns {
 public:
  explicit Netns(const std::string& stem);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Runs a command line inside the namespace (through /bin/sh); true on
  // exit status 0.
  bool sh(const std::string& line) const;
  // Output of a command line inside the namespace.
  std::string out(const std::string& line) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs the gateway's commands inside a namespace.
class NetnsCommandRunner : public CommandRunner {
 public:
  explicit NetnsCommandRunner(std::string ns) : ns_(std::move(ns)) {}
  CommandResult run(const CommandSpec& spec) override;

 private:
  std::string ns_;
  ProcessCommandRunner real_;
};

}  // namespace tessaro::testns
