/*
 * Tells whether a running gateway is still in place, and whether a LAN host accepts a TCP
 * connection. The health check copies the live state under the lock, lets the lock go while
 * commands run on a second manager holding the copy, then locks again to confirm that the gateway
 * is still the same one. On Linux the firewall is compared with rules rebuilt from the state, on
 * darwin with a stored baseline. The LAN probe is separate and uses no manager state: it picks a
 * source address on the LAN interface, then makes a connection with a time limit.
 */
#include "gateway/gateway_health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>

#include "base/unique_fd.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

using text::trimSpace;

using namespace std::chrono_literals;

using text::fields;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// A null context counts as one that hasn't ended.
bool contextEnded(const ContextPtr& ctx) { return ctx && ctx->isDone(); }

}  // namespace

std::vector<std::vector<std::string>> iptablesRuleLines(const std::string& output) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : text::lines(output)) {
    auto f = fields(line);
    if (f.size() <= 2 || f[0] != "-A") continue;
    std::vector<std::string> rule;
    for (size_t i = 2; i < f.size(); ++i) {
      std::string x = f[i];
      // Outer quotes are stripped because the listing may quote an argument that the expected rule
      // holds bare. A token made only of quotes becomes an empty string but keeps its place.
      size_t b = x.find_first_not_of('"');
      size_t e = x.find_last_not_of('"');
      rule.push_back(b == std::string::npos ? "" : x.substr(b, e - b + 1));
    }
    out.push_back(std::move(rule));
  }
  return out;
}

Error GatewayManager::Health(const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  if (!ready_ || !state_) return Error::New("gateway is not ready");
  GatewayState view = *state_;  // routes and the Windows part are values: a deep copy
  // Only the copy is normalized; the live state stays as it was.
  view.Spec.config = view.Spec.config.normalized();
  std::map<std::string, std::string> baseline = healthBaseline_;
  // Interface inspection and commands can be slow, so they run without the lock. The state may
  // change meanwhile, which is why it is compared again at the end.
  lk.unlock();

  if (ctx) {
    if (auto err = ctx->err()) return err;
  }
  if (inspect(view.Spec)) return Error::New("gateway interfaces no longer match the active configuration");
  if (ctx) {
    if (auto err = ctx->err()) return err;
  }
  // The checks run on a private manager holding the copy, so nothing they
  // do can reach the live journal; its commands run under the check's
  // context.
  GatewayManagerDeps checks;
  checks.host = host_;
  checks.runner = std::make_shared<gatewayContextRunner>(ctx ? ctx : Background(), runner_);
  checks.platform = platform_;
  checks.privileged = privileged_;
  GatewayManager checking(view.Spec.config, std::move(checks));
  checking.adoptStateLocked(view);
  Error failure;
  if (view.Spec.platform == "windows") {
    failure = checking.windowsCheckHealthSnapshot();
    // A command cut short by the context looks like a failed check, so the context's own error is
    // returned in its place.
    if (failure && contextEnded(ctx)) return ctx->err();
  } else {
    GatewayOutput forwarding = checking.readForwarding();
    if (forwarding.err || trimSpace(forwarding.output) != "1") {
      failure = Error::New("IPv4 forwarding is not ready");
    }
    // Every allowed source needs a route out through the tunnel device, or replies from the LAN
    // would not get back to VPN clients. The loop ends at the first failure, including one from
    // the forwarding test.
    for (size_t i = 0; !failure && i < view.Spec.config.allowed_sources.size(); ++i) {
      auto route = checking.inspectGatewayRoute(view.Spec.config.allowed_sources[i]);
      if (!route || !route->found || route->device != view.Spec.tun) {
        failure = Error::New("gateway return route is unavailable");
      }
    }
    if (!failure) {
      if (view.Spec.platform == "linux") failure = checking.checkLinuxGatewayHealth();
      else if (view.Spec.platform == "darwin") failure = checking.checkDarwinGatewayHealth(baseline);
      else failure = Error::New("unsupported gateway platform");
    }
  }
  if (failure) return failure;
  // A context that ended during the checks is reported even when they all passed.
  if (ctx) {
    if (auto err = ctx->err()) return err;
  }
  lk.lock();
  // A result for a gateway that has since stopped, or that now has another owner, tunnel or VPN
  // IP, says nothing about the current one and is refused.
  if (!ready_ || !state_ || state_->Owner != view.Owner || state_->Spec.tun != view.Spec.tun ||
      state_->Spec.vpn_ip != view.Spec.vpn_ip) {
    return Error::New("gateway changed during health check");
  }
  return {};
}

// Checks from the outside in: PF is enabled, the root rule set refers to the com.apple anchors,
// and this gateway's anchor still holds the installed rules. PF evaluates an anchor only through
// such a reference, so intact rules alone would prove little.
Error GatewayManager::checkDarwinGatewayHealth(const std::map<std::string, std::string>& baseline) {
  GatewayOutput info = command("pfctl", {"-s", "info"});
  if (info.err || info.output.find("Status: Enabled") == std::string::npos) return Error::New("PF is not enabled");
  const std::string anchor = gatewayAnchor(state_->Owner);
  for (const char* kind : {"nat", "rules"}) {
    const std::string hook = std::string(kind) == "nat" ? "nat-anchor \"com.apple/*\"" : "anchor \"com.apple/*\"";
    GatewayOutput root = command("pfctl", {"-s", kind});
    if (root.err || root.output.find(hook) == std::string::npos) return Error::New("PF gateway root hook is missing");
    GatewayOutput rules = command("pfctl", {"-a", anchor, "-s", kind});
    auto it = baseline.find(kind);
    // A missing or empty baseline fails, so two empty texts can't pass as equal. The end() test
    // must precede the uses of it->second. Only the fresh output is put in canonical form, so the
    // baseline must already be stored that way.
    if (rules.err || it == baseline.end() || it->second.empty() || !gatewayPFHasRules(rules.output, kind, state_->Owner) ||
        gatewayPFCanonical(rules.output) != it->second) {
      return Error::New("PF gateway rules differ from the installed rule set");
    }
  }
  return {};
}

Error GatewayManager::checkLinuxGatewayHealth() {
  auto iptables = [&](const std::string& table, std::vector<std::string> args) {
    // "-w 5" makes iptables wait up to five seconds for its lock instead of failing at once when
    // another process holds it.
    std::vector<std::string> all{"-w", "5", "-t", table};
    all.insert(all.end(), args.begin(), args.end());
    return command("iptables", std::move(all));
  };
  const std::string tag = gatewayTag(state_->Owner);
  LinuxGatewayRules rules = linuxGatewayRules(*state_);
  for (auto [table, chain, expected] : {std::tuple{"filter", tag + "_F", &rules.filter},
                                        std::tuple{"nat", tag + "_N", &rules.nat}}) {
    GatewayOutput listed = iptables(table, {"-S", chain});
    auto lines = iptablesRuleLines(listed.output);
    // The count exposes added rules, which the "-C" lookups below can't see, as those only confirm
    // that each expected rule exists.
    if (listed.err || lines.size() != expected->size()) {
      return Error::New("gateway firewall rule set is incomplete or contains unexpected rules");
    }
    for (const auto& rule : *expected) {
      std::vector<std::string> args{"-C", chain};
      args.insert(args.end(), rule.begin(), rule.end());
      if (iptables(table, args).err) return Error::New("gateway firewall rule is missing");
    }
    // A lookup with "-C" says nothing about order, so the last listed rule is compared with the
    // last expected one.
    if (std::string(table) == "filter" && (lines.empty() || joined(lines.back()) != joined(expected->back()))) {
      return Error::New("gateway filter does not end with its drop rule");
    }
  }
  for (const auto& jump : linuxGatewayJumps(*state_)) {
    std::vector<std::string> args{"-C", jump.chain};
    args.insert(args.end(), jump.rule.begin(), jump.rule.end());
    if (iptables(jump.table, args).err) return Error::New("gateway firewall hook is missing");
    GatewayOutput listed = iptables(jump.table, {"-S", jump.chain});
    if (listed.err) return Error::New("cannot read gateway firewall hook ordering");
    auto lines = iptablesRuleLines(listed.output);
    const std::string want = joined(jump.rule);
    // A jump that exists may still sit behind rules that decide the packet first. In the filter
    // table it must be first or second, in other tables first; a filter jump in third place fails.
    const size_t front = jump.table == "filter" ? 2 : 1;
    bool placed = false;
    for (size_t i = 0; i < lines.size() && i < front; ++i) placed = placed || joined(lines[i]) == want;
    if (!placed) return Error::New("gateway firewall hook no longer has the installed priority");
  }
  return {};
}

Result<std::array<uint8_t, 4>> selectGatewayLANSource(const std::string& lanInterface, IPv4Addr target,
                                                      const std::vector<NetworkInterface>& interfaces,
                                                      const GatewayAddressQuery& addresses) {
  std::optional<std::array<uint8_t, 4>> chosen;
  for (const auto& iface : interfaces) {
    auto list = addresses(iface);
    if (!list) return Fail(Error::New("cannot inspect local addresses before probing LAN"));
    for (const auto& text : *list) {
      auto prefix = IPv4Prefix::parse(text);
      if (!prefix) continue;
      // This test comes before the skip below, and the scan goes on after a source is chosen, so a
      // target owned by a later interface is still refused.
      if (prefix->addr.value == target.value) {
        return Fail(Error::New("health target is a local interface address, not a LAN host"));
      }
      if (chosen || iface.name != lanInterface || !iface.up() || iface.loopback()) continue;
      if (prefix->contains(target)) {
        uint32_t a = prefix->addr.value;
        chosen = std::array<uint8_t, 4>{static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                        static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
      }
    }
  }
  if (!chosen) return Fail(Error::New("health target is not a distinct host on the configured LAN"));
  return *chosen;
}

Result<std::array<uint8_t, 4>> gatewayLANSource(InterfaceLister& lister, const std::string& lanInterface,
                                                IPv4Addr target) {
  auto list = lister.list();
  if (!list) return Fail(list.error());
  return selectGatewayLANSource(lanInterface, target, *list, [](const NetworkInterface& iface) {
    std::vector<std::string> out;
    for (const auto& a : iface.ipv4) out.push_back(a.addr.toString() + "/" + std::to_string(a.prefixBits));
    return Result<std::vector<std::string>>(out);
  });
}

// Succeeds once the TCP handshake completes; no data is sent. Nearly all socket failures share one
// message, while target and source errors are passed on as they are.
Error probeGatewayLAN(const ContextPtr& ctx, InterfaceLister& lister, const std::string& lanInterface,
                      const std::string& cidr, const std::string& target) {
  auto probe = validateGatewayProbeTarget(cidr, target);
  if (!probe) return probe.error();
  auto source = gatewayLANSource(lister, lanInterface, probe->address);
  if (!source) return source.error();
  const Error failed = Error::New("gateway LAN TCP probe failed");
  // A LAN-side socket: pinned to the gateway's LAN interface by its
  // source address, never to where the Mac routes the target.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return failed;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  std::memcpy(&local.sin_addr, source->data(), 4);
  // The port is left at zero, so the system picks a free one.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return failed;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(probe->port);
  remote.sin_addr.s_addr = htonl(probe->address.value);
  // On a non-blocking socket EINPROGRESS is the normal answer; the outcome is collected in the
  // loop below.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return failed;
  }
  // The limit is two seconds from now, or the context's deadline if that comes sooner.
  MonoTime deadline = std::chrono::steady_clock::now() + 2s;
  if (ctx) {
    if (auto d = ctx->deadline(); d && *d < deadline) deadline = *d;
  }
  for (;;) {
    if (contextEnded(ctx)) return failed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failed;
    pollfd p{fd.get(), POLLOUT, 0};
    // Waiting in slices of at most 100 ms lets a cancelled context be noticed soon: with 350 ms
    // left, poll waits 100 and the loop checks again. A timed-out slice or an interrupted call
    // simply goes round once more.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) return failed;
    if (n <= 0) continue;
    // A socket also becomes ready when the connection fails, so SO_ERROR has to tell a refusal
    // from a success.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return failed;
    break;
  }
  // release() gives up ownership first, so the descriptor isn't closed a second time by the
  // destructor and a close error can be returned.
  if (::close(fd.release()) != 0) return Error::FromErrno(errno, "close");
  return {};
}

}  // namespace tessaro
