// The routing-socket side of the Darwin backends: the request/reply
// exchange, the request builders, and the apply and recovery backends.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "hostnet/route_darwin.h"
#include "hostnet/route_journal.h"
#include "runtime/format.h"
#include "runtime/ipv4.h"

namespace tessaro {

namespace {

using darwinrt::Inet4Addr;
using darwinrt::LinkAddr;
using darwinrt::RouteMessage;

constexpr int kRTF_UP = 0x1;
constexpr int kRTF_GATEWAY = 0x2;
constexpr int kRTF_HOST = 0x4;
constexpr int kRTF_STATIC = 0x800;
constexpr int kRTF_PROTO1 = 0x8000;
constexpr int kRTF_IFSCOPE = 0x1000000;

// The most significant byte goes first: the shifts are 24, 16, 8 and 0, so 0x0A000001 becomes 10,
// 0, 0, 1.
Inet4Addr inetOf(uint32_t v) {
  Inet4Addr a;
  for (int i = 0; i < 4; ++i) a.ip[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return a;
}

// Milliseconds left until `deadline`, at least 0.
int msLeft(MonoTime deadline) {
  // The clamp matters because poll takes a negative timeout as "wait for ever". The cast drops
  // fractions, so less than a millisecond left becomes 0 and poll checks just once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; an i/o timeout error after it.
Error waitFor(int fd, short events, MonoTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew in each round, so repeated signals cannot stretch the wait
    // past the deadline. The returned events are not examined: on an error or hangup the caller
    // repeats its read or write and gets the real error from that.
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll");
    }
    if (n == 0) return Error::FromErrno(ETIMEDOUT, "read route socket: i/o timeout");
    return {};
  }
}

// A routing socket answers ESRCH when the route is not in the table. Lookups and deletes treat
// that as an ordinary answer, not a failure.
bool isESRCH(const Error& err) { return err && err.errnum() == ESRCH; }

}  // namespace

// Lets callers compare errnum() with the local constants: Darwin's 51 in a reply becomes the local
// ENETUNREACH, which is 101 on Linux. A number with no case of its own passes through unchanged.
int localErrnoOfDarwin(int d) {
  switch (d) {
    case 35: return EAGAIN;
    case 48: return EADDRINUSE;
    case 49: return EADDRNOTAVAIL;
    case 50: return ENETDOWN;
    case 51: return ENETUNREACH;
    case 55: return ENOBUFS;
    case 60: return ETIMEDOUT;
    case 65: return EHOSTUNREACH;
    default: return d;  // 1..34 agree between Darwin and Linux
  }
}

// ---------------------------------------------------------------- socket

Result<std::unique_ptr<darwinRouteSocket>> darwinRouteSocket::open(DarwinRouteKernel& kernel, int family,
                                                                   Duration timeout) {
  auto fd = kernel.openRouteSocket(family);
  if (!fd) return Fail(Errorf("open Darwin route socket: %w", fd.error()));
  int flags = ::fcntl(*fd, F_GETFL);
  // Non-blocking mode is what makes the deadlines work: a read with nothing waiting returns EAGAIN
  // and the wait moves to poll, which has a timeout.
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(*fd, F_SETFD, FD_CLOEXEC) < 0) {
    // The error is taken before the descriptor is closed, since close may overwrite errno. No
    // object owns the descriptor yet, so it has to be closed here.
    Error err = Error::FromErrno(errno);
    ::close(*fd);
    return Fail(err);
  }
  return std::unique_ptr<darwinRouteSocket>(new darwinRouteSocket(kernel, *fd, static_cast<int>(::getpid()), timeout));
}

darwinRouteSocket::~darwinRouteSocket() { (void)close(); }

Error darwinRouteSocket::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the system call, so a second close, such as the destructor's after the
  // session's close function, does nothing. A failed close is not repeated either, as the number
  // may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno, "close route socket");
  return {};
}

// Writes the request, then reads until a message matches in type, pid and sequence number. One
// deadline covers both halves, so unrelated traffic on the socket cannot prolong the exchange.
Result<std::span<const uint8_t>> darwinRouteSocket::exchangeMarked(RouteMessage msg, uint32_t marker) {
  // The number advances even when the exchange fails later, so a late reply to an abandoned
  // request cannot be taken for the answer to the next one.
  ++seq_;
  msg.pid = pid_;
  msg.seq = seq_;
  auto req = marshalDarwinRouteRequest(msg, marker);
  if (!req) return Fail(req.error());
  if (fd_ < 0) return Fail(Error::FromErrno(EBADF, "route socket"));
  const MonoTime deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto n = kernel_.writeRouteMessage(fd_, *req);
    if (!n && n.error().errnum() == EINTR) continue;
    if (!n && n.error().errnum() == EAGAIN) {
      if (Error err = waitFor(fd_, POLLOUT, deadline)) return Fail(err);
      continue;
    }
    if (!n) return Fail(n.error());
    // A routing message has to arrive whole in one write, so the rest of a partial one is not sent
    // after it.
    if (*n < req->size()) return Fail(Error::New("short write"));
    break;
  }
  // These four values serve only the error text below. They tell a socket that stayed silent from
  // one that delivered messages meant for others.
  int unmatched = 0;
  int lastType = 0;
  bool pidMatch = false;
  bool seqMatch = false;
  for (;;) {
    auto read = readMessage(deadline);
    if (!read)
      return Fail(Errorf("Darwin route acknowledgement (unmatched=%d last_type=%d pid_match=%t seq_match=%t): %w",
                         unmatched, lastType, pidMatch, seqMatch, read.error()));
    std::span<const uint8_t> reply = *read;
    auto matched = matchDarwinRouteReply(reply, pid_, seq_, msg.type);
    // A refusal by the kernel arrives here as an error carrying its errno. A malformed message
    // also ends the exchange.
    if (!matched) return Fail(matched.error());
    if (*matched) return reply;
    ++unmatched;
    lastType = reply.size() > darwinrt::kOffType ? reply[darwinrt::kOffType] : 0;
    if (reply.size() >= darwinrt::kHeaderSize) {
      pidMatch = static_cast<int>(darwinrt::get32(reply.data() + darwinrt::kOffPid)) == pid_;
      seqMatch = static_cast<int>(darwinrt::get32(reply.data() + darwinrt::kOffSeq)) == seq_;
    }
  }
}

Result<std::span<const uint8_t>> darwinRouteSocket::readMessage(MonoTime deadline) {
  for (;;) {
    // Each read yields one message. The 65536 bytes of buf_ exceed the 65535 that a 16-bit message
    // length can state, so a message always fits whole.
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Error err = waitFor(fd_, POLLIN, deadline)) return Fail(err);
      continue;
    }
    if (n < 0) return Fail(Error::FromErrno(errno, "read route socket"));
    // End of file is made an error, because the callers loop until they get a reply and would
    // otherwise never stop.
    if (n == 0) return Fail(Error::FromErrno(ECONNRESET, "read route socket"));
    return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n));
  }
}

// Works in three phases: build all requests, write them all, then collect one answer for each. A
// request that cannot be built therefore stops the run before anything is sent.
Error darwinRouteSocket::exchangeEach(std::vector<RouteMessage> msgs, uint32_t marker, size_t& refused) {
  refused = 0;
  if (msgs.empty()) return {};
  // Sequence numbers map replies to places. With seq_ at 10 and three messages the requests carry
  // 11, 12 and 13, and a reply numbered 12 belongs to place 1.
  const int first = seq_ + 1;
  std::vector<darwinrt::Bytes> reqs;
  reqs.reserve(msgs.size());
  for (auto& msg : msgs) {
    msg.pid = pid_;
    msg.seq = ++seq_;
    auto req = marshalDarwinRouteRequest(msg, marker);
    if (!req) {
      // Each earlier message added one entry to reqs, so its size is the place of this one.
      refused = reqs.size();
      return req.error();
    }
    reqs.push_back(std::move(*req));
  }
  if (fd_ < 0) return Error::FromErrno(EBADF, "route socket");
  const MonoTime deadline = std::chrono::steady_clock::now() + timeout_;
  for (size_t sent = 0; sent < reqs.size();) {
    // The result counts whole messages, not bytes, and the next round goes on from there. After a
    // failure the replies to the first `sent` requests stay unread; later exchanges pass over them
    // by their lower sequence numbers.
    auto n = kernel_.writeRouteMessages(fd_, std::span(reqs).subspan(sent));
    if (!n && n.error().errnum() == EINTR) continue;
    if (!n && n.error().errnum() == EAGAIN) {
      if (Error err = waitFor(fd_, POLLOUT, deadline)) {
        refused = sent;
        return err;
      }
      continue;
    }
    if (!n) {
      refused = sent;
      return n.error();
    }
    sent += *n;
  }
  // Every reply is taken, so that none is left for the next exchange to
  // pass over; the first refusal in the order of the requests is the one told.
  std::vector<Error> results(msgs.size());
  std::vector<bool> answered(msgs.size(), false);
  size_t open = msgs.size();
  while (open > 0) {
    auto read = readMessage(deadline);
    if (!read) {
      // Finds the first request without an answer. At least one entry is still false while `open`
      // is above zero, so the search stays inside the vector.
      for (refused = 0; answered[refused];) ++refused;
      return Errorf("Darwin route acknowledgement (%d of %d unanswered): %w", open, msgs.size(), read.error());
    }
    std::span<const uint8_t> reply = *read;
    // Checked before the sequence number is read from the header. Shorter messages cannot be
    // replies to a route request and are passed over.
    if (reply.size() < darwinrt::kHeaderSize) continue;
    const int seq = static_cast<int>(darwinrt::get32(reply.data() + darwinrt::kOffSeq));
    if (seq < first || seq > seq_) continue;
    const size_t at = static_cast<size_t>(seq - first);
    // A second message with the same number must not lower `open` again, or the loop would end
    // with other replies outstanding.
    if (answered[at]) continue;
    auto matched = matchDarwinRouteReply(reply, pid_, seq, msgs[at].type);
    // The number is in range but the pid, type or version differs, as when another process uses
    // the same sequence number.
    if (matched && !*matched) continue;
    answered[at] = true;
    --open;
    // The refusal is stored instead of returned, so the remaining replies are still read.
    if (!matched) results[at] = matched.error();
  }
  // Replies are filed by place, so their order of arrival has no influence on which refusal is
  // reported.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      refused = i;
      return results[i];
    }
  }
  return {};
}

Result<darwinrt::Bytes> marshalDarwinRouteRequest(const RouteMessage& msg, uint32_t marker) {
  auto bytes = darwinrt::marshal(msg);
  if (!bytes) return Fail(bytes.error());
  if (marker == 0) return bytes;
  // The hop count goes straight into the finished bytes at a fixed offset, so the header must be
  // complete. Only additions may carry a marker; a marker of 0 has already returned the bytes
  // untouched.
  if (msg.type != darwinrt::kRTM_ADD || bytes->size() < darwinrt::kHeaderSize)
    return Fail(Error::New("ownership metric requires a complete Darwin add request"));
  // The inits word tells the kernel which metrics to set. Without this bit the hop count written
  // next would have no effect.
  darwinrt::put32(bytes->data() + darwinrt::kOffInits, darwinrt::kRTV_HOPCOUNT);
  darwinrt::put32(bytes->data() + darwinrt::kOffHopcount, marker);
  return bytes;
}

// Has three outcomes: true for our acknowledged request, false for a message to pass over, and an
// error for a malformed message or a refusal of our request.
Result<bool> matchDarwinRouteReply(std::span<const uint8_t> reply, int pid, int seq, int msgType) {
  if (reply.size() < 4) return Fail(Error::New("short Darwin route socket reply"));
  size_t length = darwinrt::get16(reply.data());
  if (length < 4 || length > reply.size()) return Fail(Error::New("truncated Darwin route socket reply"));
  // Tested before the full header size, because messages of other types may be shorter and must be
  // passed over, not reported as broken.
  if (reply[darwinrt::kOffVersion] != darwinrt::kRTM_VERSION || reply[darwinrt::kOffType] != msgType) return false;
  if (length < darwinrt::kHeaderSize) return Fail(Error::New("short Darwin routing acknowledgement"));
  if (static_cast<int>(darwinrt::get32(reply.data() + darwinrt::kOffPid)) != pid ||
      static_cast<int>(darwinrt::get32(reply.data() + darwinrt::kOffSeq)) != seq)
    return false;
  int kernelErr = static_cast<int>(darwinrt::get32(reply.data() + darwinrt::kOffErrno));
  // Reached only after pid and sequence have matched, so a failed request of another process is
  // not taken for ours.
  if (kernelErr != 0) return Fail(Error::FromErrno(localErrnoOfDarwin(kernelErr)));
  return true;
}

// ---------------------------------------------------------------- requests

Result<RouteMessage> darwinExactRouteRequest(const ownedRoute& route) {
  if (Error err = validateOwnedRoute(route)) return Fail(err);
  // The parse result is used unchecked here, as is the gateway's in the add request. Both rely on
  // validateOwnedRoute having refused text that does not parse.
  auto prefix = IPv4Prefix::parse(route.Prefix);
  RouteMessage m;
  m.version = darwinrt::kRTM_VERSION;
  m.type = darwinrt::kRTM_GET;
  m.flags = kRTF_UP;
  m.addrs.assign(darwinrt::kRTAX_MAX, std::monostate{});
  m.addrs[darwinrt::kRTAX_DST] = inetOf(prefix->addr.value);
  m.addrs[darwinrt::kRTAX_NETMASK] = inetOf(prefix->mask());
  // An empty link address asks the kernel to fill in the route's interface, which queryRequest
  // needs to name the route.
  m.addrs[darwinrt::kRTAX_IFP] = LinkAddr{};
  if (prefix->bits == 32) {
    // A /32 is asked for as a host route, which carries the flag and no mask; query has a second
    // form for the other case.
    m.flags |= kRTF_HOST;
    m.addrs[darwinrt::kRTAX_NETMASK] = std::monostate{};
  }
  if (route.Scoped) {
    m.flags |= kRTF_IFSCOPE;
    m.index = static_cast<int>(route.Index);
  }
  return m;
}

Result<RouteMessage> darwinOwnedRouteAddRequest(const ownedRoute& route) {
  if (Error err = validateOwnedRoute(route)) return Fail(err);
  if (!route.Tagged || route.Marker == 0 || route.Scoped)
    return Fail(Error::New("native addition requires an owned unscoped route"));
  // The lookup request already has the destination, mask and host flag, so only the type,
  // ownership flags, interface and gateway are changed. A route is thus added under the same key
  // it is later looked up by.
  auto m = darwinExactRouteRequest(route);
  if (!m) return m;
  m->type = darwinrt::kRTM_ADD;
  m->flags |= kRTF_STATIC | kRTF_PROTO1;
  LinkAddr link{static_cast<int>(route.Index), route.Interface, {}};
  m->addrs[darwinrt::kRTAX_IFP] = link;
  if (route.Gateway.empty()) {
    // An interface route has the link itself as its gateway and goes without the gateway flag,
    // which would promise a next hop.
    m->addrs[darwinrt::kRTAX_GATEWAY] = link;
  } else {
    m->flags |= kRTF_GATEWAY;
    m->addrs[darwinrt::kRTAX_GATEWAY] = inetOf(IPv4Addr::parse(route.Gateway)->value);
  }
  return m;
}

// ---------------------------------------------------------------- openers

namespace {

// The socket shared by the backend's exchange and its close function.
darwinRouteExchange exchangeOf(const std::shared_ptr<darwinRouteSocket>& sock, bool marked) {
  // With `marked` false the marker is forced to 0, whatever the caller passes. The lambda shares
  // ownership of the socket, so the object lives as long as the backend or its close function.
  return [sock, marked](RouteMessage msg, uint32_t marker) {
    return sock->exchangeMarked(std::move(msg), marked ? marker : 0);
  };
}

darwinRouteExchangeEach exchangeEachOf(const std::shared_ptr<darwinRouteSocket>& sock) {
  return [sock](std::vector<RouteMessage> msgs, uint32_t marker, size_t& refused) {
    return sock->exchangeEach(std::move(msgs), marker, refused);
  };
}

}  // namespace

Result<routeBackendSession> darwinRouteBackend::OpenApply() {
  if (host_.euid() != 0) return routeBackendSession{};
  if (!host_.kernel) return Fail(Errorf("open Darwin route socket: %w", Error::FromErrno(EAFNOSUPPORT)));
  auto sock = darwinRouteSocket::open(*host_.kernel, darwinrt::kAF_UNSPEC, host_.exchangeTimeout);
  if (!sock) return Fail(sock.error());
  std::shared_ptr<darwinRouteSocket> shared(std::move(*sock));
  // The session works on its own copy, so it does not depend on this object staying alive. The
  // copy also holds the shared kernel pointer, which the socket keeps only as a reference.
  darwinRouteBackend base = *this;
  auto backend = std::make_shared<darwinRouteApply>(
      base, exchangeOf(shared, true), [base](const std::string& name) { return base.interfaceIndex(name); },
      exchangeEachOf(shared));
  // Calling this more than once does nothing further, and an exchange tried afterwards fails with
  // EBADF.
  return routeBackendSession{backend, [shared] { return shared->close(); }};
}

Result<routeBackendSession> darwinRouteBackend::OpenRecovery() {
  if (host_.euid() != 0) return routeBackendSession{};
  if (!host_.kernel) return Fail(Errorf("open Darwin route socket: %w", Error::FromErrno(EAFNOSUPPORT)));
  auto sock = darwinRouteSocket::open(*host_.kernel, darwinrt::kAF_INET, host_.exchangeTimeout);
  if (!sock) return Fail(sock.error());
  std::shared_ptr<darwinRouteSocket> shared(std::move(*sock));
  auto backend = std::make_shared<darwinRouteRecovery>(*this, exchangeOf(shared, false));
  return routeBackendSession{backend, [shared] { return shared->close(); }};
}

// ---------------------------------------------------------------- apply

Result<RouteMessage> darwinRouteApply::addRequest(const ownedRoute& route) {
  auto req = darwinOwnedRouteAddRequest(route);
  if (!req) return req;
  int index = 0;
  // The index is looked up once per interface name and kept for the backend's life, so many routes
  // on one interface cost a single listing. Failed lookups are not kept. The comparison with the
  // recorded index is still made for each route.
  if (auto cached = indices_.find(route.Interface); cached != indices_.end()) {
    index = cached->second;
  } else {
    auto looked = interfaceIndex_(route.Interface);
    if (!looked) return Fail(looked.error());
    index = *looked;
    indices_[route.Interface] = index;
  }
  if (index != route.Index)
    return Fail(Errorf("route interface changed: %s (recorded index %d)", route.Interface, route.Index));
  return req;
}

Error darwinRouteApply::Add(const ownedRoute& route) {
  auto req = addRequest(route);
  if (!req) return req.error();
  auto reply = exchange_(*req, route.Marker);
  if (!reply) return reply.error();
  return {};
}

Error darwinRouteApply::AddEach(const std::vector<ownedRoute>& routes, size_t& refused) {
  for (size_t start = 0; start < routes.size();) {
    // A run shares one marker, as every route of one journal does.
    std::vector<RouteMessage> run;
    size_t end = start;
    // A run ends at kAddRun routes or at a change of marker: 300 routes with one marker go out as
    // 128, 128 and 44.
    for (; end < routes.size() && run.size() < kAddRun && routes[end].Marker == routes[start].Marker; ++end) {
      auto req = addRequest(routes[end]);
      // The requests already in the run are still sent below, so the routes before the failing one
      // are added, just as when adding one by one.
      if (!req) break;
      run.push_back(std::move(*req));
    }
    if (!exchangeEach_) {
      for (size_t i = 0; i < run.size(); ++i) {
        if (auto reply = exchange_(std::move(run[i]), routes[start + i].Marker); !reply) {
          refused = start + i;
          return reply.error();
        }
      }
    } else if (Error err = exchangeEach_(std::move(run), routes[start].Marker, refused)) {
      // The exchange counts places within the run, so the start is added: place 5 of the run
      // starting at 128 is route 133.
      refused += start;
      return err;
    }
    // If routes remain, the marker is unchanged and the run is not full, the loop above can only
    // have left through its break. This also covers a failure at the first route, where the run is
    // empty.
    if (end < routes.size() && routes[end].Marker == routes[start].Marker && end - start < kAddRun) {
      // The run ended at a route whose request cannot be made.
      refused = end;
      return addRequest(routes[end]).error();
    }
    start = end;
  }
  return {};
}

// ---------------------------------------------------------------- recovery

Result<darwinRouteRecovery::Found> darwinRouteRecovery::queryRequest(const ownedRoute& route,
                                                                      const RouteMessage& request) {
  auto reply = exchange_(request, 0);
  if (!reply) {
    // An absent route is a valid result, returned as a Found without a route, so query can go on
    // to its second form.
    if (isESRCH(reply.error())) return Found{};
    return Fail(Errorf("query exact Darwin route %s: %w", route.Prefix, reply.error()));
  }
  // The reply is a view into the socket's buffer, which the next exchange overwrites, so the bytes
  // are copied before decoding.
  darwinrt::Bytes bytes(reply->begin(), reply->end());
  auto decoded = darwinrt::parseMessages(bytes);
  if (!decoded || decoded->size() != 1)
    return Fail(Errorf("invalid exact Darwin route reply: %v", decoded ? Error() : decoded.error()));
  const darwinrt::Message& msg = decoded->front();
  if (!msg.isRoute || msg.route.addrs.size() <= static_cast<size_t>(darwinrt::kRTAX_IFP))
    return Fail(Error::New("missing Darwin route/interface reply"));
  const auto* ifp = std::get_if<LinkAddr>(&msg.route.addrs[darwinrt::kRTAX_IFP]);
  // The name and index become the parser's whole interface table below, so they must agree with
  // the route's own index.
  if (!ifp || ifp->name.empty() || ifp->index != msg.route.index)
    return Fail(Error::New("inconsistent live Darwin route interface"));
  // The same parser reads listings, so a looked-up route and a listed one have the same form and
  // can be compared field by field.
  auto parsed = parseDarwinRouteRIB(bytes, {{ifp->index, ifp->name}});
  if (!parsed) return Fail(parsed.error());
  auto at = routeAt(*parsed, route);
  if (!at) return Fail(at.error());
  return Found{*at, msg.route};
}

Result<darwinRouteRecovery::Found> darwinRouteRecovery::query(const ownedRoute& route) {
  auto request = darwinExactRouteRequest(route);
  if (!request) return Fail(request.error());
  auto found = queryRequest(route, *request);
  if (!found || found->route || !route.Prefix.ends_with("/32")) return found;
  // A /32 lives in the kernel as a host route or as a network route with a full mask.
  request->flags &= ~kRTF_HOST;
  // With the host flag gone, the full mask has to be stated for the kernel to look for the network
  // form.
  request->addrs[darwinrt::kRTAX_NETMASK] = inetOf(0xFFFFFFFFu);
  return queryRequest(route, *request);
}

Result<std::optional<ownedRoute>> darwinRouteRecovery::Lookup(const ownedRoute& want) {
  // Cleared first, so that a failed query leaves no earlier answer for Delete to use.
  looked_.reset();
  auto found = query(want);
  if (!found) return Fail(found.error());
  looked_ = *found;
  return found->route;
}

Error darwinRouteRecovery::Delete(const ownedRoute& route) {
  // Taking the stored answer also clears it, so it serves one Delete at most and the next one asks
  // the kernel again.
  std::optional<Found> looked = std::exchange(looked_, std::nullopt);
  if (!route.Tagged || route.Marker == 0 || route.Scoped)
    return Error::New("native deletion requires an owned unscoped route");
  // Recovery deletes the route its lookup has just reported: asking the
  // kernel again would leave the same window between the answer and the
  // delete, and cost a second exchange for each of a hundred thousand.
  Result<Found> found = looked && looked->route && *looked->route == route ? std::move(*looked) : query(route);
  if (!found) return found.error();
  // A route that is already gone counts as deleted, so recovery can be repeated.
  if (!found->route) return {};
  const ownedRoute& live = *found->route;
  // After a fresh query the prefix may belong to a route someone else has put there since; a
  // difference in gateway, interface, tag or marker stops the delete.
  if (live.Prefix != route.Prefix || live.Scoped != route.Scoped || live.Gateway != route.Gateway ||
      live.Interface != route.Interface || live.Index != route.Index || !live.Tagged || live.Marker != route.Marker)
    return Errorf("Darwin route ownership changed before delete: %s", route.Prefix);
  RouteMessage del;
  del.version = darwinrt::kRTM_VERSION;
  del.type = darwinrt::kRTM_DELETE;
  // The flags, index and addresses are returned as the kernel gave them, so the request names the
  // form that was found, host or network. The exchange fills in pid and sequence.
  del.flags = found->reply.flags;
  del.index = found->reply.index;
  del.addrs = found->reply.addrs;
  auto reply = exchange_(del, 0);
  // The route may vanish between the lookup and this request, and ESRCH then means the goal is
  // already met.
  if (!reply) return isESRCH(reply.error()) ? Error() : reply.error();
  return {};
}

}  // namespace tessaro
