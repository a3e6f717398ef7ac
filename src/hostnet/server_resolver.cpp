#include "hostnet/server_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/format.h"

namespace tessaro {

namespace {

struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> result = std::vector<std::string>{};
};

Result<std::vector<std::string>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Fail(Error::New(Sprintf("lookup %s: %s", host, ::gai_strerror(rc))));
  std::vector<std::string> out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string text(buf);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == text;
    if (!seen) out.push_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

class systemResolver : public ServerAddressResolver {
 public:
  Result<std::vector<std::string>> resolve(const std::string& host, Duration limit) override {
    auto state = std::make_shared<LookupState>();
    try {
      std::thread([state, host] {
        auto r = systemLookup(host);
        std::lock_guard lock(state->mu);
        state->result = std::move(r);
        state->done = true;
        state->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return Fail(Error::FromErrno(e.code().value(), "resolve " + host));
    }
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_for(lock, limit, [&] { return state->done; }))
      return Fail(Error::FromErrno(ETIMEDOUT, "resolve " + host));
    return state->result;
  }
};

}  // namespace

std::shared_ptr<ServerAddressResolver> systemServerAddressResolver() { return std::make_shared<systemResolver>(); }

}  // namespace tessaro
