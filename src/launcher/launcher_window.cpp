// The launcher's request to a running window: the shell's hand-over message
// on the socket the window keeps in the user's runtime directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "launcher/launcher.h"
#include "runtime/poll_until.h"

namespace tessaro::launcher {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool askRunningWindowToShow(const std::string& runtimeDirectory, int patienceMs) {
  // Only a directory of this user's own: what answers there was put there
  // by this user or by root.
  struct stat st{};
  if (::lstat(runtimeDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return false;
  }
  const std::string path = runtimeDirectory + "/" + kWindowInstanceID + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return false;
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid != 0 && cred.uid != ::getuid()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  const std::string message = R"({"args":[],"workingDirectory":""})";
  size_t sent = 0;
  while (sent < message.size()) {
    if (!pollUntil(sock.fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(sock.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(sock.fd, SHUT_WR);
  char ack[2];
  if (!pollUntil(sock.fd, POLLIN, deadline)) return false;
  return ::recv(sock.fd, ack, sizeof ack, MSG_DONTWAIT) == 2 && ack[0] == 'o' && ack[1] == 'k';
}

}  // namespace tessaro::launcher
