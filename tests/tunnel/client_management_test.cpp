// The management peer's temporary exclusion route.
#include <gtest/gtest.h>

#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::SessionHarness;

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
  EXPECT_EQ(found, !GetParam().peer.empty());
  EXPECT_EQ(peer, GetParam().peer);
}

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

class ManagementProtection : public ::testing::Test {
 protected:
  ManagementProtection() {
    h.config.ProtectManagementSSH = true;
    h.config.SetDefaultRoute = true;
    h.config.UserspaceRouting = false;
    h.config.ExcludeRoutes = {"10.1.0.0/16"};
    h.session->managementPeerDetectFn = [] { return std::pair<std::string, bool>{"192.0.2.10", true}; };
    h.session->managementGatewayDetectFn = []() -> Result<std::string> { return std::string("192.168.1.1"); };
  }
  SessionHarness h;
};

TEST_F(ManagementProtection, OnLinuxAddsThePeerAndAReconnectReplacesIt) {
  h.session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(h.config.ExcludeRoutes, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.10"}));
  EXPECT_EQ(h.session->temporaryManagementExcludeRoutes, std::vector<std::string>{"192.0.2.10"});
  h.session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(h.config.ExcludeRoutes, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.10"}));
}

TEST_F(ManagementProtection, OnThisPlatformOnlyRemovesAnEarlierTemporaryEntry) {
  h.session->prepareManagementProtectionForConnect("linux");
  h.session->prepareManagementProtectionForConnect("darwin");
  EXPECT_EQ(h.config.ExcludeRoutes, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_TRUE(h.session->temporaryManagementExcludeRoutes.empty());
}

TEST_F(ManagementProtection, AUserEntryIsNeitherDuplicatedNorLaterRemoved) {
  h.config.ExcludeRoutes.push_back("192.0.2.10");
  h.session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(h.config.ExcludeRoutes, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.10"}));
  EXPECT_TRUE(h.session->temporaryManagementExcludeRoutes.empty());
  h.session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(h.config.ExcludeRoutes, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.10"}));
}

TEST_F(ManagementProtection, NothingIsDetectedWithoutDefaultRouteOrWithUserspaceRouting) {
  int detections = 0;
  h.session->managementPeerDetectFn = [&] {
    ++detections;
    return std::pair<std::string, bool>{"192.0.2.10", true};
  };
  h.config.SetDefaultRoute = false;
  h.session->prepareManagementProtectionForConnect("linux");
  h.config.SetDefaultRoute = true;
  h.config.UserspaceRouting = true;
  h.session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(detections, 0);
  EXPECT_EQ(h.config.ExcludeRoutes, std::vector<std::string>{"10.1.0.0/16"});
}

TEST_F(ManagementProtection, MissingOrEmptyGatewayAddsNothing) {
  std::vector<CoreEvent> events;
  h.session->SetEventSink([&](const CoreEvent& e) { events.push_back(e); });
  h.session->managementGatewayDetectFn = []() -> Result<std::string> { return std::string("  "); };
  h.session->prepareManagementProtectionForConnect("linux");
  EXPECT_EQ(h.config.ExcludeRoutes, std::vector<std::string>{"10.1.0.0/16"});
  bool warned = false;
  for (const auto& e : events)
    warned |= e.Level == "warn" &&
              e.Message.find("Detected SSH management peer 192.0.2.10 but failed to determine original gateway: "
                             "default gateway is empty") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tessaro
