// A plain HTTP server on a loopback port for download tests: fixed answers
// by path (404 for any other), one request per connection, each counted.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "loopback_socket.h"

namespace tessaro::fakes {

class LocalHTTP {
 public:
  // `answers`: path -> the whole response, status line included.
  explicit LocalHTTP(std::map<std::string, std::string> answers);
  ~LocalHTTP();
  LocalHTTP(const LocalHTTP&) = delete;
  LocalHTTP& operator=(const LocalHTTP&) = delete;

  // A 200 response carrying `body`.
  static std::string ok(const std::string& body);
  // "http://<host>:<port><path>"; the host only names the server, the
  // listener is on 127.0.0.1.
  std::string url(const std::string& host, const std::string& path) const;
  // Requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  void serve();

  const std::map<std::string, std::string> answers_;
  LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tessaro::fakes
