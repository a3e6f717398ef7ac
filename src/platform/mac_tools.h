// The absolute paths of the macOS tools the host network code runs.
#pragma once

namespace tessaro {

// Where the tools live on a Mac. The host network code runs them by these
// absolute paths; the simulator also accepts the bare names, which a Mac
// finds along its search path.
namespace mactools {
inline constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
inline constexpr const char* kScutil = "/usr/sbin/scutil";
inline constexpr const char* kIfconfig = "/sbin/ifconfig";
inline constexpr const char* kIpconfig = "/usr/sbin/ipconfig";
inline constexpr const char* kRoute = "/sbin/route";
inline constexpr const char* kNetstat = "/usr/sbin/netstat";
inline constexpr const char* kDscacheutil = "/usr/bin/dscacheutil";
inline constexpr const char* kKillall = "/usr/bin/killall";
inline constexpr const char* kSysctl = "/usr/sbin/sysctl";
inline constexpr const char* kPing = "/sbin/ping";
inline constexpr const char* kSudo = "/usr/bin/sudo";
// The packet filter tool (LAN gateway anchors).
inline constexpr const char* kPfctl = "/sbin/pfctl";
}  // namespace mactools

}  // namespace tessaro
