// The simulated Mac standing on a machine: mapped interfaces show what
// their devices have now, dead processes' utuns go, and the state file is
// read only when another process changed it and written once per change.
#include "platform/mac_host_machine.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/test_dir_helper.h"
#include "platform/mac_host_file.h"
#include "platform/mac_host_sim.h"
#include "platform/route_tool_helper.h"

namespace tessaro {
namespace {

// Builds one device of the fake machine, up and with link unless other flags are given. An empty
// cidr leaves the device without an address; any other text must parse, because the result is
// dereferenced unchecked.
NetworkInterface device(const std::string& name, unsigned index, const std::string& cidr,
                        unsigned flags = IFF_UP | IFF_RUNNING) {
  NetworkInterface d;
  d.name = name;
  d.index = index;
  d.flags = flags;
  if (!cidr.empty()) {
    auto prefix = IPv4Prefix::parse(cidr);
    d.ipv4.push_back({prefix->addr, prefix->bits});
  }
  return d;
}

MachineDefaultRoute defaultVia(const std::string& device, const std::string& gateway, uint32_t metric = 0) {
  return {device, *IPv4Addr::parse(gateway), metric};
}

// A machine whose facts and processes the test sets.
class FakeMachine : public MachineNetwork {
 public:
  // Tests may set this directly before a simulator first asks for it. Later edits go through
  // change(), so that the generation moves with them.
  MachineFacts now;
  // The start time tells a process from a later one that was given the same pid.
  std::map<int, uint64_t> processes;  // pid -> start time
  ProcessIdentity me{100, 7, 1};
  int factReads = 0;

  // Edits the facts and then raises their generation, which marks them as different from those
  // handed out before. An edit made straight on `now` leaves the generation as it was.
  void change(const std::function<void(MachineFacts&)>& edit) {
    edit(now);
    ++now.generation;
  }
  std::shared_ptr<const MachineFacts> facts() override {
    ++factReads;
    // Each caller gets its own copy, so a later change() cannot alter facts that somebody already
    // holds.
    return std::make_shared<MachineFacts>(now);
  }
  ProcessIdentity self() override { return me; }
  bool alive(const ProcessIdentity& p) override {
    auto it = processes.find(p.pid);
    // Both pid and start time must match. With pid 200 started at 8, the identity {200, 5} counts
    // as dead although a process 200 exists.
    return it != processes.end() && it->second == p.startTime;
  }
};

// The seed scenario maps en0 to no device, so machine facts would leave it alone; following the
// default route is what ties it to the machine. The state is returned by value, so every test can
// change its own.
machost::State followingWifi() {
  machost::State st = *machost::seedScenario("wifi-dhcp");
  st.findInterface("en0")->followsDefaultRoute = true;
  return st;
}

// Order matters here, because tests edit by position: devices[1] is eth0, devices[3] is tun0 and
// also the last, and defaultRoutes[0] is eth0's. eth0 wins over wlan0 by metric, 100 against 600.
// tun0 starts without IFF_RUNNING.
MachineFacts homeMachine() {
  MachineFacts f;
  f.generation = 1;
  f.netns = 1;
  f.devices = {device("lo", 1, "127.0.0.1/8", IFF_UP | IFF_RUNNING | IFF_LOOPBACK), device("eth0", 2, "10.0.2.15/24"),
               device("wlan0", 3, "172.20.1.9/16"), device("tun0", 9, "10.8.0.2/32", IFF_UP | IFF_POINTOPOINT)};
  f.defaultRoutes = {defaultVia("eth0", "10.0.2.2", 100), defaultVia("wlan0", "172.20.0.1", 600)};
  f.nameServers = {"10.0.2.3"};
  return f;
}

// What en0 shows, flattened so that a case can list it in one line and a failure names the one
// part that differs.
struct Lease {
  std::string device, address, mask, router;
  std::vector<std::string> dns;
  bool connected = false;
};

// Gathers the values from the interface, from its service's lease and from the connection check.
// The state must have both en0 and the "Wi-Fi" service, as neither lookup is tested for null.
Lease en0Of(const machost::State& st) {
  const machost::NetworkService* wifi = st.findService("Wi-Fi");
  return {st.findInterface("en0")->realDevice, wifi->lease.address, wifi->lease.mask, wifi->lease.router,
          wifi->lease.dns, st.serviceConnected(*wifi)};
}

TEST(MacHostMachine, MappedInterfacesTakeTheirDevicesFactsAsTheyAreNow) {
  struct Case {
    const char* name;
    // A null function, here or for the machine, leaves that side as followingWifi() or
    // homeMachine() built it.
    std::function<void(machost::State&)> mac;
    std::function<void(MachineFacts&)> machine;
    Lease want;
  };
  // The name servers belong to the machine and not to a device, so cases where en0 stands for
  // nothing still expect 10.0.2.3.
  const std::vector<Case> cases = {
      {"en0 follows the lowest-metric default route", nullptr, nullptr,
       {"eth0", "10.0.2.15", "255.255.255.0", "10.0.2.2", {"10.0.2.3"}, true}},
      {"the default route moved to another device", nullptr,
       [](MachineFacts& f) { f.defaultRoutes = {defaultVia("wlan0", "172.20.0.1", 600)}; },
       {"wlan0", "172.20.1.9", "255.255.0.0", "172.20.0.1", {"10.0.2.3"}, true}},
      {"a tunnel's default route is not the physical network's", nullptr,
       [](MachineFacts& f) { f.defaultRoutes.insert(f.defaultRoutes.begin(), defaultVia("tun0", "0.0.0.0", 0)); },
       {"eth0", "10.0.2.15", "255.255.255.0", "10.0.2.2", {"10.0.2.3"}, true}},
      {"without a default route en0 stands for nothing", nullptr, [](MachineFacts& f) { f.defaultRoutes.clear(); },
       {"", "", "", "", {"10.0.2.3"}, false}},
      {"a point-to-point link that is the only way out, its router the far end", nullptr,
       [](MachineFacts& f) {
         NetworkInterface ppp = device("ppp0", 12, "10.64.0.2/32", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT);
         ppp.ipv4[0].peer = *IPv4Addr::parse("10.64.0.1");
         f.devices.push_back(ppp);
         f.defaultRoutes = {defaultVia("ppp0", "0.0.0.0", 0)};
       },
       {"ppp0", "10.64.0.2", "255.255.255.255", "10.64.0.1", {"10.0.2.3"}, true}},
      {"the program's own tunnel is never the way out",
       [](machost::State& st) { machost::addUtunInterface(st, "tun0", 9); },
       [](MachineFacts& f) {
         // tun0 gets link here, so that a missing link cannot be the reason it is passed over.
         // What rules it out is that the Mac state holds it as the device of one of its own utuns.
         f.devices[3].flags |= IFF_RUNNING;
         f.defaultRoutes = {defaultVia("tun0", "0.0.0.0", 0)};
       },
       {"", "", "", "", {"10.0.2.3"}, false}},
      {"a new lease and new name servers", nullptr,
       [](MachineFacts& f) {
         f.devices[1] = device("eth0", 2, "10.0.9.77/16");
         f.defaultRoutes[0] = defaultVia("eth0", "10.0.0.1", 100);
         f.nameServers = {"10.0.0.53", "10.0.0.54"};
       },
       {"eth0", "10.0.9.77", "255.255.0.0", "10.0.0.1", {"10.0.0.53", "10.0.0.54"}, true}},
      {"a pinned device without a default route has no router",
       [](machost::State& st) { machost::pinDevice(st, "en0", "wlan0"); },
       [](MachineFacts& f) { f.defaultRoutes = {defaultVia("eth0", "10.0.2.2", 100)}; },
       {"wlan0", "172.20.1.9", "255.255.0.0", "", {"10.0.2.3"}, true}},
      {"a pinned device that is gone has no link and no address",
       [](machost::State& st) { machost::pinDevice(st, "en0", "ph7"); }, nullptr,
       {"ph7", "", "", "", {"10.0.2.3"}, false}},
      {"a device without link is not connected", nullptr,
       [](MachineFacts& f) { f.devices[1].flags = IFF_UP; },
       {"eth0", "10.0.2.15", "255.255.255.0", "10.0.2.2", {"10.0.2.3"}, false}},
  };
  for (const auto& c : cases) {
    // State and facts are built anew for each case, so no edit leaks into the next one.
    machost::State st = followingWifi();
    if (c.mac) c.mac(st);
    MachineFacts facts = homeMachine();
    if (c.machine) c.machine(facts);
    machost::applyMachineFacts(st, facts);
    const Lease got = en0Of(st);
    EXPECT_EQ(got.device, c.want.device) << c.name;
    EXPECT_EQ(got.address, c.want.address) << c.name;
    EXPECT_EQ(got.mask, c.want.mask) << c.name;
    EXPECT_EQ(got.router, c.want.router) << c.name;
    EXPECT_EQ(got.dns, c.want.dns) << c.name;
    EXPECT_EQ(got.connected, c.want.connected) << c.name;
    // A primary service needs both a connection and a router. The pinned wlan0 is connected but
    // has no router, and eth0 without link has a router but no connection; neither makes Wi-Fi
    // primary.
    EXPECT_EQ(st.primaryService() != nullptr, c.want.connected && !c.want.router.empty()) << c.name;
  }
}

TEST(MacHostMachine, UnmappedInterfacesStayAsTheMacHasThem) {
  machost::State st = *machost::seedScenario("wifi-dhcp");
  // Comparing the whole state as JSON catches a change in any field it writes, not just in en0's.
  const Json before = machost::toJson(st);
  machost::applyMachineFacts(st, homeMachine());
  EXPECT_EQ(machost::toJson(st), before);
}

TEST(MacHostMachine, TheKernelTakesTheUtunsOfDeadProcessesAndOfGoneDevices) {
  FakeMachine machine;
  machine.processes = {{100, 7}, {200, 8}};
  // The three numbers are pid, start time and network namespace. `reused` has the pid of a running
  // process but start time 5 instead of 8, and `dead` has a pid that is not running. `elsewhere`
  // is the live process in namespace 42, while the facts describe namespace 1, so a device missing
  // from them proves nothing about its utun.
  const ProcessIdentity live{100, 7, 1}, reused{200, 5, 1}, dead{300, 9, 1}, elsewhere{100, 7, 42};
  struct Case {
    const char* name;
    std::string device;
    // Tells devices of one name apart: the machine's tun0 has index 9, so a utun recorded with 4
    // stood for an earlier tun0. Zero means that no index was recorded, and then the name alone
    // decides.
    unsigned index;
    ProcessIdentity owner;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"its process lives and its device is there", "tun0", 9, live, false},
      {"its process died", "tun0", 9, dead, true},
      {"its process id now belongs to another process", "tun0", 9, reused, true},
      {"its device is gone", "tun5", 11, live, true},
      {"its device is now another device of the same name", "tun0", 4, live, true},
      {"its device is in another namespace and its process lives", "tun5", 11, elsewhere, false},
      {"an older state's utun whose device is gone", "tun5", 0, {}, true},
      {"an older state's utun whose device is there", "tun0", 0, {}, false},
      {"a utun that stands for no device and has no owner", "", 0, {}, false},
  };
  for (const auto& c : cases) {
    machost::State st = *machost::seedScenario("wifi-dhcp");
    const std::string utun = machost::addUtunInterface(st, c.device, c.index, c.owner);
    const std::vector<std::string> dead = machost::deadTunnels(st, homeMachine(), machine);
    // The whole list is compared, so naming an interface of the seed state as dead would fail too.
    EXPECT_EQ(dead, c.gone ? std::vector<std::string>{utun} : std::vector<std::string>{}) << c.name;
  }
}

TEST(MacHostMachine, ADeadProcessesUtunGoesWithItsRoutesWhenTheMacIsNextRead) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  auto machine = std::make_shared<FakeMachine>();
  machine->now = homeMachine();
  machine->processes = {{100, 7}};
  {
    // The block ends this simulator before the machine changes, so what the next one knows of the
    // utun comes from the state file.
    MacHostSimulator dying(path, followingWifi(), machine);
    ASSERT_FALSE(dying.update([](machost::State& st) {
      // The owner matches the process listed above and tun0 has index 9, so at this point the utun
      // counts as alive.
      const std::string utun = machost::addUtunInterface(st, "tun0", 9, {100, 7, 1});
      st.extraRoutes.push_back({"10.1.0.0/16", "10.8.0.1", "UGSc", utun, 0, false});
      return true;
    }));
  }
  machine->processes.clear();  // the process that opened it was killed
  // Drops tun0, the last device. The change also raises the generation, which clearing the
  // processes alone does not do.
  machine->change([](MachineFacts& f) { f.devices.pop_back(); });

  MacHostSimulator next(path, followingWifi(), machine);
  // This read does the clean-up and stores it, so it must come before the file is loaded directly
  // below.
  auto st = next.state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->findInterface("utun0"), nullptr);
  EXPECT_TRUE(st->extraRoutes.empty()) << "the routes through it went with it";
  auto kept = loadMacHostState(path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->findInterface("utun0"), nullptr) << "what the kernel did is kept for every later reader";
  // Unit 0 is free again only if the stored state, and not just the simulator's copy, lost the old
  // utun.
  EXPECT_EQ(machost::addUtunInterface(*kept, "tun0"), "utun0") << "the next tunnel takes the freed unit";
}

TEST(MacHostMachine, ReadsComeFromMemoryAndEachChangeWritesOnce) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  auto machine = std::make_shared<FakeMachine>();
  machine->now = homeMachine();
  MacHostSimulator mac(path, followingWifi(), machine);
  // A first read settles the file, so the signature taken next is not disturbed by any initial
  // write.
  ASSERT_TRUE(mac.state());
  const auto before = machost::stateFileSignature(path);
  for (int i = 0; i < 5; ++i) {
    // The gateway shows that the answer comes from the machine's facts, eth0's route with metric
    // 100, while the file stays untouched.
    EXPECT_NE(routeTool(mac, {"-n", "get", "default"}).find("gateway: 10.0.2.2"), std::string::npos);
    ASSERT_TRUE(mac.state());
  }
  EXPECT_EQ(machost::stateFileSignature(path), before) << "a question never writes the Mac's state";

  // The machine changed: the next answer has it, and still nothing is written.
  machine->change([](MachineFacts& f) { f.defaultRoutes[0] = defaultVia("eth0", "10.0.2.254", 100); });
  EXPECT_NE(routeTool(mac, {"-n", "get", "default"}).find("gateway: 10.0.2.254"), std::string::npos);
  EXPECT_EQ(machost::stateFileSignature(path), before);

  // One change, one write; another process's change is seen at once.
  routeTool(mac, {"-n", "add", "-net", "10.9.0.0/16", "10.0.2.254"});
  const auto changed = machost::stateFileSignature(path);
  EXPECT_NE(changed, before);
  // The empty state passed here does not replace what the file holds: the route added through
  // `mac` is still there when both are counted below.
  MacHostSimulator other(path, machost::State{});
  routeTool(other, {"-n", "add", "-net", "10.10.0.0/16", "10.0.2.254"});
  EXPECT_NE(machost::stateFileSignature(path), changed);
  // `mac` has not been told of the other simulator's write; it has to notice that the file is no
  // longer the one it last read or wrote.
  auto seen = mac.state();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->extraRoutes.size(), 2u);
  // The "get" questions asked above are absent: a question leaves no trace in the record, or it
  // would have to write the file.
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"/sbin/route -n add -net 10.9.0.0/16 10.0.2.254",
                                                   "/sbin/route -n add -net 10.10.0.0/16 10.0.2.254"}))
      << "the file's call record holds the changes";
}

// `machost link en0 inactive` unplugs en0 as the tool says: the Mac keeps
// it without link, whatever its device's link and however the machine
// changes, until `machost link en0 active`.
TEST(MacHostMachine, ALinkTheUserUnpluggedStaysInactiveUntilPluggedIn) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  auto machine = std::make_shared<FakeMachine>();
  machine->now = homeMachine();
  MacHostSimulator mac(path, followingWifi(), machine);
  // Asks in two ways, through ifconfig's status line and through the state's primary service, so
  // that a link shown as down while Wi-Fi still carries the default route would be noticed. A "?"
  // means that ifconfig printed neither status.
  auto link = [&] {
    CommandResult r = mac.run(CommandSpec{"/sbin/ifconfig", {"en0"}, std::nullopt, std::nullopt, true});
    const bool active = r.output.find("status: active") != std::string::npos;
    const bool inactive = r.output.find("status: inactive") != std::string::npos;
    auto st = mac.state();
    const bool primary = st && st->primaryService() != nullptr;
    return std::string(active ? "active" : inactive ? "inactive" : "?") + (primary ? " primary" : " no primary");
  };
  // Runs the real tool as a separate process, so `mac` can learn of the change only through the
  // state file. The result is 0 when the tool succeeds.
  auto tool = [&](const std::string& state) {
    return std::system((std::string(MACHOST_TOOL) + " --state " + path + " link en0 " + state).c_str());
  };
  ASSERT_EQ(link(), "active primary");

  ASSERT_EQ(tool("inactive"), 0);
  EXPECT_EQ(link(), "inactive no primary");
  // eth0 still has link here and new facts are taken in, which is when a stored "unplugged" could
  // be overwritten by the device's own link.
  machine->change([](MachineFacts& f) { f.devices[1] = device("eth0", 2, "10.0.2.16/24"); });
  EXPECT_EQ(link(), "inactive no primary") << "a new lease on its device does not plug it in";
  auto kept = loadMacHostState(path);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->findInterface("en0")->unplugged);

  ASSERT_EQ(tool("active"), 0);
  EXPECT_EQ(link(), "active primary");
  // IFF_UP without IFF_RUNNING is a device that is enabled but has no link.
  machine->change([](MachineFacts& f) { f.devices[1].flags = IFF_UP; });
  EXPECT_EQ(link(), "inactive no primary") << "plugged in, it has its device's link again";
}

// en0 on a machine whose way out is a point-to-point link (PPPoE's ppp0:
// "inet A --> P", its router the far end), or a device with a /32 address
// and a router outside it reached on the link (a default route "via R
// onlink"): its address, its router and the table's rows are a Mac's, one
// row per destination, and the server's and the excluded prefixes' routes
// through the router are taken.
TEST(MacHostMachine, APointToPointLinkOrAnOnLinkRouterOutsideA32CarriesRoutesThroughItsRouter) {
  struct Case {
    const char* name;
    std::function<void(MachineFacts&)> machine;
    // Matched up to the line break, so extra text after the mask or the broadcast address fails.
    // 0xffffffff is the /32 mask.
    const char* inet;    // ifconfig's line for en0
    const char* router;  // en0's router
  };
  const std::vector<Case> cases = {
      {"point-to-point",
       [](MachineFacts& f) {
         NetworkInterface ppp = device("ppp0", 12, "10.173.9.2/32", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT);
         ppp.ipv4[0].peer = *IPv4Addr::parse("10.173.9.1");
         f.devices.push_back(ppp);
         f.defaultRoutes = {defaultVia("ppp0", "0.0.0.0", 0)};
       },
       "inet 10.173.9.2 --> 10.173.9.1 netmask 0xffffffff\n", "10.173.9.1"},
      {"/32 with an on-link router",
       [](MachineFacts& f) {
         f.devices[1] = device("eth0", 2, "10.0.0.2/32");
         f.defaultRoutes = {defaultVia("eth0", "172.31.1.1", 100)};
       },
       "inet 10.0.0.2 netmask 0xffffffff broadcast 10.0.0.2\n", "172.31.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = std::make_shared<FakeMachine>();
    machine->now = homeMachine();
    // Edited in place, without raising the generation, because no simulator has seen these facts
    // yet.
    c.machine(machine->now);
    MacHostSimulator mac(followingWifi(), machine);
    CommandResult ifconfig = mac.run(CommandSpec{"/sbin/ifconfig", {"en0"}, std::nullopt, std::nullopt, true});
    EXPECT_NE(ifconfig.output.find(c.inet), std::string::npos) << ifconfig.output;

    auto st = mac.state();
    ASSERT_TRUE(st);
    std::vector<std::string> rows;
    for (const auto& r : st->routes()) rows.push_back(r.destination + " " + r.interface);
    // With a /32 the network and the host are the same destination, so a table that listed both
    // for en0 would show one row twice.
    for (const auto& row : rows) EXPECT_EQ(std::count(rows.begin(), rows.end(), row), 1) << row;
    ASSERT_TRUE(st->defaultRoute());
    EXPECT_EQ(st->defaultRoute()->gateway, c.router);

    EXPECT_NE(routeTool(mac, {"-n", "add", "-host", "203.0.113.7", c.router, "-ifp", "en0", "-static", "-proto1"})
                  .find("add host 203.0.113.7"),
              std::string::npos);
    // No -ifp this time: the interface has to be worked out from the gateway, although the gateway
    // is a far end or lies outside the /32.
    EXPECT_NE(routeTool(mac, {"-n", "add", "-net", "10.200.0.0/16", c.router}).find("add net"), std::string::npos)
        << "the router found on en0 without being told";
    const std::string got = routeTool(mac, {"-n", "get", "10.200.1.1"});
    EXPECT_NE(got.find(std::string("gateway: ") + c.router + "\n  interface: en0\n"), std::string::npos) << got;
    EXPECT_NE(routeTool(mac, {"-n", "add", "-net", "10.201.0.0/16", "10.77.7.7"}).find("Network is unreachable"),
              std::string::npos)
        << "a gateway on no link is still refused";
  }
}

}  // namespace
}  // namespace tessaro
