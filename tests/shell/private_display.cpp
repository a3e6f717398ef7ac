#include "shell/private_display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tessaro::testing {

namespace {

// Starts argv with its output on a pipe; returns the pid and the first line.
pid_t startReadingLine(std::vector<std::string> argv, int outFd, std::string& line) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (p[0] == outFd) {
      int moved = ::dup(p[0]);
      ::close(p[0]);
      p[0] = moved;
    }
    ::dup2(p[1], outFd);
    ::close(p[0]);
    if (p[1] != outFd) ::close(p[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(p[1]);
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(p[0]);
  return pid;
}

}  // namespace

void PrivateDisplay::start() {
  if (const char* d = std::getenv("DISPLAY"); d && *d) return;
  std::string number;
  xvfb_ = startReadingLine({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, 3, number);
  if (xvfb_ > 0 && !number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  std::string address;
  dbus_ = startReadingLine({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, 1, address);
  if (dbus_ > 0 && !address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // No screen reader listens on this display, so the accessibility bus is
  // one where nobody listens: without this, the window and its web process
  // start that bus and its registry through the private session bus, and
  // on a loaded machine the registry's start times out after two minutes
  // while the web process waits on it.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi-bus", 1);
}

void PrivateDisplay::stop() {
  for (pid_t* pid : {&dbus_, &xvfb_}) {
    if (*pid > 0) {
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
  }
}

}  // namespace tessaro::testing
