#include "gateway/gateway_pairing_accept.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro {

namespace {

struct AcceptLoop {
  UniqueFd listener;
  LANPairHandler handle;
  ContextPtr ctx;
  CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  int busy = 0;
  std::list<std::thread> handlers;
  std::vector<std::thread::id> finished;  // handlers that ended, to be joined

  // Joins the handlers that have ended, so a long-running listener keeps
  // no dead threads.
  void reap() {
    std::list<std::thread> done;
    {
      std::lock_guard lk(mu);
      for (auto id : finished) {
        for (auto it = handlers.begin(); it != handlers.end(); ++it) {
          if (it->get_id() == id) {
            done.splice(done.end(), handlers, it);
            break;
          }
        }
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }
  std::thread loop;
  std::once_flag stopped;

  void run() {
    while (!ctx->isDone()) {
      pollfd p{listener.get(), POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      reap();
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      std::unique_lock lk(mu);
      if (busy >= kLANPairMaxConnections) continue;  // closed at once
      ++busy;
      handlers.emplace_back([this, c = std::make_shared<UniqueFd>(std::move(conn))]() mutable {
        handle(ctx, *c);
        c.reset();
        std::lock_guard lk2(mu);
        --busy;
        finished.push_back(std::this_thread::get_id());
        cv.notify_all();
      });
    }
    cancel();
    std::list<std::thread> all;
    {
      std::lock_guard lk(mu);
      all.swap(handlers);
    }
    for (auto& t : all) t.join();
  }
};

}  // namespace

std::function<void()> serveLANPairTCP(UniqueFd listener, LANPairHandler handle) {
  auto loop = std::make_shared<AcceptLoop>();
  loop->listener = std::move(listener);
  loop->handle = std::move(handle);
  auto [ctx, cancel] = WithCancel(Background());
  loop->ctx = ctx;
  loop->cancel = cancel;
  loop->loop = std::thread([loop_ = loop.get()] { loop_->run(); });
  return [loop] {
    std::call_once(loop->stopped, [&] {
      loop->cancel();
      loop->loop.join();
      loop->listener = UniqueFd();
    });
  };
}

}  // namespace tessaro
