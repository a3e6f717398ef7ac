/*
 * Creates, uses and removes network namespaces by running the ip tool through the shell. The
 * constructor picks the name that each later command carries, and ok_ decides whether the
 * destructor cleans up.
 */
#include "gateway/netns_helper.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tessaro::testns {

namespace {

// Together with the process id this keeps names distinct, both within one run and between test
// processes running at once.
std::atomic<int> counter{0};

std::string capture(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

bool available() { return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0; }

Netns::Netns(const std::string& stem)
    : name_(stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) {
  // A new namespace starts with its loopback interface down, so it is brought up before use.
  ok_ = std::system(("ip netns add " + name_ + " >/dev/null 2>&1").c_str()) == 0 && sh("ip link set lo up");
}

Netns::~Netns() {
  if (ok_) {
    (void)std::system(("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill 2>/dev/null").c_str());
    (void)std::system(("ip netns delete " + name_ + " >/dev/null 2>&1").c_str());
  }
}

bool Netns::sh(const std::string& line) const {
  // The line is wrapped in single quotes and so must not contain one.
  return std::system(("ip netns exec " + name_ + " sh -c '" + line + "' >/dev/null 2>&1").c_str()) == 0;
}

std::string Netns::out(const std::string& line) const { return capture("ip netns exec " + name_ + " sh -c '" + line + "' 2>&1"); }

CommandResult NetnsCommandRunner::run(const CommandSpec& spec) {
  CommandSpec wrapped = spec;
  wrapped.program = "ip";
  wrapped.args = {"netns", "exec", ns_, spec.program};
  wrapped.args.insert(wrapped.args.end(), spec.args.begin(), spec.args.end());
  return real_.run(wrapped);
}

}  // namespace tessaro::testns
