// One model of a Mac's network state, as the simulated macOS host sees it:
// network services in their service order, interfaces, the DHCP leases the
// network would hand out, the routing table, SystemConfiguration keys and
// sysctl values. The simulated tools (mac_host_sim.h) print views of it and
// change it; it can be saved to and loaded from a JSON state file.
//
// Addresses of an interface that belongs to a service are derived from the
// service (its manual address or its DHCP lease), so the two never disagree;
// interfaces without a service (lo0, utun) carry their own addresses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac_route_rows.h"
#include "platform/machine_network.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro::machost {

// What a DHCP server on the service's link would hand out.
struct DhcpLease {
  std::string address;
  std::string mask;  // dotted, e.g. "255.255.255.0"
  std::string router;
  std::vector<std::string> dns;
  std::string domain;

  bool empty() const { return address.empty(); }
  bool operator==(const DhcpLease&) const = default;
};

struct NetworkService {
  std::string name;  // "Wi-Fi"
  std::string id;    // service identifier as scutil shows it
  std::string hardwarePort;  // "Wi-Fi", "Ethernet"
  std::string device;        // "en0"; may be empty (e.g. a VPN service)
  bool enabled = true;
  std::string ipv4Mode = "dhcp";  // "dhcp", "manual" or "off"
  // Manual configuration (ipv4Mode "manual").
  std::string address;
  std::string mask;
  std::string router;
  DhcpLease lease;              // what DHCP gives (ipv4Mode "dhcp")
  bool leaseBound = true;       // false until a DHCP exchange succeeded
  std::vector<std::string> dns;  // set by hand; empty means DHCP DNS
  std::string ipv6Mode = "automatic";  // "automatic", "off", "manual", "linklocal"
  std::string wifiNetwork;  // associated Wi-Fi network; empty: not associated
  // The far end of the device's point-to-point link ("inet A --> P"), with
  // the address its manual configuration or lease gives; empty for others.
  std::string peer;
  bool operator==(const NetworkService&) const = default;
};

struct InterfaceAddress {
  std::string address;
  std::string netmask;  // dotted
  std::string peer;     // point-to-point destination, or empty
  bool operator==(const InterfaceAddress&) const = default;
};

struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = true;
  bool active = true;  // link ("status: active")
  // The user pulled the link (`machost link IFACE inactive`): it stays
  // inactive, whatever its device says, until plugged in again.
  bool unplugged = false;
  bool loopback = false;
  bool pointToPoint = false;
  bool wireless = false;
  std::string ether;  // MAC address, empty for virtual interfaces
  int mtu = 1500;
  std::vector<InterfaceAddress> addresses;  // own addresses when no service owns the interface
  // The device of this machine that stands for the interface wherever a
  // real socket is bound to it or its kernel index is needed; empty: none
  // (the interface exists only on the simulated Mac). A mapped interface
  // that is not point-to-point takes its link, address, router and lease
  // name servers from that device whenever the Mac is read.
  std::string realDevice;
  // Stands for whichever device carries this machine's default route now
  // (realDevice follows it); the Mac's en0 when the program seeded it.
  bool followsDefaultRoute = false;
  // A utun: the index its tun device had when it was opened, and the
  // process that opened it. When that process has died, or the device is
  // gone or is another device of the same name, the utun is gone too.
  unsigned realIndex = 0;
  ProcessIdentity owner;
  bool operator==(const Interface&) const = default;
};

struct Resolver {
  std::string domain;  // empty: a general resolver
  std::vector<std::string> nameservers;
  std::vector<std::string> searchDomains;
  std::string options;
  int order = 0;
  bool operator==(const Resolver&) const = default;
};

struct Counters {
  int64_t dnsCacheFlushes = 0;
  int64_t responderReloads = 0;
  int64_t dhcpRenewals = 0;
  bool operator==(const Counters&) const = default;
};

struct State {
  std::vector<NetworkService> services;  // in service order
  std::vector<Interface> interfaces;
  RouteRows extraRoutes;    // added on top of the services' own routes
  RouteRows removedRoutes;  // the services' own routes deleted from the table
  std::vector<std::string> globalDNS;    // State:/Network/Global/DNS override; empty: none
  std::vector<Resolver> extraResolvers;  // per-domain resolvers (/etc/resolver and the like)
  std::map<std::string, std::string> sysctl;
  // Packet filter: whether it is enabled and the rules loaded per anchor.
  bool pfEnabled = true;
  std::map<std::string, std::string> pfAnchors;
  bool sudoNeedsPassword = false;  // then "sudo -n" refuses
  bool runningAsRoot = true;       // changes without sudo need root
  Counters counters;
  std::vector<std::string> calls;  // every command line run, oldest first (bounded)
  bool privileged = true;  // not saved: whether the call being answered runs as root

  NetworkService* findService(const std::string& name);
  const NetworkService* findService(const std::string& name) const;
  Interface* findInterface(const std::string& name);
  const Interface* findInterface(const std::string& name) const;
  const NetworkService* serviceForDevice(const std::string& device) const;

  // The IPv4 address, mask and router the interface has now, from its
  // service (manual or DHCP lease) or from its own list. Empty when none.
  std::vector<InterfaceAddress> ipv4Of(const std::string& interface) const;
  std::string routerOf(const NetworkService& service) const;
  // Whether the service's device is up, has link and an IPv4 address.
  bool serviceConnected(const NetworkService& service) const;
  // The service behind the default route: the first enabled, connected
  // service in service order that has a router; nullptr when none.
  const NetworkService* primaryService() const;
  // DNS servers the service uses now: its manual list, else its lease's.
  std::vector<std::string> effectiveDNS(const NetworkService& service) const;

  // The routing table as netstat lists it (mac_sim_rtable.h): the
  // services' own routes (connected networks, routers, default, loopback)
  // less removedRoutes, then extraRoutes (an extra route with the same
  // prefix and scope replaces an own one).
  std::vector<Route> routes() const;
  // The unscoped default route.
  std::optional<Route> defaultRoute() const;
  // Resolver sections as scutil --dns prints them, in order.
  std::vector<Resolver> resolvers() const;

  bool operator==(const State&) const = default;
};

// A change made to a state in place, kept or taken back as a whole: the
// route tables record what they do (a direct-route list makes them large,
// and a copy of them per change would cost as much as the list), and
// everything else is copied first. Taken back unless kept.
class StateTransaction {
 public:
  // kRoutes: the change touches nothing but the route tables (the route
  // tool, the routing socket), and nothing else is copied aside.
  enum class Reach { kWhole, kRoutes };
  explicit StateTransaction(State& state, Reach reach = Reach::kWhole);
  ~StateTransaction();
  StateTransaction(const StateTransaction&) = delete;
  StateTransaction& operator=(const StateTransaction&) = delete;

  // Ends the recording: what the change did is known from here on.
  void finish();
  // Whether the change did nothing but add, delete or change routes.
  bool routesOnly();
  const std::vector<RouteRows::Change>& extraChanges() const { return extra_; }
  const std::vector<RouteRows::Change>& removedChanges() const { return removed_; }
  void keep() { done_ = true; }
  void takeBack();

 private:
  State& state_;
  const Reach reach_;
  State before_;  // without its route tables; kWhole only
  bool finished_ = false;
  bool done_ = false;
  std::vector<RouteRows::Change> extra_, removed_;
};

// When the simulated Mac booted, as `sysctl -n kern.boottime` prints it
// (a state without the value answers with this one).
inline constexpr const char* kDefaultBootTime = "{ sec = 1765670400, usec = 250000 } Sun Dec 14 00:00:00 2025";

// Scenario names accepted by seedScenario, in a stable order.
std::vector<std::string> scenarioNames();
// "wifi-dhcp", "ethernet-static", "two-services", "no-network", "lookalikes".
Result<State> seedScenario(const std::string& name);

// What the kernel does when a utun device's descriptor is closed (or its
// process dies): the interface and every route through it go. Only a
// point-to-point interface is removed; true when something changed.
bool removeTunnelInterface(State& state, const std::string& name);

// What the kernel does when a process opens a utun device: the next free
// "utunN" appears, down, point-to-point, standing for `realDevice` (whose
// kernel index is `realIndex`) and owned by `owner`. Returns its name.
std::string addUtunInterface(State& state, const std::string& realDevice, unsigned realIndex = 0,
                             const ProcessIdentity& owner = {});

// Makes en0 stand for whichever device carries this machine's default
// route, as Host::open seeds it and `machost seed` writes it. An en0 that
// stands for no device and whose link the state has down (a scenario's
// unplugged Wi-Fi) stays so, standing for nothing; one that stood for a
// device follows even while unplugged (`machost link en0 inactive`), and
// stays unplugged until plugged in; a state without en0 is left as it is.
void followMachineDefaultRoute(State& state);

// The state file's "format": 2 since en0 carries its own follow flag. A
// file without it was written by the release before, whose en0 stood for
// the device that had the default route when it was seeded and never
// moved; it is read as following the machine.
inline constexpr int kStateFormat = 2;

Json toJson(const State& state);
// The same with both route tables empty: the rows are the caller's to
// write (a table of a hundred thousand rows built as a JSON tree first
// costs seconds under the sanitizers).
Json toJsonWithoutRoutes(const State& state);
// A table row as the state file holds it.
Json routeToJson(const Route& route);
Result<Route> routeFromJson(const Json& json);
// Refuses a value that is not an object, or a member of the wrong type.
Result<State> fromJson(const Json& json);

// Keeps at most this many entries of the call record.
inline constexpr size_t kMaxRecordedCalls = 2000;

}  // namespace tessaro::machost
