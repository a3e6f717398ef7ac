// `DataRelay`: carries the host's outgoing IPv4 traffic into the tunnel. One
// thread reads packets from the tun device, puts the PPP protocol number of
// IPv4 in front and sends each as an SSTP data packet. The other direction
// goes through the PPP frame dispatch, which writes to the device itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/error.h"

namespace tessaro {

class Harborline;
class TunInterface;

class DataRelay {
 public:
  using LogFunc = std::function<void(const std::string& line)>;

  ~DataRelay();  // joins the thread; the device must have been closed
  DataRelay(const DataRelay&) = delete;
  DataRelay& operator=(const DataRelay&) = delete;

  Error Start();
  // Clears `running`; the thread ends after its current read returns, which
  // closing the tun device brings about.
  void Stop();
  // Waits for the relay thread to end (after Stop and the device's Close).
  void join();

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
  std::thread thread_;
};

std::shared_ptr<DataRelay> NewDataRelay(std::shared_ptr<TunInterface> tun, Harborline& session, bool verbose,
                                        DataRelay::LogFunc logFunc);

}  // namespace tessaro
