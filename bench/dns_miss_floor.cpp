// The floor of the proxy's cache-miss design, for bench/dns_compare.sh: a
// forwarder that does only what every miss of the proxy must do and
// nothing else. Per query: a fresh UDP socket bound to port 0 (so every
// upstream query leaves from a new random source port), one sendto to the
// upstream, a wait in epoll, one recv and a close; queries are read and
// answers sent in batches (recvmmsg, sendmmsg), all on one thread. No
// parsing, no cache, no policy: the upstream's answer goes back as it came.
//
//   dns_miss_floor LISTEN UPSTREAM      e.g. dns_miss_floor 127.0.0.1:5304 127.0.0.1:5303
//
// Serves until SIGINT or SIGTERM, then prints its counters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

bool parseAddress(const std::string& text, sockaddr_in& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

struct Query {
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  bool open = false;
  uint64_t serial = 0;  // descriptors are reused: this tells the queries apart
};

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in listen{}, upstream{};
  if (argc != 3 || !parseAddress(argv[1], listen) || !parseAddress(argv[2], upstream)) {
    std::fprintf(stderr, "usage: %s LISTEN UPSTREAM (IPv4 host:port each)\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int sigFd = signalfd(-1, &stop, SFD_CLOEXEC);
  // Blocking, so that a full send buffer delays an answer instead of
  // losing it; reads never wait (MSG_DONTWAIT).
  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  constexpr uint64_t kServer = ~uint64_t{0}, kSignal = kServer - 1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kServer;
  epoll_ctl(ep, EPOLL_CTL_ADD, server, &ev);
  ev.data.u64 = kSignal;
  epoll_ctl(ep, EPOLL_CTL_ADD, sigFd, &ev);
  std::printf("listening on %s\n", argv[1]);
  std::fflush(stdout);

  // A query is known by its upstream socket's descriptor; the queries in
  // flight are closed unanswered after 3 s, oldest first.
  std::vector<Query> byFd(1 << 16);
  struct Started {
    std::chrono::steady_clock::time_point at;
    int fd;
    uint64_t serial;
  };
  std::deque<Started> started;
  uint64_t serials = 0;
  constexpr size_t kBatch = 32, kMax = 4096;
  std::vector<uint8_t> in(kBatch * kMax), answers(64 * kMax);
  std::vector<sockaddr_storage> inFrom(kBatch), outTo(64);
  std::vector<iovec> inIov(kBatch), outIov(64);
  std::vector<mmsghdr> inMsgs(kBatch), outMsgs(64);
  size_t pending = 0;
  unsigned long long batches = 0;
  unsigned long long asked = 0, answered = 0, failed = 0, unsent = 0;
  auto flush = [&] {
    for (size_t done = 0; done < pending;) {
      int sent = sendmmsg(server, outMsgs.data() + done, static_cast<unsigned>(pending - done), 0);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) continue;
        ++unsent;
        ++done;  // drop the first and go on
        continue;
      }
      done += static_cast<size_t>(sent);
    }
    pending = 0;
  };
  auto closeQuery = [&](int fd) {
    byFd[static_cast<size_t>(fd)].open = false;
    close(fd);
  };
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, 1000);
    bool stopping = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kSignal) {
        stopping = true;
      } else if (tag == kServer) {
        for (size_t k = 0; k < kBatch; ++k) {
          inIov[k] = {in.data() + k * kMax, kMax};
          inMsgs[k] = {};
          inMsgs[k].msg_hdr.msg_name = &inFrom[k];
          inMsgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          inMsgs[k].msg_hdr.msg_iov = &inIov[k];
          inMsgs[k].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(server, inMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got > 0) ++batches;
        for (int k = 0; k < got; ++k) {
          int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_in any{};
          any.sin_family = AF_INET;
          if (fd < 0 || static_cast<size_t>(fd) >= byFd.size() ||
              bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
              sendto(fd, in.data() + k * kMax, inMsgs[k].msg_len, 0, reinterpret_cast<sockaddr*>(&upstream),
                     sizeof upstream) < 0) {
            if (fd >= 0) close(fd);
            ++failed;
            continue;
          }
          epoll_event q{};
          q.events = EPOLLIN;
          q.data.u64 = static_cast<uint64_t>(fd);
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &q);
          Query& query = byFd[static_cast<size_t>(fd)];
          query.from = inFrom[k];
          query.fromLen = inMsgs[k].msg_hdr.msg_namelen;
          query.open = true;
          query.serial = ++serials;
          started.push_back({std::chrono::steady_clock::now(), fd, query.serial});
          ++asked;
        }
      } else {
        const int fd = static_cast<int>(tag);
        Query& query = byFd[static_cast<size_t>(fd)];
        if (!query.open) continue;
        uint8_t* slot = answers.data() + pending * kMax;
        ssize_t len = recv(fd, slot, kMax, 0);
        if (len > 0) {
          outIov[pending] = {slot, static_cast<size_t>(len)};
          outMsgs[pending] = {};
          // Copied: the descriptor, and so its slot, may serve a new query before the flush.
          outTo[pending] = query.from;
          outMsgs[pending].msg_hdr.msg_name = &outTo[pending];
          outMsgs[pending].msg_hdr.msg_namelen = query.fromLen;
          outMsgs[pending].msg_hdr.msg_iov = &outIov[pending];
          outMsgs[pending].msg_hdr.msg_iovlen = 1;
          ++pending;
          ++answered;
        } else {
          ++failed;
        }
        closeQuery(fd);
        if (pending == outMsgs.size()) flush();
      }
    }
    flush();
    const auto now = std::chrono::steady_clock::now();
    while (!started.empty()) {
      const Started& s = started.front();
      Query& query = byFd[static_cast<size_t>(s.fd)];
      const bool live = query.open && query.serial == s.serial;
      if (live && now - s.at < std::chrono::seconds(3)) break;
      if (live) {
        closeQuery(s.fd);
        ++failed;
      }
      started.pop_front();
    }
    if (stopping) break;
  }
  std::printf("asked=%llu answered=%llu failed=%llu unsent=%llu batches=%llu\n", asked, answered, failed, unsent,
              batches);
  return 0;
}
