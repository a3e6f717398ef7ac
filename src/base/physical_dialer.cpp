#include "base/physical_dialer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "base/outbound_socket.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

int msLeft(MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

struct Target {
  int family = AF_INET;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "host:port" or "[v6]:port" with a literal host.
std::optional<Target> literalTarget(const std::string& host, int port) {
  Target t;
  if (in_addr a; ::inet_pton(AF_INET, host.c_str(), &a) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&t.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    sin->sin_addr = a;
    t.len = sizeof(sockaddr_in);
    return t;
  }
  if (in6_addr a6; ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    sin6->sin6_addr = a6;
    t.family = AF_INET6;
    t.len = sizeof(sockaddr_in6);
    return t;
  }
  return std::nullopt;
}

Result<std::pair<std::string, int>> splitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("address %s: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return Fail(Errorf("address %s: missing ']' in address", address));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(Errorf("address %s: too many colons in address", address));
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return Fail(Errorf("address %s: invalid port", address));
  return std::make_pair(host, std::stoi(port));
}

// One DNS question for A records.
std::vector<uint8_t> aQuery(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t pos = 0;
  std::string n = name.ends_with(".") ? name.substr(0, name.size() - 1) : name;
  while (pos <= n.size()) {
    size_t dot = n.find('.', pos);
    std::string label = n.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

// Skips a possibly compressed name; false when it runs out.
bool skipName(const uint8_t* p, size_t n, size_t& off) {
  while (off < n) {
    uint8_t l = p[off];
    if ((l & 0xC0) == 0xC0) {
      off += 2;
      return off <= n;
    }
    off += 1 + l;
    if (l == 0) return off <= n;
  }
  return false;
}

// What one server's reply settles: the addresses, that the name has none
// (the server knows: asking another would tell the same), or nothing (a
// failing or garbled server: another may answer).
struct AReply {
  enum Verdict { answered, noSuchHost, tryNext } verdict = tryNext;
  std::vector<IPv4Addr> ips;
  Error err;
};

AReply parseAAnswer(const uint8_t* p, size_t n, uint16_t id, const std::string& host) {
  auto garbled = [&] { return AReply{AReply::tryNext, {}, Errorf("lookup %s: invalid DNS reply", host)}; };
  auto absent = [&] { return AReply{AReply::noSuchHost, {}, Errorf("lookup %s: no such host", host)}; };
  if (n < 12 || ((p[0] << 8) | p[1]) != id || !(p[2] & 0x80)) return garbled();
  int rcode = p[3] & 0x0F;
  if (rcode == 3) return absent();
  if (rcode != 0) return AReply{AReply::tryNext, {}, Errorf("lookup %s: server misbehaving (rcode %d)", host, rcode)};
  int qd = (p[4] << 8) | p[5];
  int an = (p[6] << 8) | p[7];
  size_t off = 12;
  for (int i = 0; i < qd; ++i) {
    if (!skipName(p, n, off) || off + 4 > n) return garbled();
    off += 4;
  }
  std::vector<IPv4Addr> out;
  for (int i = 0; i < an; ++i) {
    if (!skipName(p, n, off) || off + 10 > n) return garbled();
    int type = (p[off] << 8) | p[off + 1];
    size_t rdlen = static_cast<size_t>((p[off + 8] << 8) | p[off + 9]);
    off += 10;
    if (off + rdlen > n) return garbled();
    if (type == 1 && rdlen == 4)
      out.push_back(IPv4Addr::fromOctets(p[off], p[off + 1], p[off + 2], p[off + 3]));
    off += rdlen;
  }
  if (out.empty()) return absent();
  return AReply{AReply::answered, std::move(out), {}};
}

}  // namespace

std::string resolverServerAddress(const std::string& server) {
  if (in_addr a; ::inet_pton(AF_INET, server.c_str(), &a) == 1) return server + ":53";
  if (in6_addr a6; server.find(':') != std::string::npos && ::inet_pton(AF_INET6, server.c_str(), &a6) == 1)
    return "[" + server + "]:53";
  return server;
}

Result<UniqueFd> PhysicalDialer::dial(const std::string& network, const std::string& address) const {
  bool stream;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") stream = true;
  else if (network == "udp" || network == "udp4" || network == "udp6") stream = false;
  else return Fail(Errorf("dial %s %s: unknown network %s", network, address, network));
  auto hp = splitHostPort(address);
  if (!hp) return Fail(Errorf("dial %s %s: %w", network, address, hp.error()));
  auto target = literalTarget(hp->first, hp->second);
  if (!target) {
    // A name: the private resolver when bound, else the system's.
    std::optional<IPv4Addr> first;
    if (!resolverServers.empty()) {
      auto ips = lookupIPv4(Background(), hp->first);
      if (!ips) return Fail(Errorf("dial %s %s: %w", network, address, ips.error()));
      first = ips->front();
    } else {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(hp->first.c_str(), nullptr, &hints, &res);
      if (rc != 0 || !res) return Fail(Errorf("dial %s %s: lookup %s: no such host", network, address, hp->first));
      first = IPv4Addr{ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr)};
      ::freeaddrinfo(res);
    }
    target = literalTarget(first->toString(), hp->second);
  }
  auto opened = OutboundSockets(host, control)
                    .open(reinterpret_cast<const sockaddr*>(&target->addr), (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK);
  if (!opened) return Fail(Errorf("dial %s %s: %w", network, address, opened.error()));
  UniqueFd fd = std::move(*opened);
  if (!localAddress.empty()) {
    auto local = literalTarget(localAddress, 0);
    if (!local || local->family != target->family)
      return Fail(Errorf("dial %s %s: mismatched local address type %s", network, address, localAddress));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local->addr), local->len) != 0)
      return Fail(Errorf("dial %s %s: %w", network, address, Error::FromErrno(errno, "bind")));
  }
  const MonoTime deadline = std::chrono::steady_clock::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target->addr), target->len) != 0) {
    if (errno != EINPROGRESS)
      return Fail(Errorf("dial %s %s: %w", network, address, Error::FromErrno(errno, "connect")));
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, timeout.count() > 0 ? msLeft(deadline) : -1)) < 0 && errno == EINTR) {
    }
    if (n == 0) return Fail(Errorf("dial %s %s: %w", network, address, Error::FromErrno(ETIMEDOUT, "i/o timeout")));
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return Fail(Errorf("dial %s %s: %w", network, address, Error::FromErrno(soErr, "connect")));
  }
  return fd;
}

Result<UniqueFd> PhysicalDialer::dialResolver(const std::string& network) const {
  Error last = Error::New("no DNS servers");
  for (const auto& server : resolverServers) {
    PhysicalDialer each{std::chrono::seconds(3), localAddress, control, {}, host};
    auto fd = each.dial(network, resolverServerAddress(server));
    if (fd) return fd;
    last = fd.error();
  }
  return Fail(last);
}

Result<std::vector<IPv4Addr>> PhysicalDialer::lookupIPv4(const ContextPtr& ctx, const std::string& host) const {
  if (auto literal = IPv4Addr::parse(host)) return std::vector<IPv4Addr>{*literal};
  if (Error err = ctx->err()) return Fail(Errorf("lookup %s: %w", host, err));
  const MonoTime deadline =
      std::chrono::steady_clock::now() + (timeout > Duration::zero() ? timeout : Duration(std::chrono::seconds(5)));
  // The context's end wakes the wait below; unhooked before the descriptor closes.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Errorf("lookup %s: %w", host, Error::FromErrno(errno, "eventfd")));
  StopFunc unhook = AfterFunc(ctx, [fd = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  struct Unhook {
    StopFunc& stop;
    ~Unhook() { stop(); }
  } unhookOnReturn{unhook};

  static thread_local std::mt19937 rng{std::random_device{}()};
  struct Asked {
    UniqueFd fd;
    uint16_t id;
  };
  std::vector<Asked> asked;  // servers asked that may still answer
  Error last = Errorf("lookup %s: no DNS servers", host);
  size_t next = 0;
  MonoTime askNextAt = std::chrono::steady_clock::now();
  uint8_t buf[1500];
  for (;;) {
    const MonoTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(Errorf("lookup %s: %w", host, Error::FromErrno(ETIMEDOUT, "i/o timeout")));
    if (next < resolverServers.size() && (now >= askNextAt || asked.empty())) {
      PhysicalDialer each{std::chrono::seconds(3), localAddress, control, {}, this->host};
      auto fd = each.dial("udp", resolverServerAddress(resolverServers[next++]));
      if (!fd) {
        last = Errorf("lookup %s: %w", host, fd.error());
        continue;
      }
      const uint16_t id = static_cast<uint16_t>(rng());
      auto q = aQuery(id, host);
      if (::send(fd->get(), q.data(), q.size(), 0) < 0) {
        last = Errorf("lookup %s: %w", host, Error::FromErrno(errno, "write"));
        continue;
      }
      asked.push_back({std::move(*fd), id});
      // This server and each one after it get an equal share of what is left.
      askNextAt = now + (deadline - now) / static_cast<int>(resolverServers.size() - next + 1);
      continue;
    }
    if (asked.empty()) return Fail(last);
    const MonoTime until = next < resolverServers.size() ? std::min(askNextAt, deadline) : deadline;
    std::vector<pollfd> fds;
    for (const Asked& a : asked) fds.push_back({a.fd.get(), POLLIN, 0});
    fds.push_back({wake.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), msLeft(until)) < 0 && errno != EINTR)
      return Fail(Errorf("lookup %s: %w", host, Error::FromErrno(errno, "poll")));
    if (Error err = ctx->err()) return Fail(Errorf("lookup %s: %w", host, err));
    // From the back, so that dropping a server keeps the earlier indices.
    for (size_t i = asked.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(asked[i].fd.get(), buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got >= 0 && (got < 2 || ((buf[0] << 8) | buf[1]) != asked[i].id)) continue;  // not our answer
      AReply reply = got < 0 ? AReply{AReply::tryNext, {}, Errorf("lookup %s: %w", host, Error::FromErrno(errno, "read"))}
                             : parseAAnswer(buf, static_cast<size_t>(got), asked[i].id, host);
      if (reply.verdict == AReply::answered) return std::move(reply.ips);
      if (reply.verdict == AReply::noSuchHost) return Fail(reply.err);
      last = reply.err;
      asked.erase(asked.begin() + static_cast<long>(i));
      askNextAt = now;  // this one has failed: the next is asked at once
    }
  }
}

}  // namespace tessaro
