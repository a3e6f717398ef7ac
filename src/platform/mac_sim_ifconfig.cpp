// ifconfig and ipconfig: interface blocks, the interface list, per-interface
// addresses, DHCP options and packets, and DHCP renewal.
#include <algorithm>
#include <cstdio>

#include "platform/mac_host_sim.h"
#include "platform/mac_sim_ipv4.h"

namespace tessaro::machost {

namespace {

std::string hexMask(const std::string& dotted) {
  auto bits = maskBits(dotted);
  uint32_t mask = bits ? bitsMask(*bits) : 0;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", mask);
  return buf;
}

std::string broadcastOf(const InterfaceAddress& a) {
  auto addr = parseQuad(a.address);
  auto bits = maskBits(a.netmask);
  if (!addr || !bits) return "";
  return quadText(*addr | ~bitsMask(*bits));
}

// Builds the hex value and the name list from the same entries, so the two cannot disagree. An
// active wired interface that is up gives 0x1 + 0x2 + 0x20 + 0x40 + 0x800 + 0x8000 = 8863; a
// loopback that is up gives 8049.
std::string flagsText(const State& st, const Interface& i) {
  struct Bit {
    unsigned value;
    const char* name;
  };
  std::vector<Bit> bits;
  (void)st;
  // Virtual interfaces run whenever they are up; wired and wireless ones need link.
  bool running = i.up && (i.ether.empty() || i.active);
  if (i.up) bits.push_back({0x1, "UP"});
  if (!i.loopback && !i.pointToPoint && !i.ether.empty()) bits.push_back({0x2, "BROADCAST"});
  if (i.loopback) bits.push_back({0x8, "LOOPBACK"});
  if (i.pointToPoint) bits.push_back({0x10, "POINTOPOINT"});
  if (!i.ether.empty()) bits.push_back({0x20, "SMART"});
  if (running) bits.push_back({0x40, "RUNNING"});
  if (!i.ether.empty()) bits.push_back({0x800, "SIMPLEX"});
  bits.push_back({0x8000, "MULTICAST"});
  unsigned value = 0;
  std::string names;
  for (const auto& b : bits) {
    value |= b.value;
    if (!names.empty()) names += ",";
    names += b.name;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", value);
  return std::string("flags=") + hex + "<" + names + ">";
}

std::string block(const State& st, const Interface& i) {
  std::string out = i.name + ": " + flagsText(st, i) + " mtu " + std::to_string(i.mtu) + "\n";
  if (!i.ether.empty()) {
    out += "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n";
    out += "\tether " + i.ether + "\n";
  }
  const NetworkService* svc = st.serviceForDevice(i.name);
  auto addrs = st.ipv4Of(i.name);
  // Loopback only has to be up for its link-local line; other interfaces also need a service with
  // IPv6 not off and at least one IPv4 address.
  bool v6 = i.up && (i.loopback || (svc && svc->ipv6Mode != "off" && !addrs.empty()));
  if (i.loopback) out += "\tinet6 ::1 prefixlen 128 \n";
  if (v6) {
    char scope[16];
    std::snprintf(scope, sizeof scope, "0x%x", i.index);
    out += "\tinet6 fe80::" + std::string(i.loopback ? "1" : "1c2b:3d4e:5f60:7182") + "%" + i.name +
           " prefixlen 64 " + (i.loopback ? "" : "secured ") + "scopeid " + scope + " \n";
  }
  for (const auto& a : addrs) {
    out += "\tinet " + a.address;
    if (!a.peer.empty()) out += " --> " + a.peer;
    out += " netmask " + hexMask(a.netmask);
    // An address with a peer has shown that peer instead, and loopback shows no broadcast.
    if (!i.loopback && a.peer.empty()) out += " broadcast " + broadcastOf(a);
    out += "\n";
  }
  if (!i.ether.empty() || i.loopback) out += "\tnd6 options=201<PERFORMNUD,DAD>\n";
  if (!i.ether.empty()) {
    out += "\tmedia: autoselect\n";
    out += std::string("\tstatus: ") + (i.active ? "active" : "inactive") + "\n";
  }
  return out;
}

bool isTunnelName(const std::string& name) {
  return name.starts_with("utun") || name.starts_with("tun") || name.starts_with("tap");
}

Interface* addTunnelInterface(State& st, const std::string& name) {
  Interface t;
  t.name = name;
  unsigned index = 0;
  // One above the highest index in use, so gaps are not refilled: 1, 4 and 7 lead to 8.
  for (const auto& i : st.interfaces) index = std::max(index, i.index);
  t.index = index + 1;
  t.up = false;
  t.pointToPoint = true;
  t.mtu = 1500;
  st.interfaces.push_back(t);
  return &st.interfaces.back();
}

const NetworkService* boundDhcpService(const State& st, const std::string& name) {
  const NetworkService* s = st.serviceForDevice(name);
  // A bound lease alone is not enough: the service must be in DHCP mode and the interface must
  // hold an IPv4 address. getoption and getpacket both ask here, so they agree on when a lease is
  // visible.
  if (!s || s->ipv4Mode != "dhcp" || !s->leaseBound || st.ipv4Of(name).empty()) return nullptr;
  return s;
}

std::string joinBraced(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out + "}";
}

ToolOutput packet(const State& st, const std::string& name) {
  const NetworkService* s = boundDhcpService(st, name);
  if (!s) return ToolOutput::fail(1, "");
  const Interface* i = st.findInterface(name);
  const DhcpLease& l = s->lease;
  std::string out =
      "op = BOOTREPLY\nhtype = 1\nflags = 0\nhlen = 6\nhops = 0\nxid = 0x1d7c2b4e\nsecs = 0\n"
      "ciaddr = " + l.address + "\nyiaddr = " + l.address + "\nsiaddr = " + l.router +
      "\ngiaddr = 0.0.0.0\nchaddr = " + (i ? i->ether : "") + "\nsname = \nfile = \noptions:\n";
  std::vector<std::string> opts;
  opts.push_back("dhcp_message_type (uint8): ACK 0x5");
  // The lease has no server address of its own here, so its router is reported as the DHCP server,
  // as in siaddr above. Without a router this option is left out.
  if (!l.router.empty()) opts.push_back("server_identifier (ip): " + l.router);
  // 0x15180 is 86400 seconds, one day, whatever the lease holds.
  opts.push_back("lease_time (uint32): 0x15180");
  opts.push_back("subnet_mask (ip): " + l.mask);
  if (!l.router.empty()) opts.push_back("router (ip_mult): " + joinBraced({l.router}));
  if (!l.dns.empty()) opts.push_back("domain_name_server (ip_mult): " + joinBraced(l.dns));
  if (!l.domain.empty()) opts.push_back("domain_name (string): " + l.domain);
  opts.push_back("end (none): ");
  // Counted from the list because optional entries vary: a full lease gives 8, one without router,
  // DNS servers and domain gives 4. The closing "end" entry is included.
  out += "Options count is " + std::to_string(opts.size()) + "\n";
  for (const auto& o : opts) out += o + "\n";
  return ToolOutput::ok(out);
}

}  // namespace

ToolOutput runIfconfig(State& st, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::string out;
    for (const auto& i : st.interfaces) out += block(st, i);
    return ToolOutput::ok(out);
  }
  if (args.size() == 1 && args[0] == "-l") {
    std::string out;
    for (const auto& i : st.interfaces) out += (out.empty() ? "" : " ") + i.name;
    return ToolOutput::ok(out + "\n");
  }
  if (args[0].starts_with("-")) return ToolOutput::fail(1, "ifconfig: illegal option -- " + args[0].substr(1) + "\n");
  Interface* i = st.findInterface(args[0]);
  // A tunnel device exists as soon as the client opened it, before any
  // tool has seen it: a change to one the state does not know adds it,
  // once the change has passed its checks.
  const bool unseenTunnel = !i && args.size() > 1 && isTunnelName(args[0]);
  // Merely showing an unknown tunnel fails here too, since an unseen tunnel needs more than one
  // argument. That is why the single-argument case below can dereference i.
  if (!i && !unseenTunnel) return ToolOutput::fail(1, "ifconfig: interface " + args[0] + " does not exist\n");
  // Call this only after every check has passed, as it may add the interface to the state. It
  // stores the result in i, so a second call adds nothing and i is usable afterwards.
  auto target = [&]() -> Interface* {
    if (!i) i = addTunnelInterface(st, args[0]);
    return i;
  };
  if (args.size() == 1) return ToolOutput::ok(block(st, *i));
  if (args.size() == 2 && (args[1] == "up" || args[1] == "down")) {
    if (!st.privileged) return ToolOutput::fail(1, "ifconfig: ioctl (SIOCSIFFLAGS): Operation not permitted\n");
    target()->up = args[1] == "up";
    ToolOutput out = ToolOutput::ok();
    // Reported as changed even when the interface already had the requested state.
    out.changed = true;
    return out;
  }
  if (args.size() == 3 && args[1] == "mtu") {
    if (!st.privileged) return ToolOutput::fail(1, "ifconfig: ioctl (SIOCSIFMTU): Operation not permitted\n");
    int mtu = 0;
    // sscanf alone would accept "1400x" or "01400"; comparing with the number printed back lets
    // only plain decimal through. Accepted values run from 72 to 65535.
    if (std::sscanf(args[2].c_str(), "%d", &mtu) != 1 || std::to_string(mtu) != args[2] || mtu < 72 || mtu > 65535)
      return ToolOutput::fail(1, "ifconfig: " + args[2] + ": bad value\n");
    target()->mtu = mtu;
    ToolOutput out = ToolOutput::ok();
    out.changed = true;
    return out;
  }
  // ifconfig NAME inet LOCAL DEST netmask MASK: the point-to-point address.
  if (args.size() == 6 && args[1] == "inet" && args[4] == "netmask") {
    if (!st.privileged) return ToolOutput::fail(1, "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n");
    // All three values are checked together, and the message names the local address whichever one
    // is wrong.
    if (!parseQuad(args[2]) || !parseQuad(args[3]) || !maskBits(args[5]))
      return ToolOutput::fail(1, "ifconfig: " + args[2] + ": bad value\n");
    if (st.serviceForDevice(args[0])) return ToolOutput::fail(1, "ifconfig: " + args[0] + ": address owned by its service\n");
    // target() has to run before the next line, which uses i directly. A tunnel added here stays
    // down until a separate "up".
    target()->pointToPoint = true;
    // Replaces the whole address list rather than adding to it. The order is local address, mask,
    // peer, so the arguments are taken as 2, 5, 3.
    i->addresses = {InterfaceAddress{args[2], args[5], args[3]}};
    ToolOutput out = ToolOutput::ok();
    out.changed = true;
    return out;
  }
  return ToolOutput::fail(1, "ifconfig: " + args[1] + ": bad value\n");
}

ToolOutput runIpconfig(State& st, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "getifaddr") {
    auto addrs = st.ipv4Of(args[1]);
    if (addrs.empty()) return ToolOutput::fail(1, "");
    return ToolOutput::ok(addrs[0].address + "\n");
  }
  if (args.size() == 3 && args[0] == "getoption") {
    const NetworkService* s = boundDhcpService(st, args[1]);
    if (!s) return ToolOutput::fail(1, "");
    const DhcpLease& l = s->lease;
    std::string value;
    // Only the first DNS server is returned, whereas getpacket lists them all.
    if (args[2] == "router") value = l.router;
    else if (args[2] == "subnet_mask") value = l.mask;
    else if (args[2] == "domain_name_server" && !l.dns.empty()) value = l.dns[0];
    else if (args[2] == "domain_name") value = l.domain;
    // An unknown option name and a value the lease lacks end the same way: status 1 and no text.
    if (value.empty()) return ToolOutput::fail(1, "");
    return ToolOutput::ok(value + "\n");
  }
  if (args.size() == 2 && args[0] == "getpacket") return packet(st, args[1]);
  if (args.size() >= 3 && args[0] == "set") {
    Interface* i = st.findInterface(args[1]);
    if (!i) return ToolOutput::fail(1, "ipconfig: set: interface " + args[1] + " does not exist\n");
    if (!st.privileged) return ToolOutput::fail(1, "ipconfig: set: Permission denied\n");
    // The size test also refuses extra arguments after DHCP, with the same message as for another
    // method.
    if (args[2] != "DHCP" || args.size() != 3) return ToolOutput::fail(1, "ipconfig: set: invalid method " + args[2] + "\n");
    NetworkService* s = nullptr;
    // There is no break, so if several enabled services share the device, the last one is used.
    for (auto& svc : st.services)
      if (svc.device == args[1] && svc.enabled) s = &svc;
    if (s) {
      // The mode switches to DHCP even if no lease can be bound. On an inactive link leaseBound
      // becomes false, and getoption and getpacket then fail for this interface.
      s->ipv4Mode = "dhcp";
      // The exchange only succeeds where a server answers on a live link.
      s->leaseBound = !s->lease.empty() && i->up && i->active;
    }
    // Counts each accepted request, including one that bound no lease or found no enabled service
    // for the device.
    st.counters.dhcpRenewals++;
    ToolOutput out = ToolOutput::ok();
    out.changed = true;
    return out;
  }
  return ToolOutput::fail(1, "usage: ipconfig <command> <args>\n");
}

}  // namespace tessaro::machost
