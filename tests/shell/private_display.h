// A private X display and D-Bus session for the programs a test starts, when
// the run has none: Xvfb picks a free display number itself (-displayfd), so
// parallel runs never collide. start() sets DISPLAY and
// DBUS_SESSION_BUS_ADDRESS for this process and its children; stop() (and
// the destructor) ends both.
#pragma once

#include <sys/types.h>

namespace tessaro::testing {

class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  ~PrivateDisplay() { stop(); }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Does nothing when DISPLAY is already set.
  void start();
  void stop();

 private:
  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
};

}  // namespace tessaro::testing
