// `DataRelay`: carries the host's outgoing IPv4 traffic into the tunnel. One
// thread reads packets from the tun device, puts the PPP protocol number of
// IPv4 in front and sends each as an SSTP data packet: one read, one frame,
// one send. The frame is built where the packet was read (the buffer keeps
// room for the SSTP header, and the PPP prefix takes the place of utun's
// header), so no byte of a packet is copied before TLS encrypts it. The
// other direction goes through the PPP frame dispatch, which writes to the
// device itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "runtime/error.h"
#include "tunnel/session_engine.h"

namespace tessaro {

class Harborline;
class TunInterface;

// Reusable frame buffers, safe for concurrent use. A new buffer is empty
// with room for 1520 bytes. With zero copy on, the relay thread takes its
// one frame buffer from here for as long as it runs.
class RelayBufferPool {
 public:
  static constexpr size_t kNewCapacity = 1520;
  std::vector<uint8_t> get();
  void put(std::vector<uint8_t> buffer);
  size_t pooled() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

// One read of the relay: utun's 4-byte header and the packet, so a packet
// is at most kRelayMaxPacket bytes (the device's MTU is never set above it).
inline constexpr size_t kRelayReadBuffer = 1520;
inline constexpr size_t kRelayMaxPacket = kRelayReadBuffer - 4;

// What goes in front of every relayed packet: the PPP address and control
// fields and the protocol number of IPv4. The address and control fields are
// sent because the link never negotiates their compression (servers that
// follow RFC 1661 drop frames without them); a 1516-byte packet still fits a
// new pool buffer.
inline constexpr std::array<uint8_t, 4> kRelayFramePrefix = {0xFF, 0x03, 0x00, 0x21};

class DataRelay {
 public:
  using LogFunc = std::function<void(const std::string& line)>;

  // Joins the thread; closes the device first when the thread still waits
  // on it (the teardown normally closed it already).
  ~DataRelay();
  DataRelay(const DataRelay&) = delete;
  DataRelay& operator=(const DataRelay&) = delete;

  Error Start();
  // Clears `running`; the thread ends after its current read returns, which
  // closing the tun device brings about.
  void Stop();
  // Waits for the relay thread to end (after Stop and the device's Close).
  void join();
  bool isRunning() const { return running.load(); }
  RelayBufferPool& pool() { return bufferPool; }

 private:
  friend std::shared_ptr<DataRelay> NewDataRelay(std::shared_ptr<TunInterface> tun, Harborline& session,
                                                 bool verbose, LogFunc logFunc);
  DataRelay(std::shared_ptr<TunInterface> tun, Harborline& session, bool verbose, LogFunc logFunc);
  void tunToSstp();

  std::shared_ptr<TunInterface> tunInterface;
  Harborline& harborline;
  std::atomic<bool> running{false};
  bool verbose;
  LogFunc logFunc;
  Config defaultConfig;
  const Config* config = nullptr;
  RelayBufferPool bufferPool;
  sstpConnSession session;  // bound generation in the gateway's service modes
  std::shared_ptr<SessionGateway> gateway;
  std::mutex threadMu_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

std::shared_ptr<DataRelay> NewDataRelay(std::shared_ptr<TunInterface> tun, Harborline& session, bool verbose,
                                        DataRelay::LogFunc logFunc);

}  // namespace tessaro
