/*
 * Turns route messages into bytes and back. marshal writes the fixed header, then appends the
 * present addresses in slot order and sets one mask bit for each; parseMessage walks the same mask
 * to learn which slot an address belongs to, since the addresses carry no slot number. Both
 * directions must pad with the same roundup, or the addresses after a padded one would be misread.
 * parseMessages cuts a buffer at each message's length field and hands the pieces to parseMessage.
 */
#include "platform/darwin_route_msg.h"

#include <algorithm>

namespace tessaro::darwinrt {

namespace {

// Darwin pads every socket address to a multiple of 4 bytes (an empty one
// still takes 4).
size_t roundup(size_t len) { return len == 0 ? 4 : ((len - 1) | 3) + 1; }

// kRTM_NEWADDR and kRTM_IFINFO fall outside these values, so parseMessage returns them undecoded
// instead of reading their bodies as a route header.
bool isRouteType(int type) { return (type >= kRTM_ADD && type <= 0xb) || type == 0x14; }

Error tooShort() { return Error::New("route message too short"); }
Error badAddress() { return Error::New("invalid route message address"); }

Bytes encodeAddr(const Addr& a) {
  Bytes out;
  if (const auto* in = std::get_if<Inet4Addr>(&a)) {
    out.assign(16, 0);
    out[0] = 16;
    out[1] = kAF_INET;
    std::copy(in->ip, in->ip + 4, out.begin() + 4);
  } else if (const auto* dl = std::get_if<LinkAddr>(&a)) {
    // Eight fixed bytes, then name and address, but at least 20: name "en0" with a 6-byte address
    // needs 17 and becomes 20. The length byte holds this size before padding, so 29 is stored as
    // 29 while 32 bytes are written.
    size_t len = std::max<size_t>(8 + dl->name.size() + dl->addr.size(), 20);
    out.assign(roundup(len), 0);
    out[0] = static_cast<uint8_t>(len);
    out[1] = kAF_LINK;
    put16(out.data() + 2, static_cast<uint16_t>(dl->index));
    out[5] = static_cast<uint8_t>(dl->name.size());
    out[6] = static_cast<uint8_t>(dl->addr.size());
    std::copy(dl->name.begin(), dl->name.end(), out.begin() + 8);
    std::copy(dl->addr.begin(), dl->addr.end(), out.begin() + 8 + static_cast<long>(dl->name.size()));
  } else if (const auto* other = std::get_if<OtherAddr>(&a)) {
    // raw already starts with its own length and family bytes and is copied unchanged; the family
    // field is not consulted. Its first byte has to agree with its size for parseMessage to find
    // the next address.
    out = other->raw;
    out.resize(roundup(out.size()), 0);
  }
  return out;
}

}  // namespace

// Built byte by byte, so the result depends neither on the host's byte order nor on p being
// aligned: bytes 0x5c, 0x00 give 92.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Result<Bytes> marshal(const RouteMessage& msg) {
  if (msg.addrs.size() > static_cast<size_t>(kRTAX_MAX)) return Fail(Error::New("route message: too many addresses"));
  Bytes out(kHeaderSize, 0);
  out[kOffVersion] = static_cast<uint8_t>(msg.version);
  out[kOffType] = static_cast<uint8_t>(msg.type);
  put16(&out[kOffIndex], static_cast<uint16_t>(msg.index));
  put32(&out[kOffFlags], static_cast<uint32_t>(msg.flags));
  put32(&out[kOffPid], static_cast<uint32_t>(msg.pid));
  put32(&out[kOffSeq], static_cast<uint32_t>(msg.seq));
  put32(&out[kOffErrno], static_cast<uint32_t>(msg.errnum));
  put32(&out[kOffInits], msg.inits);
  put32(&out[kOffHopcount], msg.hopcount);
  uint32_t present = 0;
  for (size_t i = 0; i < msg.addrs.size(); ++i) {
    // An absent slot leaves neither a bit nor any bytes. Slots 0 to 2 filled with IPv4 addresses
    // give mask 0x7 and a message of 92 + 3 * 16 = 140 bytes.
    if (std::holds_alternative<std::monostate>(msg.addrs[i])) continue;
    // With at most 240 bytes of name and address, 8 + 240 = 248 still fits the one-byte length;
    // the index has only 16 bits on the wire.
    if (const auto* dl = std::get_if<LinkAddr>(&msg.addrs[i]);
        dl && (dl->name.size() + dl->addr.size() > 240 || dl->index < 0 || dl->index > 0xFFFF))
      return Fail(Error::New("route message: invalid address in slot " + std::to_string(i)));
    // Two bytes is the least that can hold the length and family bytes parseMessage reads first.
    if (const auto* other = std::get_if<OtherAddr>(&msg.addrs[i]); other && (other->raw.size() < 2 || other->raw.size() > 255))
      return Fail(Error::New("route message: invalid address in slot " + std::to_string(i)));
    present |= 1u << i;
    Bytes a = encodeAddr(msg.addrs[i]);
    out.insert(out.end(), a.begin(), a.end());
  }
  put32(&out[kOffAddrs], present);
  if (out.size() > 0xFFFF) return Fail(Error::New("route message: too long"));
  // The length is known only once the addresses have been appended, so it is filled in last.
  put16(&out[kOffLength], static_cast<uint16_t>(out.size()));
  return out;
}

Result<Message> parseMessage(const uint8_t* data, size_t len) {
  // Four bytes cover the length, version and type fields. The length field itself is not compared
  // with len here; parseMessages has already cut the message by it.
  if (len < 4) return Fail(tooShort());
  Message m;
  m.version = data[kOffVersion];
  m.type = data[kOffType];
  // Another version or kind is a success with isRoute false, so a reader can skip it without
  // losing the rest of the run.
  if (m.version != kRTM_VERSION || !isRouteType(m.type)) return m;
  if (len < kHeaderSize) return Fail(tooShort());
  m.isRoute = true;
  RouteMessage& r = m.route;
  r.version = m.version;
  r.type = m.type;
  r.index = get16(data + kOffIndex);
  r.flags = static_cast<int>(get32(data + kOffFlags));
  r.pid = static_cast<int>(get32(data + kOffPid));
  r.seq = static_cast<int>(get32(data + kOffSeq));
  r.errnum = static_cast<int>(get32(data + kOffErrno));
  r.inits = get32(data + kOffInits);
  r.hopcount = get32(data + kOffHopcount);
  uint32_t present = get32(data + kOffAddrs);
  // The full set of slots is created up front, so callers can index by the kRTAX constants even
  // when an address is absent.
  r.addrs.assign(kRTAX_MAX, std::monostate{});
  size_t off = kHeaderSize;
  for (int slot = 0; slot < kRTAX_MAX; ++slot) {
    if (!(present & (1u << slot))) continue;
    // Bytes that end before the mask does are no error: the remaining slots simply stay absent.
    if (off >= len) break;
    const uint8_t* b = data + off;
    size_t left = len - off;
    if (left < 2) return Fail(badAddress());
    size_t l = b[0];
    int family = b[1];
    if (l > left) return Fail(badAddress());
    if (family == kAF_LINK) {
      // The test on l comes first, because b[5] and b[6] may only be read once eight bytes are
      // known to be there.
      if (l < 8 || 8u + b[5] + b[6] > l) return Fail(badAddress());
      LinkAddr dl;
      dl.index = get16(b + 2);
      dl.name.assign(reinterpret_cast<const char*>(b + 8), b[5]);
      dl.addr.assign(b + 8 + b[5], b + 8 + b[5] + b[6]);
      r.addrs[static_cast<size_t>(slot)] = dl;
    } else if (slot == kRTAX_NETMASK || slot == kRTAX_GENMASK) {
      // The kernel's short form: the mask bytes up to the last non-zero one.
      Inet4Addr in;
      // Bytes beyond the given length stay zero: a length of 7 with 255, 255, 255 gives a /24
      // mask, and a length of 0 gives the all-zero mask. The family byte is not checked in these
      // slots.
      for (size_t i = 4; i < l && i < 8; ++i) in.ip[i - 4] = b[i];
      r.addrs[static_cast<size_t>(slot)] = in;
    } else if (family == kAF_INET && l >= 8) {
      Inet4Addr in;
      std::copy(b + 4, b + 8, in.ip);
      r.addrs[static_cast<size_t>(slot)] = in;
    } else {
      r.addrs[static_cast<size_t>(slot)] = OtherAddr{family, Bytes(b, b + l)};
    }
    // The last address may lack its padding: with l = 7 and 7 bytes left, roundup gives 8 and the
    // step is cut to 7, so off never passes len.
    off += std::min(roundup(l), left);
  }
  return m;
}

Result<std::vector<Message>> parseMessages(const Bytes& data) {
  std::vector<Message> out;
  size_t off = 0;
  while (off < data.size()) {
    size_t left = data.size() - off;
    if (left < 4) return Fail(tooShort());
    size_t l = get16(data.data() + off);
    // Refusing lengths below 4 also guarantees progress, since a zero length would keep the loop
    // at the same offset forever.
    if (l < 4 || l > left) return Fail(Error::New("invalid route message length"));
    auto m = parseMessage(data.data() + off, l);
    // One malformed message fails the whole run; the messages decoded before it are dropped. An
    // empty buffer gives an empty list.
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
    off += l;
  }
  return out;
}

}  // namespace tessaro::darwinrt
