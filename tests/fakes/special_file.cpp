#include "special_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

namespace tessaro::testing {

namespace {

// The socket file stays after its descriptor is closed.
int bindUnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return bound;
}

}  // namespace

const char* specialFileKind(SpecialFile kind) {
  switch (kind) {
    case SpecialFile::kFifo:
      return "a FIFO";
    case SpecialFile::kCharDevice:
      return "a character device";
    case SpecialFile::kDirectory:
      return "a directory";
    case SpecialFile::kSymlink:
      return "a symbolic link";
    case SpecialFile::kSocket:
      return "a socket";
  }
  return "?";
}

Error makeSpecialFile(const std::string& path, SpecialFile kind, const std::string& linkTarget) {
  int made = -1;
  switch (kind) {
    case SpecialFile::kFifo:
      made = ::mkfifo(path.c_str(), 0600);
      break;
    case SpecialFile::kCharDevice:
      made = ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3));
      break;
    case SpecialFile::kDirectory:
      made = ::mkdir(path.c_str(), 0700);
      break;
    case SpecialFile::kSymlink:
      made = ::symlink(linkTarget.c_str(), path.c_str());
      break;
    case SpecialFile::kSocket:
      made = bindUnixSocket(path);
      break;
  }
  if (made != 0) return Error::FromErrno(errno, std::string("make ") + specialFileKind(kind) + " at " + path);
  return {};
}

bool returnsWithoutBlocking(const std::function<void()>& fn, const std::string& fifo) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // Read-write: a FIFO's open for reading waits for a writer and the other
  // way round; this end is both. Closed at once, so that a freed reader
  // reads the end and a freed writer fails (EPIPE, not a signal). Again and
  // again: a reader that retries blocks anew.
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < 600 && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
    struct stat st {};
    if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return false;
}

}  // namespace tessaro::testing
