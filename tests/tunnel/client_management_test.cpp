// The management peer's temporary exclusion route.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::SessionHarness;

// Checks how the SSH peer's address is found and how the session keeps it among the excluded
// routes. The table tests give detectSSHPeerIPFromEnv a lookup over a map, which yields an empty
// string for a missing name; the fixture tests set the process's real variables and call
// prepareManagementProtectionForConnect with a platform name. They then compare two lists: the
// configuration's ExcludeRoutes, which also holds the user's entries, and
// temporaryManagementExcludeRoutes, which names what the session added itself. The log lines tell
// which path was taken.
std::function<std::string(const std::string&)> envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

struct PeerRow {
  std::string name;
  std::map<std::string, std::string> env;
  std::string peer;  // "" = not found
};

class DetectSSHPeer : public ::testing::TestWithParam<PeerRow> {};

TEST_P(DetectSSHPeer, TakesTheFirstFieldWhenItIsAnAddress) {
  auto [peer, found] = detectSSHPeerIPFromEnv(envOf(GetParam().env));
  // An empty peer in the row means not found, so the row fixes both halves of the pair: a rejected
  // host name must also leave the address empty.
  EXPECT_EQ(found, !GetParam().peer.empty());
  EXPECT_EQ(peer, GetParam().peer);
}

// The blanks are deliberate: a value of two spaces counts as no connection and falls through to
// SSH_CLIENT, and the space before 2001:db8::5 must not make the first field empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DetectSSHPeer,
    ::testing::Values(PeerRow{"SshConnection", {{"SSH_CONNECTION", "192.0.2.10 52144 192.0.2.20 22"}}, "192.0.2.10"},
                      PeerRow{"EmptyConnectionFallsBackToClient",
                              {{"SSH_CONNECTION", "  "}, {"SSH_CLIENT", "198.51.100.7 40022 22"}},
                              "198.51.100.7"},
                      PeerRow{"HostNameCountsAsAbsent", {{"SSH_CONNECTION", "bastion.example 1 2 3"}}, ""},
                      PeerRow{"IPv6Peer", {{"SSH_CLIENT", " 2001:db8::5 40022 22 "}}, "2001:db8::5"},
                      PeerRow{"Nothing", {}, ""}),
    [](const auto& info) { return info.param.name; });

// The remote shell's variables of this process for one test, restored after.
class ScopedSSHEnv {
 public:
  // Clears both variables before setting one, so that a test run that is itself started over SSH
  // sees only the given peer. An empty connection leaves both unset.
  explicit ScopedSSHEnv(const std::string& connection) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // nullopt records a variable that was unset, which the destructor must tell from one set to
      // an empty string. The value is copied because unsetenv may invalidate getenv's pointer.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    if (!connection.empty()) ::setenv("SSH_CONNECTION", connection.c_str(), 1);
  }
  ~ScopedSSHEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  static constexpr const char* kNames[] = {"SSH_CONNECTION", "SSH_CLIENT"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A session on a simulated Mac whose default route goes through 192.168.1.1
// (or, for "no-network", that has none), reached over SSH from 192.0.2.10.
class ManagementProtection : public ::testing::Test {
 protected:
  // A test must call this first, since h is null until then. The three switches make protection
  // apply; tests turn one of them round to see it stop.
  void start(const std::string& scenario = "wifi-dhcp") {
    auto mac = std::make_shared<MacHostSimulator>(*machost::seedScenario(scenario));
    h = std::make_unique<SessionHarness>(SessionDeps{.host = fakes::hostOver(mac)}, [](Config& c) {
      c.ProtectManagementSSH = true;
      c.SetDefaultRoute = true;
      c.UserspaceRouting = false;
      c.ExcludeRoutes = {"10.1.0.0/16"};
    });
    h->session->SetEventSink([this](const CoreEvent& e) {
      if (e.Kind == "log") lines.push_back(e.Message);
    });
  }
  // A reference to the live configuration, so a test can also add an entry as the user would.
  std::vector<std::string>& excludes() { return h->config.ExcludeRoutes; }
  int linesWith(const std::string& text) const {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  // Declared before h, so the variables are set before start() builds the session and restored
  // after it is destroyed. In the same way lines outlives the sink that appends to it.
  ScopedSSHEnv env{"192.0.2.10 52144 192.0.2.20 22"};
  std::vector<std::string> lines;
  std::unique_ptr<SessionHarness> h;
};

TEST_F(ManagementProtection, OnLinuxAddsThePeerAndAReconnectReplacesIt) {
  start();
  h->session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(excludes(), (std::vector<std::string>{"10.1.0.0/16", "192.0.2.10"}));
  EXPECT_EQ(h->session->temporaryManagementExcludeRoutes, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(linesWith("Protected management SSH address 192.0.2.10 via original gateway 192.168.1.1"), 1)
      << "the gateway is the host's default gateway";
  h->session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(excludes(), (std::vector<std::string>{"10.1.0.0/16", "192.0.2.10"}));
}

TEST_F(ManagementProtection, OnThisPlatformOnlyRemovesAnEarlierTemporaryEntry) {
  start();
  h->session->prepareManagementProtectionForConnect("linux");
  h->session->prepareManagementProtectionForConnect("darwin");
  EXPECT_EQ(excludes(), std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_TRUE(h->session->temporaryManagementExcludeRoutes.empty());
}

TEST_F(ManagementProtection, AUserEntryIsNeitherDuplicatedNorLaterRemoved) {
  start();
  excludes().push_back("192.0.2.10");
  h->session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(excludes(), (std::vector<std::string>{"10.1.0.0/16", "192.0.2.10"}));
  // The empty temporary list is what marks the entry as the user's: the session claims only
  // addresses it added itself.
  EXPECT_TRUE(h->session->temporaryManagementExcludeRoutes.empty());
  EXPECT_EQ(linesWith("Management SSH address 192.0.2.10 is already protected via original gateway 192.168.1.1"), 1);
  h->session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(excludes(), (std::vector<std::string>{"10.1.0.0/16", "192.0.2.10"}));
}

TEST_F(ManagementProtection, NothingIsDetectedWithoutDefaultRouteOrWithUserspaceRouting) {
  start();
  h->config.SetDefaultRoute = false;
  h->session->prepareManagementProtectionForConnect("linux");
  // Restored so that the second call is stopped by UserspaceRouting alone.
  h->config.SetDefaultRoute = true;
  h->config.UserspaceRouting = true;
  h->session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(excludes(), std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(linesWith("Management SSH"), 0) << "neither the peer nor the gateway was looked for";
  EXPECT_EQ(linesWith("SSH management peer"), 0);
}

TEST_F(ManagementProtection, AMissingGatewayAddsNothing) {
  start("no-network");
  h->session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(excludes(), std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_TRUE(h->session->temporaryManagementExcludeRoutes.empty());
  // The text stops at the colon because the cause that follows is not fixed here.
  EXPECT_EQ(linesWith("Detected SSH management peer 192.0.2.10 but failed to determine original gateway: "), 1);
}

}  // namespace
}  // namespace tessaro
