/*
 * One thread polls the listener, accepts connections and starts a handler for each in the thread
 * group. When the context is cancelled or the listener fails, that thread cancels the context and
 * joins the handlers before it ends. Stopping joins the thread first and closes the listener
 * after, so the loop never polls a closed descriptor. A handler must not call the stop function,
 * since it would wait for itself.
 */
#include "gateway/gateway_pairing_accept.h"

#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "runtime/thread_group.h"

namespace tessaro {

namespace {

struct AcceptLoop {
  UniqueFd listener;
  LANPairHandler handle;
  ContextPtr ctx;
  CancelFunc cancel;
  ThreadGroup handlers;
  std::thread loop;
  std::once_flag stopped;

  void run() {
    while (!ctx->isDone()) {
      pollfd p{listener.get(), POLLIN, 0};
      // The 100 ms limit lets the loop notice a cancelled context and reap finished handlers while
      // nobody connects.
      int n = ::poll(&p, 1, 100);
      handlers.reap();
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      if (handlers.running() >= kLANPairMaxConnections) continue;  // closed at once
      handlers.start([this, c = std::make_shared<UniqueFd>(std::move(conn))] {
        handle(ctx, *c);
        *c = UniqueFd();  // what the handler left is closed as it returns
      });
    }
    cancel();
    handlers.joinAll();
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
  // The thread holds a bare pointer; the returned function owns the state and must run before its
  // last copy goes, as destroying a joinable std::thread terminates the process.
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
