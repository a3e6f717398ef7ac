// A small model of the Mac tools the gateway runs (sysctl, pfctl anchors,
// route -net), answering in the tools' formats, so the manager can be run
// end to end: start, crash, recover, stop.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/mac_host_state.h"

namespace tessaro::testmac {

class FakeMac : public CommandRunner {
 public:
  struct NetRoute {
    std::string interface;
    bool proto1 = false;
  };

  CommandResult run(const CommandSpec& spec) override;

  // Command lines (program and arguments joined by blanks, " <<< " and the
  // input when there was some), oldest first.
  std::vector<std::string> calls();
  // A call whose line the predicate accepts fails with exit status 1.
  void failWhen(std::function<bool(const std::string&)> match, std::string output = "simulated failure");
  // Shown every line before it is answered (with `mu` held: it may read the
  // public state directly, not call back).
  void watch(std::function<void(const std::string&)> watcher);

  std::mutex mu;
  std::map<std::string, std::string> sysctl{{"net.inet.ip.forwarding", "1"}};
  bool pfEnabled = true;
  bool hooks = true;
  std::map<std::string, std::string> anchors;  // anchor -> loaded rule text
  std::map<std::string, NetRoute> routes;      // prefix a.b.c.d/n -> route

 private:
  std::vector<std::string> calls_;
  std::vector<std::pair<std::function<bool(const std::string&)>, std::string>> failures_;
  std::function<void(const std::string&)> watcher_;
};

// The interface table and routes the gateway tests check against: a Mac on
// Wi-Fi (the "wifi-dhcp" scenario: en0, index 6, 192.168.1.20/24 by DHCP,
// router 192.168.1.1) with the tunnel's utun4 (index 17) holding 10.8.0.2,
// forwarding on.
machost::State macWithTunnel();
// Adds an interface with one address of its own (no service behind it).
void addInterface(machost::State& state, const std::string& name, unsigned index, const std::string& address,
                  const std::string& netmask, bool pointToPoint = false);

}  // namespace tessaro::testmac
