// While a full tunnel is up, watches the host's routing at a fixed period:
// a changed physical gateway asks the session to reconnect; a default route
// that no longer points into the tunnel is rebuilt locally, with a cooldown
// after a successful repair and a limit of failed repairs that ends in a
// reconnect.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/i18n.h"
#include "base/log.h"
#include "hostnet/network.h"
#include "runtime/time.h"

namespace tessaro {

// What the monitor uses of the session (which implements it).
class RouteMonitorClient {
 public:
  virtual ~RouteMonitorClient() = default;
  virtual bool IsConnected() = 0;
  // Asynchronous; the session reconnects in a task of its own.
  virtual void requestReconnect(const std::string& reason) = 0;
  virtual Error sendSstpEchoRequest() = 0;
};

// Fired once when a run's loop has ended.
class RouteMonitorDone {
 public:
  void fire();
  void wait();
  bool fired() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};
using RouteMonitorDonePtr = std::shared_ptr<RouteMonitorDone>;

class RouteMonitor {
 public:
  // Interval, cooldown and failure limit from the configuration
  // ("route_monitor_interval" s or 15 s, "route_recovery_cooldown" s or
  // 5 s, "max_route_recovery_fail" or 3, where a value is 0 or less).
  // The monitor probes and repairs through `networkManager` (its host's
  // tools and its managed routes) and asks `client` to reconnect; both are
  // borrowed and must outlive it. A null clock is the system clock.
  RouteMonitor(Config* config, NetworkManager* networkManager, RouteMonitorClient* client, LoggerPtr logger,
               const Translator* translator, std::shared_ptr<Clock> clock = nullptr);
  ~RouteMonitor();
  RouteMonitor(const RouteMonitor&) = delete;
  RouteMonitor& operator=(const RouteMonitor&) = delete;

  void Start();
  // signalStop, then waits for the loop to end.
  void Stop();
  // Ends the run without waiting; the done signal of the run (null before
  // the first Start).
  RouteMonitorDonePtr signalStop();
  bool IsRunning() const;
  void UpdateSavedGateway(const std::string& gateway, const std::string& iface);
  std::pair<std::string, std::string> GetSavedGateway() const;

  struct GatewayChange {
    bool changed = false;
    std::string gateway;
    std::string iface;
    // The interface's address and the device that stands for it now
    // (empty when unknown).
    std::string address;
    std::string device;
  };

  // ---- one pass and its steps
  void checkAndRecoverRoutes();
  bool isVPNRouteActive();
  struct PhysicalGateway {
    std::string gateway;
    std::string iface;
  };
  Result<PhysicalGateway> getCurrentPhysicalGateway();
  Result<PhysicalGateway> getGatewayFallback();
  // Changed: another gateway, another interface, or the same interface
  // with another address or standing for another device (Ethernet
  // unplugged and Wi-Fi on the same LAN, behind the same router): the
  // connection's source address is gone in each case.
  GatewayChange hasGatewayChanged();
  void verifyVPNConnectivity();

  const Duration checkInterval;
  const Duration cooldownDuration;
  const int maxRecoveryFail;

 private:
  template <typename... A>
  std::string translate(std::string_view key, const A&... args) const {
    if (translator_) return translator_->Translate(key, args...);
    if constexpr (sizeof...(A) == 0) return std::string(key);
    else return Sprintf(key, args...);
  }
  template <typename... A>
  void log(int level, std::string_view key, const A&... args) const {
    if (!logger_ || !logger_->shouldLog(level)) return;
    const BilingualText texts = translator_ && logger_->hasSink() ? bilingualText(key, args...) : BilingualText{};
    logger_->logBilingual(level, "NET", translate(key, args...), texts);
  }
  CommandResult runTool(const std::string& program, std::vector<std::string> args);
  // The address of `iface` and the device standing for it, as the host
  // shows them now; empty texts for what it cannot tell.
  std::pair<std::string, std::string> attachmentOf(const std::string& iface);
  void saveAttachment(const std::string& address, const std::string& device);
  void monitorLoop(std::shared_ptr<Interrupt> stop, RouteMonitorDonePtr done);
  void requestReconnect(const std::string& reason);
  // The local repair: the host network manager's rebuild of its managed routes.
  Error simpleRecovery();
  // The connectivity check after a repair, on a thread of its own; at most
  // one runs at a time, and the previous one is joined before the next.
  void startConnectivityCheck();
  // Joins loops handed over by a Start from inside their own pass.
  void reapFinishedLoops();

  Config* config_;
  NetworkManager* networkManager_;
  RouteMonitorClient* client_;
  LoggerPtr logger_;
  const Translator* translator_;
  std::shared_ptr<Clock> clock_;

  mutable std::shared_mutex mutex_;
  std::string savedGateway_;
  std::string savedGatewayIface_;
  std::string savedAddress_;  // of savedGatewayIface_, when known
  std::string savedDevice_;   // standing for savedGatewayIface_, when known
  MonoTime lastRecovery_{};
  bool hasRecovered_ = false;
  int consecutiveFail_ = 0;
  bool isRunning_ = false;
  std::shared_ptr<Interrupt> stopChan_;
  RouteMonitorDonePtr doneChan_;

  std::mutex loopMu_;  // guards loop_; never held by the loop thread itself
  std::thread loop_;
  std::mutex backgroundMu_;
  std::vector<std::thread> background_;  // handed-over loops (at most one pending)
  std::thread verifyThread_;
  bool verifyRunning_ = false;
};

}  // namespace tessaro
