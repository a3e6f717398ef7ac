/*
 * Keeps one running instance per id by means of an flock on a file, and passes the messages of
 * later launches to the holder over a Unix socket. acquire() comes first: it fixes the paths and
 * decides the role. The loser calls handOver(), which sends JSON, closes its sending side and
 * waits for an answer; the winner calls listenForSessionUser() if wanted and then listen(), whose
 * thread runs serve() and serveOne(). stop() joins that thread before it closes the descriptors
 * the thread reads, and gives up the lock last.
 */
#include "shell/shell_instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "runtime/format.h"
#include "runtime/poll_until.h"

namespace tessaro {

namespace {

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL: with Linux's 108 bytes, a path of 107 characters
  // fits and one of 108 is refused rather than cut short.
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Errorf("instance socket path too long: %s", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Error checkPrivateStatus(const std::string& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return Errorf("instance directory %s is not a directory", dir);
  // The mask picks out the group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
  // is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Errorf("instance directory %s is not private to this user (it must be its own, mode 0700)", dir);
  }
  return {};
}

}  // namespace

Error checkPrivateDirectory(const std::string& dir) {
  struct stat st{};
  // lstat, not stat, so that a symbolic link is judged as a link and fails the directory test,
  // whatever it points to.
  if (::lstat(dir.c_str(), &st) != 0) return Error::Wrap(Sprintf("instance directory %s", dir), Error::FromErrno(errno));
  return checkPrivateStatus(dir, st);
}

Result<std::string> defaultInstanceDirectory() {
  if (::geteuid() == 0) {
    // An existing entry is no error here; the check that follows decides whether its type, owner
    // and mode are acceptable.
    if (::mkdir(kRootInstanceDirectory, 0700) != 0 && errno != EEXIST) {
      return Fail(Error::Wrap(Sprintf("create %s", kRootInstanceDirectory), Error::FromErrno(errno)));
    }
    if (Error err = checkPrivateDirectory(kRootInstanceDirectory)) return Fail(err);
    return std::string(kRootInstanceDirectory);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') {
    return Fail(Error::New(
        "XDG_RUNTIME_DIR is not set: the single-instance lock needs a directory only this user can write"));
  }
  if (Error err = checkPrivateDirectory(runtime)) return Fail(err);
  return std::string(runtime);
}

ShellInstanceLock::ShellInstanceLock(std::string id, std::string directory)
    : id_(std::move(id)), directory_(std::move(directory)) {}

ShellInstanceLock::~ShellInstanceLock() { stop(); }

// Both paths are set before the lock is tried, so they are known on a false result too, which is
// what handOver() relies on.
Result<bool> ShellInstanceLock::acquire() {
  if (directory_.empty()) {
    auto dir = defaultInstanceDirectory();
    if (!dir) return Fail(dir.error());
    directory_ = *dir;
  } else if (Error err = checkPrivateDirectory(directory_)) {
    return Fail(err);
  }
  lockPath_ = directory_ + "/" + id_ + ".lock";
  socketPath_ = directory_ + "/" + id_ + ".sock";
  // O_NOFOLLOW makes the open fail if the last path component is a link, so the file created or
  // opened lies in the checked directory itself.
  int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap(Sprintf("open instance lock %s", lockPath_), Error::FromErrno(errno)));
  UniqueFd file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat instance lock"));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(Errorf("instance lock %s is not a file of this user", lockPath_));
  }
  // LOCK_NB turns "someone else holds it" into EWOULDBLOCK at once instead of waiting for the
  // holder to exit; other errors say nothing about a holder and are reported as failures.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    return Fail(Error::Wrap("lock instance file", Error::FromErrno(errno)));
  }
  // The lock lasts as long as this open file does, so the descriptor moves into the object; on the
  // earlier returns it stays local to this call.
  lock_ = std::move(file);
  return true;
}

Error ShellInstanceLock::handOver(const Json& message, int patienceMs) {
  if (socketPath_.empty()) return Error::New("instance lock not examined");
  auto addr = socketAddress(socketPath_);
  if (!addr) return addr.error();
  // Arguments and paths may hold bytes that are not UTF-8; the replace handler substitutes them
  // where dump() would otherwise throw.
  std::string payload = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The same limit as in serveOne(), checked here so that an oversized message gets a clear error
  // before anything is sent.
  if (payload.size() > kMaxHandOverBytes) return Error::New("instance hand-over message too long");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  Error last;
  for (;;) {
    // A new socket for each attempt, because the state of a socket after a failed connect is not
    // something to build on.
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return Error::FromErrno(errno, "socket");
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      size_t off = 0;
      while (off < payload.size()) {
        // send() may take just part of the payload, hence the offset. MSG_NOSIGNAL turns a holder
        // that hangs up into an EPIPE error instead of a SIGPIPE that ends the process.
        ssize_t n = ::send(sock.get(), payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Error::Wrap("send to running instance", Error::FromErrno(errno));
        }
        off += static_cast<size_t>(n);
      }
      ::shutdown(sock.get(), SHUT_WR);
      // The holder answers once it has taken the message.
      char ack[8];
      // The answer gets two seconds beyond the connection deadline: with the default 3000 ms, the
      // wait ends 5 s after the start at the latest, however late the connection came about.
      if (!pollUntil(sock.get(), POLLIN, deadline + std::chrono::seconds(2))) {
        return Error::New("running instance did not answer");
      }
      ssize_t n = ::recv(sock.get(), ack, sizeof(ack), 0);
      // Zero bytes mean that the holder closed the connection without answering, as serveOne()
      // does on each of its early returns.
      if (n <= 0) return Error::New("running instance refused the hand-over");
      return {};
    }
    last = Error::Wrap("connect to running instance", Error::FromErrno(errno));
    // Tested after an attempt, so even a patience of 0 tries once. With 3000 ms and pauses of 50
    // ms there are about sixty attempts at most.
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Error ShellInstanceLock::listen(std::function<void(Json)> onMessage) {
  // Without the lock, the unlink below could remove the socket of a live holder.
  if (!lock_) return Error::New("instance lock not held");
  auto addr = socketAddress(socketPath_);
  if (!addr) return addr.error();
  // Whatever sits at the socket path belongs to no live holder: the lock is ours.
  ::unlink(socketPath_.c_str());
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Error::FromErrno(errno, "socket");
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Error::Wrap(Sprintf("bind %s", socketPath_), Error::FromErrno(errno));
  }
  ::chmod(socketPath_.c_str(), 0600);
  // Connections are refused until this call, so nobody gets in before the mode is set; a
  // handOver() that comes too early simply retries.
  if (::listen(sock.get(), 8) != 0) return Error::FromErrno(errno, "listen");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error::FromErrno(errno, "eventfd");
  listener_ = std::move(sock);
  wake_ = std::move(wake);
  onMessage_ = std::move(onMessage);
  // Started last: serve() reads the descriptors and the callback without a mutex, so they must be
  // in place before the thread exists. That is also why the session user's listener has to be set
  // up earlier.
  thread_ = std::thread([this] { serve(); });
  return {};
}

Error ShellInstanceLock::listenForSessionUser(const std::string& runtimeDirectory) {
  if (!lock_) return Error::New("instance lock not held");
  // The directory is the user's: it is opened once, without following a
  // link, and everything below goes through that descriptor, so nothing
  // the user swaps in meanwhile moves where this process binds or unlinks.
  UniqueFd dir(::open(runtimeDirectory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Error::Wrap(Sprintf("open %s", runtimeDirectory), Error::FromErrno(errno));
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return Error::FromErrno(errno, "stat " + runtimeDirectory);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return Errorf("%s is not a private runtime directory", runtimeDirectory);
  }
  // The owner is this very user, whom the ordinary socket already admits, so no second one is
  // made.
  if (st.st_uid == ::geteuid()) return {};
  const std::string name = id_ + ".sock";
  // Going through /proc/self/fd binds inside the opened directory and keeps the address short:
  // descriptor 12 and id "app" give "/proc/self/fd/12/app.sock", 25 characters however long the
  // real path is.
  auto addr = socketAddress("/proc/self/fd/" + std::to_string(dir.get()) + "/" + name);
  if (!addr) return addr.error();
  (void)::unlinkat(dir.get(), name.c_str(), 0);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Error::FromErrno(errno, "socket");
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Error::Wrap(Sprintf("bind %s/%s", runtimeDirectory, name), Error::FromErrno(errno));
  }
  // The user may connect to it; what they may ask is only to show the window.
  if (::fchownat(dir.get(), name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    Error err = Error::FromErrno(errno, "chown " + name);
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    return err;
  }
  if (::listen(sock.get(), 8) != 0) {
    Error err = Error::FromErrno(errno, "listen");
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    return err;
  }
  userDirectory_ = std::move(dir);
  userListener_ = std::move(sock);
  sessionUser_ = st.st_uid;
  return {};
}

void ShellInstanceLock::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    // Waits for a message being served to finish, its callback included, so stop() must not be
    // called from that callback.
    thread_.join();
  }
  // The sockets go while the lock is still held. Once it is free, a new holder may bind at the
  // same path, and an unlink from here would then remove its socket.
  if (listener_) {
    listener_.reset();
    ::unlink(socketPath_.c_str());
  }
  if (userListener_) {
    userListener_.reset();
    (void)::unlinkat(userDirectory_.get(), (id_ + ".sock").c_str(), 0);
  }
  // Closed only now because the unlinkat above resolves the name through this descriptor.
  userDirectory_.reset();
  wake_.reset();
  // The lock file stays: removing it while another start has it open would
  // let two processes lock two different files.
  lock_.reset();
}

void ShellInstanceLock::serve() {
  for (;;) {
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {userListener_.get(), POLLIN, 0}};
    const nfds_t count = userListener_ ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listeners, so a stop request wins over connections that are already
    // waiting.
    if (fds[0].revents) return;
    for (nfds_t i = 1; i < count; ++i) {
      if (!fds[i].revents) continue;
      // The listeners do not block: if the peer has gone between poll and accept, the call fails
      // and the loop goes on instead of hanging where stop() could not wake it.
      UniqueFd conn(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn) serveOne(conn.get(), i == 1 ? ::geteuid() : sessionUser_);
    }
  }
}

// Takes one message and answers "ok". Returning early sends nothing, which the sender sees as a
// refusal.
void ShellInstanceLock::serveOne(int fd, uid_t allowed) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  // For a root window serving uid 1000, the user's socket admits 1000 and 0, while root's own
  // socket admits 0 alone.
  if (cred.uid != allowed && cred.uid != ::geteuid()) return;
  std::string data;
  // One deadline for the whole message, so a peer that trickles bytes cannot hold up this single
  // thread, and with it the other launches, for longer than two seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[4096];
  for (;;) {
    if (!pollUntil(fd, POLLIN, deadline)) return;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // End of input marks the end of the message; it comes from the sender's shutdown(SHUT_WR).
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxHandOverBytes) return;
  }
  auto message = parseJson(data, JsonLimits{kMaxHandOverBytes, 8});
  if (!message) return;
  (void)!::send(fd, "ok", 2, MSG_NOSIGNAL);
  // Called after the answer has gone out, so the sending process does not wait for the callback.
  if (onMessage_) onMessage_(std::move(*message));
}

}  // namespace tessaro
