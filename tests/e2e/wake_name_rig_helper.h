// The world of a wake whose check fails on the server's name: a stand-in
// logind on a private system bus (the program's sleep observer listens
// there), the real server's front, and the Mac's own name server (a
// loopback one, as a local resolver would be) that knows the server's name
// as kServerName. The VPN's name server, which the server's IPCP hands out
// on the hub's LAN (kTunnelDNS), is the test's to place; with none there, it refuses.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/fake_logind.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "platform/mac_host_state.h"

namespace tessaro::e2e {

struct WakeNameRig {
  static constexpr const char* kServerName = "vpn.wake.test";
  static constexpr const char* kTunnelDNS = "192.168.30.53";

  // Call with ASSERT_NO_FATAL_FAILURE: a part that cannot be had fails the test.
  void start(const SstpPeerSettings& peer) {
    ASSERT_FALSE(logind.address().empty()) << logind.why();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    front = std::make_unique<ServerFront>(peer.frontPort);
    ASSERT_TRUE(front->ok());
    machineDNS = std::make_unique<fakes::TinyDnsServer>(fakes::openLoopbackSocket(SOCK_DGRAM, {.port = 53}),
                                                        std::array<uint8_t, 4>{10, 77, 0, 1});
    rig.reset();
    ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
      st.findService("Wi-Fi")->dns = {"127.0.0.1"};
      return true;
    }));
  }
  ~WakeNameRig() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  fakes::FakeLogind logind;
  std::unique_ptr<ServerFront> front;
  std::unique_ptr<fakes::TinyDnsServer> machineDNS;
  HostRig rig;
};

}  // namespace tessaro::e2e
