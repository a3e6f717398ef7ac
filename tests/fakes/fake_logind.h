// A private D-Bus daemon with a stand-in systemd-logind on it: the Manager
// object at /org/freedesktop/login1 under the name org.freedesktop.login1,
// answering Inhibit with one end of a pipe (the inhibitor is held while the
// caller keeps that end open) and sending PrepareForSleep on request. The
// daemon is started and stopped with the fixture; point the program at it
// with DBUS_SYSTEM_BUS_ADDRESS=address().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace tessaro::fakes {

class FakeLogind {
 public:
  // `withLogind` false: the bare bus, with nobody owning logind's name.
  explicit FakeLogind(bool withLogind = true);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Empty when the daemon or the stand-in could not start (with why()).
  const std::string& address() const { return address_; }
  const std::string& why() const { return why_; }

  // Sends PrepareForSleep(sleeping).
  void prepareForSleep(bool sleeping);
  // Inhibit calls answered so far, and how many of their inhibitors the
  // callers still hold.
  int inhibitCalls();
  int inhibitorsHeld();
  // Which Inhibit calls (1 for the first answered) gave the inhibitors
  // still held, oldest first.
  std::vector<int> heldInhibitCalls();
  // How many connections other than this stand-in's are on the bus (-1
  // when the bus does not answer); none means nobody can hear a signal.
  int otherConnections();
  // Waits (bounded) for the counts.
  bool waitInhibitCalls(int atLeast, std::chrono::milliseconds limit);
  bool waitInhibitorsHeld(int count, std::chrono::milliseconds limit);
  bool waitOtherConnections(int count, std::chrono::milliseconds limit);

  // Called on the stand-in's thread.
  void answerInhibit(void* invocation);

 private:
  pid_t daemon_ = -1;
  std::string address_;
  std::string why_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int calls_ = 0;
  std::vector<std::pair<int, int>> readEnds_;  // (Inhibit call, read end)
};

}  // namespace tessaro::fakes
