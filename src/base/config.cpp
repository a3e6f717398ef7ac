/*
 * Supplies the default profile and one policy test on the record; fields DefaultConfig does not
 * set, such as ServerHost, keep the empty, zero or false value of the struct.
 */
#include "base/config.h"

namespace tessaro {

Config DefaultConfig() {
  Config c;
  c.ServerPort = 443;
  c.LogLevel = "info";
  c.Language = "en";
  c.KeepAlive = 30;
  c.Timeout = 30;
  c.RetryCount = 3;
  c.VerifyCert = true;
  c.TunInterface = "tun0";
  c.LocalIP = "10.0.0.2";
  c.RemoteIP = "10.0.0.1";
  c.DNS = {"8.8.8.8", "8.8.4.4"};
  c.SetDefaultRoute = true;
  c.RouteMetric = 100;
  c.MTU = 1450;
  c.BackupDNS = true;
  c.RestoreOnExit = true;
  c.ProtectLocalNetwork = true;
  c.AutoDetectLocal = true;
  c.TAPDriverURL = kDefaultTAPDriverURL;
  c.WorkerThreads = 2;
  c.StatsInterval = 300;
  c.EnableZeroCopy = true;
  c.MaxReconnectTries = 5;
  c.ReconnectDelay = 5;
  c.EnableRouteMonitor = true;
  c.RouteMonitorInterval = 15;
  c.RouteRecoveryCooldown = 5;
  c.MaxRouteRecoveryFail = 3;
  c.VerifyAfterRecovery = true;
  c.DnsProxyConfig = DefaultDnsProxyConfig();
  return c;
}

// Mode names must match exactly, including case. A visitor section counts by being present,
// whatever it holds and whatever the gateway mode.
bool Config::usesLANServicePolicy() const {
  return Gateway.mode == "nat_services" || Gateway.mode == "paired_services" || LANPairVisitor.has_value();
}

}  // namespace tessaro
