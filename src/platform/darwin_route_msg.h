// Darwin's routing messages in their own byte layout (little-endian):
// rt_msghdr with rt_metrics (92 bytes), then the socket addresses of the
// slots named in rtm_addrs, each padded to a multiple of 4 bytes. The codec
// is shared by the routing-socket stand-in (the simulated kernel) and the
// route backends that speak to it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "runtime/error.h"

namespace tessaro::darwinrt {

inline constexpr int kRTM_VERSION = 5;
inline constexpr int kRTM_ADD = 1;
inline constexpr int kRTM_DELETE = 2;
inline constexpr int kRTM_CHANGE = 3;
inline constexpr int kRTM_GET = 4;
inline constexpr int kRTM_NEWADDR = 0xc;
inline constexpr int kRTM_IFINFO = 0xe;

inline constexpr int kAF_UNSPEC = 0;
inline constexpr int kAF_INET = 2;
inline constexpr int kAF_ROUTE = 17;
inline constexpr int kAF_LINK = 18;
inline constexpr int kSOCK_RAW = 3;
inline constexpr int kNET_RT_DUMP = 1;

// Address slots (RTAX_*) and their bits in rtm_addrs.
inline constexpr int kRTAX_DST = 0;
inline constexpr int kRTAX_GATEWAY = 1;
inline constexpr int kRTAX_NETMASK = 2;
inline constexpr int kRTAX_GENMASK = 3;
inline constexpr int kRTAX_IFP = 4;
inline constexpr int kRTAX_IFA = 5;
inline constexpr int kRTAX_MAX = 8;

inline constexpr int kRTV_HOPCOUNT = 0x2;

// Header offsets.
inline constexpr size_t kHeaderSize = 92;
inline constexpr size_t kOffLength = 0;
inline constexpr size_t kOffVersion = 2;
inline constexpr size_t kOffType = 3;
inline constexpr size_t kOffIndex = 4;
inline constexpr size_t kOffFlags = 8;
inline constexpr size_t kOffAddrs = 12;
inline constexpr size_t kOffPid = 16;
inline constexpr size_t kOffSeq = 20;
inline constexpr size_t kOffErrno = 24;
inline constexpr size_t kOffInits = 32;
inline constexpr size_t kOffHopcount = 44;

using Bytes = std::vector<uint8_t>;

// sockaddr_in: an IPv4 address. In the netmask slot the kernel also sends
// a shortened form (the bytes up to the last non-zero one); it decodes here.
struct Inet4Addr {
  uint8_t ip[4] = {0, 0, 0, 0};
  bool operator==(const Inet4Addr&) const = default;
};
// sockaddr_dl: an interface's link-layer address.
struct LinkAddr {
  int index = 0;
  std::string name;
  Bytes addr;
  bool operator==(const LinkAddr&) const = default;
};
// Any other family, kept raw.
struct OtherAddr {
  int family = 0;
  Bytes raw;
  bool operator==(const OtherAddr&) const = default;
};
// std::monostate: the slot is absent.
using Addr = std::variant<std::monostate, Inet4Addr, LinkAddr, OtherAddr>;

struct RouteMessage {
  int version = kRTM_VERSION;
  int type = 0;
  int flags = 0;
  int index = 0;
  int pid = 0;
  int seq = 0;
  int errnum = 0;  // rtm_errno (decoding only)
  uint32_t inits = 0;
  uint32_t hopcount = 0;
  std::vector<Addr> addrs;  // slot order; decoding always gives kRTAX_MAX slots
};

// Any routing message: a route message, or another kind (interface and
// address messages) whose body is not decoded.
struct Message {
  int version = 0;
  int type = 0;
  bool isRoute = false;
  RouteMessage route;
};

uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);
void put16(uint8_t* p, uint16_t v);
void put32(uint8_t* p, uint32_t v);

// Encodes a route message: the header fields above, rtm_addrs from the
// non-empty slots, rtm_inits and the hop count as given. Errors for an
// address that cannot be encoded ("route message: invalid address in slot %d").
Result<Bytes> marshal(const RouteMessage& msg);
// Decodes one message (exactly `len` bytes). A route message of the current
// version is decoded in full; a message shorter than its header or whose
// addresses overrun it is an error ("route message too short", "invalid
// route message address").
Result<Message> parseMessage(const uint8_t* data, size_t len);
// Decodes a run of messages (a table dump or what one read returned).
Result<std::vector<Message>> parseMessages(const Bytes& data);

}  // namespace tessaro::darwinrt
