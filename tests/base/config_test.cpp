/*
 * Pins the values a newly built configuration record starts with, so a changed default shows up as
 * a failing expectation. The first test reads the record from DefaultConfig(), including the DNS
 * proxy section nested in it. The second starts from DefaultDnsProxyConfig() alone and edits the
 * upstream lists to see which one the Effective... methods pick. Each test builds its own record,
 * so neither depends on the other.
 */
#include "base/config.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(DefaultConfig, EveryMemberHasItsDocumentedDefault) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.DeviceID, "");
  EXPECT_EQ(c.AccountID, "");
  EXPECT_EQ(c.RouteSync, RouteSyncConfig{});
  EXPECT_EQ(c.Gateway, GatewayConfig{});
  EXPECT_FALSE(c.LANPairVisitor.has_value());
  EXPECT_EQ(c.ServerHost, "");
  EXPECT_EQ(c.ServerPort, 443);
  EXPECT_EQ(c.Username, "");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.LogFile, "");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.Language, "en");
  EXPECT_FALSE(c.AutoConnect);
  EXPECT_EQ(c.KeepAlive, 30);
  EXPECT_EQ(c.Timeout, 30);
  EXPECT_EQ(c.RetryCount, 3);
  EXPECT_EQ(c.CertFile, "");
  EXPECT_EQ(c.KeyFile, "");
  EXPECT_EQ(c.CACertFile, "");
  EXPECT_TRUE(c.VerifyCert);
  EXPECT_EQ(c.TunInterface, "tun0");
  EXPECT_EQ(c.LocalIP, "10.0.0.2");
  EXPECT_EQ(c.RemoteIP, "10.0.0.1");
  // The vector is wrapped in parentheses because the preprocessor would otherwise split the macro
  // argument at the comma between the two addresses.
  EXPECT_EQ(c.DNS, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  EXPECT_FALSE(c.OverrideServerDNS);
  EXPECT_TRUE(c.SetDefaultRoute);
  EXPECT_EQ(c.RouteMetric, 100);
  EXPECT_EQ(c.MTU, 1450);
  EXPECT_TRUE(c.BackupDNS);
  EXPECT_TRUE(c.RestoreOnExit);
  EXPECT_FALSE(c.ManageIPv6);
  EXPECT_EQ(c.PhysicalInterface, "");
  EXPECT_FALSE(c.UserspaceRouting);
  EXPECT_TRUE(c.ProtectLocalNetwork);
  EXPECT_FALSE(c.ProtectManagementSSH);
  EXPECT_TRUE(c.LocalNetworks.empty());
  EXPECT_TRUE(c.AutoDetectLocal);
  EXPECT_FALSE(c.AutoInstallTAP);
  EXPECT_EQ(c.TAPDriverURL, kDefaultTAPDriverURL);
  // If the constant itself became empty, the comparison above would still hold, so emptiness is
  // checked separately.
  EXPECT_FALSE(c.TAPDriverURL.empty());
  EXPECT_EQ(c.TAPDriverPath, "");
  EXPECT_TRUE(c.ExcludeRoutes.empty());
  EXPECT_EQ(c.ExcludeRoutesURL, "");
  EXPECT_EQ(c.WorkerThreads, 2);
  EXPECT_EQ(c.StatsInterval, 300);
  EXPECT_TRUE(c.EnableZeroCopy);
  EXPECT_EQ(c.MaxReconnectTries, 5);
  EXPECT_EQ(c.ReconnectDelay, 5);
  EXPECT_TRUE(c.EnableRouteMonitor);
  EXPECT_EQ(c.RouteMonitorInterval, 15);
  EXPECT_EQ(c.RouteRecoveryCooldown, 5);
  EXPECT_EQ(c.MaxRouteRecoveryFail, 3);
  EXPECT_TRUE(c.VerifyAfterRecovery);
  EXPECT_FALSE(c.Daemon);

  const DnsProxyConfig& d = c.DnsProxyConfig;
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(d.Listen, "127.0.0.1:53");
  EXPECT_EQ(d.CacheSize, 4096);
  EXPECT_EQ(d.TimeoutMs, 3000);
  EXPECT_EQ(d.LocalCountry, "CN");
  EXPECT_EQ(d.DefaultGroup, "");
  EXPECT_FALSE(d.EnableLog);
  EXPECT_EQ(d.StatsInterval, 300);
  EXPECT_TRUE(d.PoisonIPs.empty());
  const std::vector<dnspolicy::UpstreamConfig> cn = {dnspolicy::upstream("223.5.5.5:53", "udp", 5),
                                                     dnspolicy::upstream("119.29.29.29:53", "udp", 5)};
  const std::vector<dnspolicy::UpstreamConfig> global = {dnspolicy::upstream("8.8.8.8:53", "udp", 5),
                                                         dnspolicy::upstream("1.1.1.1:53", "udp", 5)};
  // By default the local and cn lists hold the same two servers, so a check of the fallback must
  // first make them differ.
  EXPECT_EQ(d.LocalUpstreams, cn);
  EXPECT_EQ(d.CnUpstreams, cn);
  EXPECT_EQ(d.RemoteUpstreams, global);
  EXPECT_EQ(d.GlobalUpstreams, global);
  EXPECT_TRUE(d.Policies.empty());
  EXPECT_EQ(d.PoliciesURL, "");
  EXPECT_EQ(d.physicalBindAddr, "");
  EXPECT_FALSE(d.physicalDialControl);
}

TEST(DnsProxyConfig, EffectiveListsFallBackToTheAlternativeListOnlyWhenEmpty) {
  DnsProxyConfig d = DefaultDnsProxyConfig();
  // An address of its own makes a wrong pick visible: the result must be this list while it has an
  // entry, and the cn list once it has been cleared.
  d.LocalUpstreams = {dnspolicy::upstream("10.0.0.53:53", "udp", 1)};
  EXPECT_EQ(d.EffectiveLocalUpstreams(), d.LocalUpstreams);
  d.LocalUpstreams.clear();
  EXPECT_EQ(d.EffectiveLocalUpstreams(), d.CnUpstreams);
  d.RemoteUpstreams.clear();
  EXPECT_EQ(d.EffectiveRemoteUpstreams(), d.GlobalUpstreams);
}

}  // namespace
}  // namespace tessaro
