/*
 * Turns a network route query into a lookup in the simulator's routing state and prints the result
 * as text. A failed lookup sets both an exit code and an error, so callers can check either.
 */
#include "gateway/mac_route_get_helper.h"

#include "platform/mac_sim_rtable.h"
#include "runtime/ipv4.h"

namespace tessaro::testmac {

CommandResult MacWithRouteGet::run(const CommandSpec& spec) {
  const auto& a = spec.args;
  if (spec.program != "route" || a.size() != 4 || a[0] != "-n" || a[1] != "get" || a[2] != "-net") return MacHostSimulator::run(spec);
  CommandResult r;
  auto prefix = IPv4Prefix::parse(a[3]);
  auto st = state();
  if (!prefix || !st) {
    r.exitCode = 64;
    r.err = Error::WithCauses("exit status 64", {ErrCommandExit});
    return r;
  }
  auto found = machost::kernelGet(*st, prefix->masked().addr.value, prefix->bits, false, 0);
  if (!found) {
    r.output = "route: writing to routing socket: not in table\n";
    r.exitCode = 1;
    r.err = Error::WithCauses("exit status 1", {ErrCommandExit});
    return r;
  }
  IPv4Addr dest;
  dest.value = found->dest;
  IPv4Addr mask;
  // Shifting 32 bits by 32 is undefined, so /0 is handled apart. For /24 the shift is 8, giving
  // 255.255.255.0.
  mask.value = found->bits == 0 ? 0 : 0xFFFFFFFFu << (32 - found->bits);
  std::string flags = "UP";
  if (found->flags & machost::kRTF_GATEWAY) flags += ",GATEWAY";
  flags += ",DONE";
  if (found->flags & machost::kRTF_STATIC) flags += ",STATIC";
  if (found->flags & machost::kRTF_PROTO1) flags += ",PROTO1";
  r.output = "   route to: " + dest.toString() + "\ndestination: " + dest.toString() + "\n       mask: " +
             mask.toString() + "\n  interface: " + found->interface + "\n      flags: <" + flags + ">\n";
  r.exitCode = 0;
  return r;
}

}  // namespace tessaro::testmac
