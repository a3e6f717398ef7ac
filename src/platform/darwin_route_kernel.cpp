/*
 * Plays Darwin's routing socket and route dump on top of a simulated Mac's state. A route socket
 * is one end of a local socket pair whose other end is kept in peers_; requests come in through
 * the write methods, or as plain writes on the socket that the serve thread picks up. Either way
 * take records and parses a request, targetOf checks its destination, the host is read or changed,
 * and the reply goes to every open peer. mu_ guards the peers and the recorded requests and is
 * released before the host is asked, while the host does its own locking.
 */
#include "platform/darwin_route_kernel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/mac_sim_ipv4.h"
#include "platform/mac_sim_rtable.h"

namespace tessaro {

namespace {

using darwinrt::Bytes;
using darwinrt::Inet4Addr;
using darwinrt::LinkAddr;
using darwinrt::OtherAddr;
using darwinrt::RouteMessage;

// Replies carry Darwin's errno numbers, which may differ from those in <cerrno>: ENOBUFS is 55 on
// Darwin but 105 on Linux.
constexpr int kDarwinEPERM = 1;

// Most significant byte first: 0x0A000102 becomes 10.0.1.2. valueOf is the inverse.
Inet4Addr inetOf(uint32_t v) {
  Inet4Addr a;
  for (int i = 0; i < 4; ++i) a.ip[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return a;
}

uint32_t valueOf(const Inet4Addr& a) {
  return (uint32_t{a.ip[0]} << 24) | (uint32_t{a.ip[1]} << 16) | (uint32_t{a.ip[2]} << 8) | a.ip[3];
}

// The kernel's short netmask: the bytes up to the last non-zero one.
OtherAddr kernelMask(int bits) {
  // A /20 has mask FF FF F0 00, so n is 3 and raw becomes 07 02 00 00 FF FF F0: length, family,
  // two zero bytes, then the mask bytes that count. A /0 leaves n at 0, and both length and family
  // are 0.
  uint32_t m = machost::bitsMask(bits);
  int n = 0;
  for (int i = 0; i < 4; ++i)
    if ((m >> (24 - 8 * i)) & 0xFF) n = i + 1;
  OtherAddr a;
  a.family = n ? darwinrt::kAF_INET : 0;
  a.raw = {static_cast<uint8_t>(n ? 4 + n : 0), static_cast<uint8_t>(a.family)};
  if (n) {
    a.raw.resize(static_cast<size_t>(4 + n), 0);
    for (int i = 0; i < n; ++i) a.raw[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(m >> (24 - 8 * i));
  }
  return a;
}

std::optional<int> contiguousBits(uint32_t m) {
  int bits = std::popcount(m);
  if (machost::bitsMask(bits) != m) return std::nullopt;
  return bits;
}

// A positive index decides alone; the name is used only when the index is 0. The pointer leads
// into st.interfaces, so it holds only until that list changes.
const machost::Interface* interfaceOf(const machost::State& st, const LinkAddr& dl) {
  for (const auto& i : st.interfaces)
    if ((dl.index > 0 && static_cast<int>(i.index) == dl.index) || (dl.index == 0 && !dl.name.empty() && i.name == dl.name))
      return &i;
  return nullptr;
}

// Reads colon-separated hex groups, so "0a:1b" gives 0A 1B. One group that is no number empties
// the whole result instead of leaving a partial address.
Bytes etherBytes(const std::string& text) {
  Bytes out;
  for (size_t pos = 0; pos < text.size();) {
    size_t colon = text.find(':', pos);
    try {
      out.push_back(static_cast<uint8_t>(std::stoul(text.substr(pos, colon - pos), nullptr, 16)));
    } catch (...) {
      return {};
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return out;
}

// Slots 0, 1 and 2 are destination, gateway and netmask. Without a gateway address the gateway
// slot names a link, by gatewayLink or else by the route's own interface index; a host route
// leaves the netmask slot empty.
RouteMessage routeReport(const machost::KernelRoute& r, int type) {
  RouteMessage m;
  m.type = type;
  m.flags = static_cast<int>(r.flags);
  m.index = static_cast<int>(r.index);
  m.hopcount = r.hopcount;
  m.addrs.assign(3, std::monostate{});
  m.addrs[0] = inetOf(r.dest);
  if (r.hasGatewayAddr) m.addrs[1] = inetOf(r.gateway);
  else m.addrs[1] = LinkAddr{static_cast<int>(r.gatewayLink ? r.gatewayLink : r.index), "", {}};
  if (!r.host()) m.addrs[2] = kernelMask(r.bits);
  return m;
}

// RTM_ADD of `req` (destination already checked) to the table; 0 or a
// Darwin errno.
int addRoute(machost::State& st, const std::vector<machost::OwnRoute>& own, const RouteMessage& req,
             std::optional<int> bits) {
  const auto slot = [&](int i) -> const darwinrt::Addr& {
    static const darwinrt::Addr none;
    return static_cast<size_t>(i) < req.addrs.size() ? req.addrs[static_cast<size_t>(i)] : none;
  };
  // targetOf must have accepted the request first: dst is dereferenced below without a check.
  const auto* dst = std::get_if<Inet4Addr>(&slot(darwinrt::kRTAX_DST));
  const uint32_t flags = static_cast<uint32_t>(req.flags);
  const bool scoped = (flags & machost::kRTF_IFSCOPE) != 0;
  machost::KernelRoute r;
  r.bits = bits.value_or(32);
  r.dest = valueOf(*dst) & machost::bitsMask(r.bits);
  r.flags = flags | (bits ? 0 : machost::kRTF_HOST);
  if (req.inits & darwinrt::kRTV_HOPCOUNT) r.hopcount = req.hopcount;
  // The outgoing interface comes from the first source that names one: the IFP slot, then a link
  // gateway, then whichever interface reaches the gateway address.
  const machost::Interface* ifc = nullptr;
  if (const auto* ifp = std::get_if<LinkAddr>(&slot(darwinrt::kRTAX_IFP))) {
    ifc = interfaceOf(st, *ifp);
    if (!ifc) return machost::kDarwinENXIO;
  }
  if (const auto* gw = std::get_if<Inet4Addr>(&slot(darwinrt::kRTAX_GATEWAY))) {
    // An address in the gateway slot must come with RTF_GATEWAY; a link there needs no such flag.
    if (!(flags & machost::kRTF_GATEWAY)) return machost::kDarwinEINVAL;
    r.hasGatewayAddr = true;
    r.gateway = valueOf(*gw);
  } else if (const auto* gl = std::get_if<LinkAddr>(&slot(darwinrt::kRTAX_GATEWAY))) {
    const machost::Interface* via = interfaceOf(st, *gl);
    if (!via) return machost::kDarwinENXIO;
    if (!ifc) ifc = via;
    r.gatewayLink = via->index;
  } else {
    return machost::kDarwinEINVAL;
  }
  // Reached only with an address as gateway, since a link gateway has set ifc by now. r.gateway
  // therefore holds a real address here.
  if (!ifc) {
    ifc = machost::gatewayInterface(st, own, r.gateway);
    if (!ifc) return machost::kDarwinENETUNREACH;
  }
  // A scoped route belongs to the interface in the message's index, which must be the one just
  // resolved.
  if (scoped && static_cast<unsigned>(req.index) != ifc->index) return machost::kDarwinEINVAL;
  r.interface = ifc->name;
  r.index = ifc->index;
  return machost::kernelAdd(st, r, own);
}

// What a request names before the table is asked: its destination and
// prefix length (none: a lookup of the longest match), or the errno that
// refuses it.
struct Target {
  int refused = 0;
  uint32_t dest = 0;
  std::optional<int> bits;
  bool scoped = false;
  unsigned scopeIndex = 0;
};

// Leaves dest unmasked; changeTable and addRoute clear the host bits once the length is known.
// Callers must look at refused before they use the other fields.
Target targetOf(const RouteMessage& req) {
  const auto slot = [&](int i) -> const darwinrt::Addr& {
    static const darwinrt::Addr none;
    return static_cast<size_t>(i) < req.addrs.size() ? req.addrs[static_cast<size_t>(i)] : none;
  };
  Target t;
  const auto* dst = std::get_if<Inet4Addr>(&slot(darwinrt::kRTAX_DST));
  if (!dst) {
    t.refused = machost::kDarwinEINVAL;
    return t;
  }
  t.dest = valueOf(*dst);
  const uint32_t flags = static_cast<uint32_t>(req.flags);
  // A lookup without a netmask finds the host route or the longest match;
  // changes without one name a host route.
  if (const auto* mask = std::get_if<Inet4Addr>(&slot(darwinrt::kRTAX_NETMASK));
      mask && !(flags & machost::kRTF_HOST)) {
    // A mask with gaps has no prefix length and refuses the request, while an absent mask is valid
    // and leaves bits empty.
    t.bits = contiguousBits(valueOf(*mask));
    if (!t.bits) t.refused = machost::kDarwinEINVAL;
  } else if ((flags & machost::kRTF_HOST) && req.type != darwinrt::kRTM_GET) {
    t.bits = 32;
  }
  t.scoped = (flags & machost::kRTF_IFSCOPE) != 0;
  // Stays 0 for an unscoped request, so that a stray index in the message cannot become part of
  // the route's key.
  t.scopeIndex = t.scoped ? static_cast<unsigned>(req.index) : 0;
  return t;
}

// The request with the kernel's errno, as the kernel answers it.
Bytes answerWith(RouteMessage reply, int err) {
  // The request is echoed with only errnum replaced, so the sender's pid and seq come back to it.
  // If it cannot be marshalled the result is empty, which callers take as nothing to deliver.
  reply.errnum = err;
  auto bytes = darwinrt::marshal(reply);
  return bytes ? *bytes : Bytes{};
}

// RTM_ADD or RTM_DELETE of `req` on the table; 0 or a Darwin errno.
int changeTable(machost::State& st, const std::vector<machost::OwnRoute>& own, const RouteMessage& req,
                const Target& t) {
  // Only changes need root; answer serves lookups without coming through here.
  if (!st.runningAsRoot) return kDarwinEPERM;
  if (req.type == darwinrt::kRTM_DELETE) {
    const int bits = t.bits.value_or(32);
    return machost::kernelDelete(st, machost::RouteKey{t.dest & machost::bitsMask(bits), bits, t.scoped, t.scopeIndex},
                                 own);
  }
  return addRoute(st, own, req, t.bits);
}

bool changesTable(const RouteMessage& req) {
  return req.type == darwinrt::kRTM_ADD || req.type == darwinrt::kRTM_DELETE;
}

}  // namespace

// Writes one by one and stops at the first failure. If the third of five fails the result is 2,
// and the error is lost; only a failure of the very first message is returned as an error.
Result<size_t> DarwinRouteKernel::writeRouteMessages(int fd, std::span<const darwinrt::Bytes> messages) {
  size_t taken = 0;
  for (const auto& message : messages) {
    auto n = writeRouteMessage(fd, message);
    if (!n) {
      if (taken > 0) break;
      return Fail(n.error());
    }
    ++taken;
  }
  return taken;
}

SimulatedRouteKernel::SimulatedRouteKernel(std::shared_ptr<MacHostSimulator> host) : host_(std::move(host)) {
  // Non-blocking, because serve reads it until nothing is left. It is created before the thread
  // starts, as serve polls it from its first round.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { serve(); });
}

SimulatedRouteKernel::~SimulatedRouteKernel() {
  // Set before the wake-up, or serve could wake, still see false and go back to sleep. The
  // descriptors are closed only after the join, since the thread uses them until then.
  stop_ = true;
  uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
  }
  thread_.join();
  for (const auto& p : peers_) ::close(p.fd);
  ::close(wake_);
}

Result<int> SimulatedRouteKernel::openRouteSocket(int family) {
  if (family != darwinrt::kAF_UNSPEC && family != darwinrt::kAF_INET)
    return Fail(Error::FromErrno(EAFNOSUPPORT, "socket"));
  if (wake_ < 0) return Fail(Error::FromErrno(EMFILE, "socket"));
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv in serve yields one request and one send
  // delivers one reply.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return Fail(Error::FromErrno(errno, "socket"));
  // Asks for 1 MiB, so that many replies can queue for a slow reader before deliver has to drop
  // one.
  int bufSize = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  struct stat caller;
  if (::fstat(sv[0], &caller) != 0) {
    // Built before the closes, which may overwrite errno.
    Error err = Error::FromErrno(errno, "socket");
    ::close(sv[0]);
    ::close(sv[1]);
    return Fail(err);
  }
  {
    std::lock_guard lock(mu_);
    // Keeps the kernel's end with the inode of the caller's end, by which ownSocket knows the
    // socket again.
    peers_.push_back({sv[1], family, static_cast<uint64_t>(caller.st_ino)});
  }
  // serve may be asleep on a list of descriptors without this peer; waking it makes it build a new
  // one.
  uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
  }
  // The caller owns this end. Closing it makes serve read end-of-file and drop the peer.
  return sv[0];
}

// Compares inodes rather than descriptor numbers: a duplicate of a route socket is accepted, while
// a number reused for another file is not.
bool SimulatedRouteKernel::ownSocket(int fd) const {
  struct stat caller;
  if (::fstat(fd, &caller) != 0) return false;
  std::lock_guard lock(mu_);
  // Not a descriptor of another socket, nor of one whose kernel end is gone.
  return std::any_of(peers_.begin(), peers_.end(),
                     [&](const Peer& p) { return p.socket == static_cast<uint64_t>(caller.st_ino); });
}

Result<size_t> SimulatedRouteKernel::writeRouteMessage(int fd, std::span<const uint8_t> message) {
  if (!ownSocket(fd)) return Fail(Error::FromErrno(EBADF, "write route socket"));
  // Handled on the caller's thread without passing through the socket, so any reply has been sent
  // before this returns. A refusal shows in the reply's errnum, not in the result.
  handle(Bytes(message.begin(), message.end()));
  return message.size();
}

Result<size_t> SimulatedRouteKernel::writeRouteMessages(int fd, std::span<const Bytes> messages) {
  if (!ownSocket(fd)) return Fail(Error::FromErrno(EBADF, "write route socket"));
  // Neighbouring changes are gathered and applied as one update. ADD, ADD, GET, DELETE becomes an
  // update of two, a lookup, then an update of one, with replies in the order of the requests.
  std::vector<RouteMessage> run;
  auto answerRun = [&] {
    for (const Bytes& reply : answerChanges(run))
      if (!reply.empty()) deliver(reply);
    run.clear();
  };
  for (const Bytes& message : messages) {
    auto request = take(message);
    if (!request) continue;
    if (changesTable(*request)) {
      run.push_back(std::move(*request));
      continue;
    }
    // A lookup sees every change written before it.
    answerRun();
    Bytes reply = answer(*request);
    if (!reply.empty()) deliver(reply);
  }
  // Applies the changes after the last lookup; with none waiting, the host is not touched.
  answerRun();
  return messages.size();
}

void SimulatedRouteKernel::serve() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    // Rebuilt each round, with the wake descriptor at index 0 and the peers after it. The lock is
    // let go before poll, so sockets can be opened and replies sent while this thread sleeps.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    {
      std::lock_guard lock(mu_);
      for (const auto& p : peers_) fds.push_back({p.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      uint64_t n;
      while (::read(wake_, &n, sizeof n) > 0) {
      }
    }
    // The copied descriptors stay valid through this loop because only this thread removes peers.
    // Each ready peer gives one message a round; poll reports any others at once next time.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        handle(Bytes(buf.begin(), buf.begin() + n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        std::lock_guard lock(mu_);
        std::erase_if(peers_, [&](const Peer& p) {
          if (p.fd != fds[i].fd) return false;
          ::close(p.fd);
          return true;
        });
      }
    }
  }
}

std::optional<RouteMessage> SimulatedRouteKernel::take(const Bytes& request) {
  {
    // Recorded before it is parsed, so malformed requests are kept and counted too. The oldest is
    // dropped at the limit, but requestCount_ keeps growing.
    std::lock_guard lock(mu_);
    if (requests_.size() == kKeptRequests) requests_.pop_front();
    requests_.push_back(request);
    ++requestCount_;
  }
  seen_.notify_all();
  // With answering off, requests are still recorded and waiters woken, but none is answered or
  // changes the table.
  if (!answering_) return std::nullopt;
  auto parsed = darwinrt::parseMessage(request.data(), request.size());
  // Darwin refuses such a write outright; nothing is delivered.
  if (!parsed || !parsed->isRoute || darwinrt::get16(request.data()) != request.size()) return std::nullopt;
  return std::move(parsed->route);
}

void SimulatedRouteKernel::handle(const Bytes& request) {
  auto parsed = take(request);
  if (!parsed) return;
  Bytes reply = answer(*parsed);
  if (!reply.empty()) deliver(reply);
}

Bytes SimulatedRouteKernel::answer(const RouteMessage& req) {
  const auto slot = [&](int i) -> const darwinrt::Addr& {
    static const darwinrt::Addr none;
    return static_cast<size_t>(i) < req.addrs.size() ? req.addrs[static_cast<size_t>(i)] : none;
  };
  const Target t = targetOf(req);
  if (t.refused) return answerWith(req, t.refused);
  if (req.type == darwinrt::kRTM_GET) {
    // Stays empty when no route matches, which tells ESRCH apart from a failed read of the host.
    std::optional<RouteMessage> found;
    Error rerr = host_->readRecent([&](const machost::State& st) {
      auto r = machost::kernelGet(st, t.dest, t.bits, t.scoped, t.scopeIndex);
      if (!r) return;
      RouteMessage m = routeReport(*r, darwinrt::kRTM_GET);
      // Replies reach every open socket, so a reader needs pid and seq to recognise its own.
      m.pid = req.pid;
      m.seq = req.seq;
      // Interface name, hardware address and first IPv4 address are added only for a request that
      // fills the IFP slot.
      if (!std::holds_alternative<std::monostate>(slot(darwinrt::kRTAX_IFP))) {
        m.addrs.resize(darwinrt::kRTAX_IFA + 1);
        const machost::Interface* ifc = st.findInterface(r->interface);
        m.addrs[darwinrt::kRTAX_IFP] =
            LinkAddr{static_cast<int>(r->index), r->interface, ifc ? etherBytes(ifc->ether) : Bytes{}};
        auto addrs = st.ipv4Of(r->interface);
        if (!addrs.empty())
          if (auto a = machost::parseQuad(addrs[0].address)) m.addrs[darwinrt::kRTAX_IFA] = inetOf(*a);
      }
      found = std::move(m);
    });
    if (rerr) return answerWith(req, machost::kDarwinEINVAL);
    if (!found) return answerWith(req, machost::kDarwinESRCH);
    auto bytes = darwinrt::marshal(*found);
    return bytes ? *bytes : Bytes{};
  }

  if (!changesTable(req)) return answerWith(req, machost::kDarwinEINVAL);
  // A single change takes the batch path as a run of one, which always gives exactly one reply.
  return answerChanges(std::span(&req, 1)).front();
}

// Gives one reply per request, in order. A refused request does not stop the ones after it, and
// later changes see what earlier ones did to the table.
std::vector<Bytes> SimulatedRouteKernel::answerChanges(std::span<const RouteMessage> requests) {
  std::vector<Target> targets;
  targets.reserve(requests.size());
  // A run in which every request is refused never opens the host for writing.
  bool asked = false;
  for (const auto& req : requests) {
    targets.push_back(targetOf(req));
    asked = asked || !targets.back().refused;
  }
  std::vector<int> errs(requests.size(), 0);
  Error uerr;
  // Read and changed under one hold of the Mac, as the kernel does, and
  // kept as one change of it.
  if (asked) {
    uerr = host_->updateRoutes([&](machost::State& st, const std::vector<machost::OwnRoute>& own) {
      bool changed = false;
      for (size_t i = 0; i < requests.size(); ++i) {
        if (targets[i].refused) continue;
        errs[i] = changeTable(st, own, requests[i], targets[i]);
        changed = changed || errs[i] == 0;
      }
      // Tells the host whether any request succeeded, and so whether there is a change to keep.
      return changed;
    });
  }
  std::vector<Bytes> replies;
  replies.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // Say the first request has a broken mask, the second succeeds and the third is rejected by
    // the table. If the update then fails as too large, the second turns from 0 into ENOBUFS,
    // while the first and third keep their own errno.
    int err = targets[i].refused ? targets[i].refused : errs[i];
    // A table the Mac's state cannot hold more of answers as a kernel out
    // of route entries does; nothing of the run was kept.
    if (!err && uerr) err = errorIs(uerr, machost::ErrStateTooLarge) ? machost::kDarwinENOBUFS : machost::kDarwinEINVAL;
    replies.push_back(answerWith(requests[i], err));
  }
  return replies;
}

// Sends to all peers whatever family they opened with, the sender included. Holding the lock keeps
// serve from closing a descriptor in the middle of a send; callers must not hold it already.
void SimulatedRouteKernel::deliver(const Bytes& message) {
  std::lock_guard lock(mu_);
  for (const auto& p : peers_) {
    // A full socket drops the message, as Darwin's does (ENOBUFS).
    (void)::send(p.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void SimulatedRouteKernel::broadcast(const Bytes& message) { deliver(message); }

// A copy of the requests still kept, oldest first; earlier ones may have been dropped.
std::vector<Bytes> SimulatedRouteKernel::requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

// Counts requests already dropped from the list too. Returns false if fewer than n have come
// within five seconds.
bool SimulatedRouteKernel::waitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  return seen_.wait_for(lock, std::chrono::seconds(5), [&] { return requestCount_ >= n; });
}

Result<Bytes> SimulatedRouteKernel::sysctlRouteDump(int family, int op, int arg) {
  if ((family != darwinrt::kAF_UNSPEC && family != darwinrt::kAF_INET) || op != darwinrt::kNET_RT_DUMP || arg != 0)
    return Fail(Error::FromErrno(EINVAL, "sysctl"));
  // Messages lie back to back, each beginning with its own length, by which a reader steps to the
  // next. A route that cannot be marshalled fails the whole dump, and the bytes gathered so far
  // are discarded.
  Bytes out;
  Error err;
  Error rerr = host_->read([&](const machost::State& st) {
    for (const auto& r : machost::kernelRoutes(st)) {
      auto bytes = darwinrt::marshal(routeReport(r, darwinrt::kRTM_GET));
      if (!bytes) {
        err = bytes.error();
        return;
      }
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
  });
  if (rerr) return Fail(rerr);
  if (err) return Fail(err);
  return out;
}

}  // namespace tessaro
