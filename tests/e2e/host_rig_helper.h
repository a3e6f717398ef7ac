// The simulated Mac and the state directory of an e2e test, as the session
// built with its production defaults finds them (the process's private
// state file and directory), with what the host tests compare and count.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/credential_store.h"
#include "app/gui_app.h"
#include "base/config.h"
#include "e2e/sstp_peer_helper.h"
#include "platform/mac_host_state.h"
#include "runtime/json.h"

namespace tessaro::e2e {

struct HostRig {
  HostRig();

  // Puts the seeded scenario into the state file and removes every file
  // of the state directory but the lock.
  void reset(const std::string& scenario = "wifi-dhcp");
  // The Mac as a process of the program opening it now sees it.
  machost::State state() const;
  // The state as compared with the baseline: counters and the call
  // record left out.
  Json comparable() const;
  // "destination gateway interface" per route added on top of the base
  // table, sorted.
  std::vector<std::string> addedRoutes() const;
  std::vector<std::string> serviceDNS(const std::string& service) const;
  // Files in the state directory (journals, snapshot, marker), lock files aside.
  std::vector<std::string> stateFiles() const;

  std::string statePath;
  std::string stateDir;
};

// A configuration for the peer through ServerFront. The certificate names
// 127.0.0.1, not the front's address, so only the identity header vouches
// for the server here (TLS verification is covered by the SSTP tests).
Config hostConfig(const SstpPeerSettings& peer);

// One A question to 127.0.0.1:port; the first answer's address, or "" when
// none came within 5 s.
std::string askA(uint16_t port, const std::string& name);

// Whether `pred` held within `limit`, asked every 20 ms: the bounded wait
// for a state another thread or process brings about.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// The program's own controller (its sessions, host and repair) with its
// profiles under `dir`/data and the given credentials.
GUIAppPtr programGUIApp(const std::string& dir, CredentialStorePtr credentials);
// Prints the core log of the data directory under `dir`, for a failed test.
void printCoreLog(const std::string& dir);

// Counts in this process and its namespace, for the leak checks.
int threadCount();
int openDescriptorCount();
std::vector<std::string> tunDevices();
// Each thread (id and name) and descriptor (what it refers to), a line
// each, for telling which one a failed leak check found.
std::string describeThreadsAndDescriptors();

}  // namespace tessaro::e2e

namespace tessaro::e2e {

// The server as a client on a Mac meets it: at an address that is not the
// host's own loopback (a route to 127.0.0.1 would conflict with lo0 on the
// simulated Mac). The address is put on this namespace's loopback device
// and a relay forwards each connection to the peer's front on 127.0.0.1.
class ServerFront {
 public:
  static constexpr const char* kAddress = "10.77.0.1";
  explicit ServerFront(uint16_t port);
  ~ServerFront();
  // The server goes away: the listener closes and every relayed
  // connection is cut. start() brings it back.
  void stop();
  bool start();
  ServerFront(const ServerFront&) = delete;
  ServerFront& operator=(const ServerFront&) = delete;
  bool ok() const { return listenFd_ >= 0; }
  // Connections accepted so far: what reached the server.
  int accepted() const { return accepted_.load(); }
  // Waits (bounded) until every relayed connection is closed at both ends:
  // the server closes its end a moment after the client, and until then
  // the relay's thread and sockets count as this process's own.
  bool waitUntilIdle(std::chrono::milliseconds limit);

 private:
  void relay(int client);
  uint16_t port_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable idle_;
  int openRelays_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<std::thread> relays_;
};

}  // namespace tessaro::e2e
