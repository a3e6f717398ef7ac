// The data plane's hot paths: the send-path counter, the delivery of one
// received datagram to the tun device, and the whole relay from the tun
// device to the connection. The tun device is a datagram socket pair
// carrying utun frames, so no privileges are needed.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/config.h"
#include "platform/mac_host_sim.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/ppp_session.h"
#include "tunnel/dataplane/traffic_stats.h"
#include "tunnel/dataplane/utun.h"
#include "socket_pair_tun.h"

namespace tessaro {
namespace {


// A connection that counts what is written and throws it away.
class DiscardConn : public Conn {
 public:
  Result<size_t> read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(ErrNetClosed);
  }
  Result<size_t> write(std::span<const uint8_t> b) override {
    writes.fetch_add(1, std::memory_order_release);
    return b.size();
  }
  Error setReadDeadline(std::optional<MonoTime>) override { return {}; }
  Error setWriteDeadline(std::optional<MonoTime>) override { return {}; }
  void closeRaw() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void close() override { closeRaw(); }
  std::string remoteAddress() const override { return "127.0.0.1:443"; }

  std::atomic<uint64_t> writes{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The program's PPP engine, in its data phase without a negotiation.
class DataPhaseEngine : public PPPSessionEngine {
 public:
  using PPPSessionEngine::PPPSessionEngine;
  PPPPhase phase() const override { return PPPPhaseDataTransfer; }
};

PppEngineFactory dataPhaseEngine() {
  return [](Harborline& session, const std::string& username, const std::string& password) -> PppEnginePtr {
    return std::make_shared<DataPhaseEngine>(session, username, password);
  };
}

// A connected session on a discard connection with a tun device over a
// socket pair; `peer` is the other end of the device.
struct Bench {
  Bench() : config(DefaultConfig()) {
    config.LogLevel = "info";
    SessionDeps deps;
    deps.pppFactory = dataPhaseEngine();
    session = NewHarborlineFromConfig(config, deps);
    conn = std::make_shared<DiscardConn>();
    auto attempt = session->beginConnectAttempt([] {});
    session->attachConnectingConn(attempt, conn);
    session->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn));
    {
      std::unique_lock lock(session->mutex);
      session->connected = true;
    }
    engine = session->getPPPManager();
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    int size = 4 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    peer = sv[1];
    tun = std::make_shared<TunInterface>(
        "utun", 1450, nullptr,
        TunInterfaceDeps{.host = std::make_shared<Host>(std::make_shared<MacHostSimulator>(machost::State{})),
                         .device = std::make_shared<SocketPairDevice>(sv[0])});
    (void)tun->Create();
    session->publishConfiguredTUN(engine, tun);
  }
  ~Bench() {
    (void)tun->Close();
    conn->closeRaw();
    ::close(peer);
  }

  Config config;
  std::shared_ptr<Harborline> session;
  std::shared_ptr<DiscardConn> conn;
  PppEnginePtr engine;
  std::shared_ptr<TunInterface> tun;
  int peer = -1;
};

std::vector<uint8_t> packet(size_t size) {
  std::vector<uint8_t> p(size, 0xAB);
  p[0] = 0x45;
  return p;
}

void BM_SendStatsFastPath(benchmark::State& state) {
  SendStats stats;
  WallTime now = std::chrono::system_clock::now();
  for (auto _ : state) {
    now += std::chrono::microseconds(10);
    stats.updateStatsFast(1504, now);
  }
}
BENCHMARK(BM_SendStatsFastPath);

// SSTP -> tun: one received datagram through the session's delivery path
// to the device; a thread drains the other end.
void BM_DeliverDatagramToTun(benchmark::State& state) {
  Bench b;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<uint8_t> buf(2048);
    while (!stop.load()) {
      pollfd p{b.peer, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) (void)::recv(b.peer, buf.data(), buf.size(), 0);
    }
  });
  const auto p = packet(static_cast<size_t>(state.range(0)));
  const auto session = b.session->currentConnSession();
  for (auto _ : state) {
    Error err = b.session->handleIPPacketWithSession(p, b.engine, session);
    if (err) state.SkipWithError(err.message().c_str());
  }
  stop = true;
  drain.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeliverDatagramToTun)->Arg(64)->Arg(1500);

// tun -> SSTP: frames written into the device come out as SSTP data packets
// on the connection; one iteration is one packet relayed end to end.
void BM_RelayTunToConnection(benchmark::State& state) {
  Bench b;
  b.config.EnableZeroCopy = state.range(1) != 0;
  auto relay = NewDataRelay(b.tun, *b.session, false, nullptr);
  (void)relay->Start();
  std::vector<uint8_t> frame = {0, 0, 0, 2};
  const auto p = packet(static_cast<size_t>(state.range(0)));
  frame.insert(frame.end(), p.begin(), p.end());
  uint64_t sent = 0;
  for (auto _ : state) {
    (void)::send(b.peer, frame.data(), frame.size(), 0);
    ++sent;
  }
  while (b.conn->writes.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  relay->Stop();
  (void)b.tun->Close();
  relay->join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RelayTunToConnection)->Args({1500, 1})->Args({1500, 0})->Args({64, 1})->UseRealTime();

}  // namespace
}  // namespace tessaro
