/*
 * Serves fixed HTTP answers from one background thread. serve() takes a connection at a time,
 * reads up to the blank line, looks the path up in answers_ and writes the stored bytes back. The
 * destructor sets stop_ before it joins, since serve() leaves its loop only through that flag.
 */
#include "local_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaro::fakes {

// thread_ is declared last, so the listener and the flags exist before serve() first touches them.
LocalHTTP::LocalHTTP(std::map<std::string, std::string> answers)
    : answers_(std::move(answers)), listener_(openLoopbackSocket(SOCK_STREAM)), thread_([this] { serve(); }) {}

LocalHTTP::~LocalHTTP() {
  stop_ = true;
  thread_.join();
}

std::string LocalHTTP::ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string LocalHTTP::url(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(listener_.port) + path;
}

void LocalHTTP::serve() {
  while (!stop_) {
    pollfd p{listener_.fd.get(), POLLIN, 0};
    // The 50 ms limit makes the loop look at stop_ again even when no client ever connects.
    if (::poll(&p, 1, 50) != 1) continue;
    int c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const auto sp = request.find(' ');
    // For "GET /a HTTP/1.1" sp is 3 and the next space is at 6, so two characters from 4 on give
    // "/a".
    const std::string path =
        sp == std::string::npos ? "" : request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    ++requests_;
    auto it = answers_.find(path);
    const std::string out =
        it != answers_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace tessaro::fakes
