// How the controller drives one VPN lifecycle: the session interface with
// its optional capabilities, the production adapter over the tunnel session
// (`Harborline`), the configuration built from a profile, and the window's
// network repair action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "app/gui_profile.h"
#include "app/gui_records.h"
#include "base/config.h"
#include "platform/command_runner.h"
#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "tunnel/client.h"
#include "tunnel/core_events.h"

namespace tessaro {

// One VPN lifecycle.
class GUISession {
 public:
  virtual ~GUISession() = default;
  // Opens the tunnel and finishes the network set-up.
  virtual Error Connect() = 0;
  // Tears down and restores the host network; `abnormal` when the lifecycle
  // ended by failure. A failed call may be repeated.
  virtual Error Disconnect(bool abnormal) = 0;
  // Runs until the session ends.
  virtual Error Run() = 0;
};
using GUISessionPtr = std::shared_ptr<GUISession>;

// Optional capabilities, tested for where they are used.
class GUIConnectCanceler {
 public:
  virtual ~GUIConnectCanceler() = default;
  virtual void CancelConnect() = 0;
};
class GUIStartupPreparer {
 public:
  virtual ~GUIStartupPreparer() = default;
  virtual Error PrepareGUIStartup() = 0;
};
// What the start-up preparation could not give back of an earlier run's
// leftovers because their record was unreadable ("routes", "dns", "ipv6").
class GUIStartupReport {
 public:
  virtual ~GUIStartupReport() = default;
  virtual std::vector<std::string> GUIStartupUnrestored() = 0;
};
struct GUIMetricsValue {
  std::string assignedIP;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};
class GUISessionMetrics {
 public:
  virtual ~GUISessionMetrics() = default;
  virtual GUIMetricsValue GUIMetrics() = 0;
};
class GUILocalLANGatewayStopper {
 public:
  virtual ~GUILocalLANGatewayStopper() = default;
  virtual Error StopLocalLANGateway() = 0;
};
class GUICoreSnapshotSource {
 public:
  virtual ~GUICoreSnapshotSource() = default;
  virtual CoreSnapshot GUICoreSnapshot() = 0;
};
class GUIEventSinkTarget {
 public:
  virtual ~GUIEventSinkTarget() = default;
  virtual void SetGUIEventSink(CoreEventSink sink) = 0;
};
class GUIResumeVerifier {
 public:
  virtual ~GUIResumeVerifier() = default;
  virtual Error VerifyResumeNetwork(const ContextPtr& ctx) = 0;
};
class GUIResumeLinkWaiter {
 public:
  virtual ~GUIResumeLinkWaiter() = default;
  virtual Error WaitForResumePhysicalLink(const ContextPtr& ctx) = 0;
};

using GUISessionFactory = std::function<Result<GUISessionPtr>(const Config& config)>;
using GUIRepairFunc = std::function<Result<GUIRepairResult>(bool dryRun)>;

// The session configuration of a profile and a password, range-checked and
// validated.
Result<Config> configFromGUIProfile(const GUIProfile& profile, const std::string& password);
// "zh" for zh, zh-cn and zh-hans (any case, blanks around), else "en".
std::string guiLanguageToCore(const std::string& language);
// "<trimmed server>:<port>".
std::string formatGUIEndpoint(const std::string& server, int64_t port);
GUIMetricsValue sessionMetrics(const GUISessionPtr& session);

// The production adapter over the tunnel session. It owns the configuration
// the tunnel session borrows.
class sstpGUISession : public GUISession,
                       public GUIConnectCanceler,
                       public GUIStartupPreparer,
                       public GUIStartupReport,
                       public GUISessionMetrics,
                       public GUILocalLANGatewayStopper,
                       public GUICoreSnapshotSource,
                       public GUIEventSinkTarget,
                       public GUIResumeVerifier,
                       public GUIResumeLinkWaiter {
 public:
  // The tunnel session of `config`, built with `deps` (see SessionDeps;
  // the program leaves all but the host empty).
  explicit sstpGUISession(const Config& config, SessionDeps deps = {});
  ~sstpGUISession() override;

  Error PrepareGUIStartup() override;
  std::vector<std::string> GUIStartupUnrestored() override;
  Error Connect() override;
  void CancelConnect() override;
  Error Run() override;
  Error Disconnect(bool abnormal) override;
  void SetGUIEventSink(CoreEventSink sink) override;
  CoreSnapshot GUICoreSnapshot() override;
  GUIMetricsValue GUIMetrics() override;
  Error StopLocalLANGateway() override;
  // After a wake: the physical link wait, and the wake check with its log line.
  Error WaitForResumePhysicalLink(const ContextPtr& ctx) override;
  Error VerifyResumeNetwork(const ContextPtr& ctx) override;

  // The tunnel session.
  Harborline& client() { return *client_; }
  const Config& config() const { return *config_; }

 private:
  std::unique_ptr<Config> config_;
  std::shared_ptr<Harborline> client_;
  mutable std::mutex mu_;
  std::string assignedIP_;
  bool autoReconnect_ = false;
  ContextPtr connectContext_;
  CancelFunc cancelConnect_;
};

// The production session factory: the tunnel session of `config` built with
// `deps` (the program gives only its host).
Result<GUISessionPtr> newSstpGUISession(const Config& config, SessionDeps deps = {});
// The production repair action on `host` (the process's when null): a
// preview, or the residual repair of an earlier run's routes and DNS under
// the start-up recovery marker.
Result<GUIRepairResult> defaultGUIRepairNetwork(const HostPtr& host, bool dryRun);

}  // namespace tessaro
