// What leaves and arrives on one device, seen from a packet socket made in
// the calling thread's namespace: the test's view of the wire, so that it
// can tell which device a socket of the program actually left on.
#pragma once

#include <atomic>
#include <chrono>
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
  // IPv4 packets seen so far from or to `address`, but for ICMP error
  // messages: this machine's kernel makes those itself (a port unreachable
  // for a name server's late answer to a socket already closed) and routes
  // them by its own table, not the Mac's, so they show no socket of the
  // program.
  int involving(const std::string& address) const;
  // DNS questions over UDP (to port 53) for `name` seen so far, whatever
  // their type and server.
  int questionsFor(const std::string& name) const;
  // One line per packet from or to `address`, ICMP errors included: when
  // it was seen (the wall clock's time of day), protocol, ends, length and
  // DNS question; for a failure's message.
  std::string describeInvolving(const std::string& address) const;

 private:
  void run();
  struct Packet {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint8_t protocol = 0;
    uint16_t length = 0;  // the IP packet's, header included
    uint16_t sourcePort = 0;  // UDP and TCP
    uint16_t destinationPort = 0;
    uint8_t icmpType = 0;  // ICMP
    uint8_t icmpCode = 0;
    std::chrono::system_clock::time_point at;
    std::string question;  // a DNS question's name, lower case; empty: none
  };
  UniqueFd fd_;
  mutable std::mutex mu_;
  std::vector<Packet> packets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessaro::e2e
