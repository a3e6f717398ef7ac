/*
 * Resolves a host name by sending DNS queries over UDP straight to one given name server. The
 * lookup parses the server's literal address and port, then runs one exchange for IPv4 and one for
 * IPv6 addresses, each with its own socket, id and time limit. An exchange builds the query, waits
 * for a datagram with the matching id, and hands it to the parser, which reads through a
 * bounds-checked cursor. Addresses from both exchanges are joined, and an error surfaces only if
 * neither gave one.
 */
#include "tunnel/dns_fallback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "runtime/format.h"

namespace tessaro {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

Result<std::vector<uint8_t>> buildQuery(uint16_t id, const std::string& host, uint16_t qtype) {
  // The 12-byte header: the id, the recursion-desired flag, a question count of one, and zero for
  // the other three counts.
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  std::string name = host;
  // A fully qualified name may end in one dot, which would otherwise produce an empty label and be
  // rejected below.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return Fail(Error::New(Sprintf("invalid host name %q", host)));
  // Each label is written as its length and then its bytes: "a.bc" becomes 1 a 2 b c, closed by
  // the zero after the loop. Using <= lets a dot still left at the end show up as an empty label
  // and fail.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return Fail(Error::New(Sprintf("invalid host name %q", host)));
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
  return q;
}

// A bounds-checked cursor over one DNS message.
struct Cursor {
  const std::vector<uint8_t>& m;
  size_t pos = 0;
  bool ok = true;
  uint16_t u16() {
    // Once false, ok is never set back, so callers can do several reads and test it once
    // afterwards.
    if (pos + 2 > m.size()) return ok = false, 0;
    uint16_t v = static_cast<uint16_t>(m[pos] << 8 | m[pos + 1]);
    pos += 2;
    return v;
  }
  void skip(size_t n) {
    if (pos + n > m.size()) ok = false;
    else pos += n;
  }
  void skipName() {
    for (int labels = 0; ok && labels < 128; ++labels) {
      if (pos >= m.size()) return void(ok = false);
      uint8_t len = m[pos];
      // A compression pointer takes two bytes and ends the name. It is stepped over, not followed,
      // so pointer loops cannot arise.
      if ((len & 0xC0) == 0xC0) return skip(2);
      if (len & 0xC0) return void(ok = false);
      skip(1u + len);
      if (len == 0) return;
    }
    ok = false;
  }
};

Result<std::vector<std::string>> parseAnswer(const std::vector<uint8_t>& m, uint16_t id, uint16_t qtype) {
  Cursor c{m};
  uint16_t gotId = c.u16();
  uint16_t flags = c.u16();
  uint16_t qd = c.u16();
  uint16_t an = c.u16();
  c.skip(4);
  // The top flag bit marks a response; a message without it is a query and is refused.
  if (!c.ok || gotId != id || !(flags & 0x8000)) return Fail(Error::New("malformed DNS answer"));
  int rcode = flags & 0x0F;
  if (rcode == 3) return Fail(Error::New("no such host"));
  if (rcode != 0) return Fail(Error::New(Sprintf("server misbehaving (rcode %d)", rcode)));
  for (uint16_t i = 0; i < qd && c.ok; ++i) {
    c.skipName();
    c.skip(4);
  }
  std::vector<std::string> out;
  // Records of another type, such as a CNAME ahead of the address, are passed over by their
  // length. A valid answer without matching records yields an empty list, not an error.
  for (uint16_t i = 0; i < an && c.ok; ++i) {
    c.skipName();
    uint16_t type = c.u16();
    c.u16();  // class
    c.skip(4);
    uint16_t rdlen = c.u16();
    // Must come before inet_ntop, which reads straight from the message at this position without
    // the cursor's checks.
    if (!c.ok || c.pos + rdlen > m.size()) return Fail(Error::New("malformed DNS answer"));
    char text[INET6_ADDRSTRLEN] = {};
    if (type == qtype && type == kTypeA && rdlen == 4) {
      inet_ntop(AF_INET, &m[c.pos], text, sizeof text);
      out.emplace_back(text);
    } else if (type == qtype && type == kTypeAAAA && rdlen == 16) {
      inet_ntop(AF_INET6, &m[c.pos], text, sizeof text);
      out.emplace_back(text);
    }
    c.skip(rdlen);
  }
  if (!c.ok) return Fail(Error::New("malformed DNS answer"));
  return out;
}

Result<std::vector<std::string>> exchange(const ContextPtr& ctx, const sockaddr_storage& addr, socklen_t addrLen,
                                          const std::string& host, uint16_t qtype, Duration limit,
                                          const SocketFactory& socketFactory) {
  uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  auto query = buildQuery(id, host, qtype);
  if (!query) return Fail(query.error());
  const auto* destination = reinterpret_cast<const sockaddr*>(&addr);
  auto made = socketFactory ? socketFactory(destination, SOCK_DGRAM) : routedSocketFactory()(destination, SOCK_DGRAM);
  if (!made) return Fail(made.error());
  const int fd = *made;
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel drops datagrams from
  // other sources and send needs no address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0)
    return Fail(Error::FromErrno(errno, "dial udp"));
  if (::send(fd, query->data(), query->size(), MSG_NOSIGNAL) < 0) return Fail(Error::FromErrno(errno, "write udp"));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    if (auto err = ctx->err()) return Fail(err);
    // Rounding up keeps a remaining 0.3 ms as a 1 ms wait; truncating would turn it into 0 and
    // report the timeout early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(ErrIOTimeout);
    pollfd p{fd, POLLIN, 0};
    // Short slices so a cancelled context is noticed quickly.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (rc < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    // Covers both an elapsed slice and a signal interruption; the loop then rechecks the context
    // and the deadline.
    if (rc <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return Fail(Error::FromErrno(errno, "read udp"));
    std::vector<uint8_t> msg(buf.begin(), buf.begin() + n);
    // The deadline is not extended for strays. A datagram shorter than two bytes has no id to
    // compare and fails in the parser instead.
    if (msg.size() >= 2 && static_cast<uint16_t>(msg[0] << 8 | msg[1]) != id) continue;  // stray answer
    return parseAnswer(msg, id, qtype);
  }
}

}  // namespace

Result<std::vector<std::string>> lookupHostViaNameServer(const ContextPtr& ctx, const std::string& server,
                                                         const std::string& host, Duration exchangeLimit,
                                                         const SocketFactory& socketFactory) {
  auto hp = splitHostPort(server);
  if (!hp) return Fail(hp.error());
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  int port = std::atoi(hp->second.c_str());
  // Text that does not start with a number makes atoi return 0, so it is rejected here together
  // with out-of-range ports.
  if (port <= 0 || port > 65535) return Fail(Error::New(Sprintf("invalid name server %q", server)));
  // Both pointers view the same zeroed storage; the branch whose address parses fills it in and
  // sets the matching length.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, hp->first.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, hp->first.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v6;
  } else {
    return Fail(Error::New(Sprintf("invalid name server %q", server)));
  }
  std::vector<std::string> all;
  Error firstErr;
  for (uint16_t qtype : {kTypeA, kTypeAAAA}) {
    auto got = exchange(ctx, addr, addrLen, host, qtype, exchangeLimit, socketFactory);
    if (!got) {
      // The first failure is kept for the final message, while the other record type is still
      // tried unless the context is done.
      if (firstErr.ok()) firstErr = got.error();
      if (ctx->isDone()) break;
      continue;
    }
    all.insert(all.end(), got->begin(), got->end());
  }
  // One address is enough: if the IPv4 query succeeds and the IPv6 one times out, the timeout is
  // dropped. Two empty but valid answers become "no such host".
  if (all.empty()) {
    if (firstErr) return Fail(Errorf("lookup %s on %s: %w", host, server, firstErr));
    return Fail(Error::New(Sprintf("lookup %s on %s: no such host", host, server)));
  }
  return all;
}

}  // namespace tessaro
