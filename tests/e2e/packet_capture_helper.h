// What leaves and arrives on one device, seen from a packet socket made in
// the calling thread's namespace: the test's view of the wire, so that it
// can tell which device a socket of the program actually left on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace tessaro::e2e {

class PacketCapture {
 public:
  // Captures every IPv4 packet on `device`, both ways, from now on.
  explicit PacketCapture(const std::string& device);
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  bool ok() const { return fd_.valid(); }
  // IPv4 packets seen so far addressed to `address` (dotted quad).
  int sentTo(const std::string& address) const;
  // IPv4 packets seen so far from or to `address`.
  int involving(const std::string& address) const;
  // DNS questions over UDP (to port 53) for `name` seen so far, whatever
  // their type and server.
  int questionsFor(const std::string& name) const;

 private:
  void run();
  struct Packet {
    uint32_t source = 0;
    uint32_t destination = 0;
    std::string question;  // a DNS question's name, lower case; empty: none
  };
  UniqueFd fd_;
  mutable std::mutex mu_;
  std::vector<Packet> packets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessaro::e2e
