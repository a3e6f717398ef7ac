// HTTPS client of the platform's network-exit identity API: sign-in, device
// registration and device-configuration refresh. Every failure is one of the
// exit codes with no further text, so no token, password or server text ever
// reaches a log. Every connection is made through the engine's network path.
#pragma once

#include <optional>
#include <string>

#include "netexit/exit_sdk.h"
#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/json.h"

namespace tessaro {

namespace exitsdk {
// The physical path the exit traffic takes; the identity API's connections
// are made through it too.
class NetworkPath {
 public:
  virtual ~NetworkPath() = default;
  // A socket for one outgoing connection, or -1 (errno set). This is how the
  // identity API client dials through the path.
  virtual int openSocket(int family, int socktype, int protocol) = 0;
  // Called once when the operation that acquired the path ends; the host
  // ignores the result.
  virtual Error Close() { return {}; }
  // Not called by this program; part of what an engine's path offers.
  virtual Error Validate(const ContextPtr&) { return {}; }
};
}  // namespace exitsdk

struct NetworkExitLoginRequest {
  std::string APIBase, Account, Password, DeviceName;
  std::string toString() const { return "[network exit login]"; }
  static Result<NetworkExitLoginRequest> fromJson(const Json& value);
};
inline std::ostream& operator<<(std::ostream& os, const NetworkExitLoginRequest& r) {
  return os << r.toString();
}

struct exitLogin {
  std::string uid, token;
  std::string toString() const { return "[network exit login grant]"; }
};
inline std::ostream& operator<<(std::ostream& os, const exitLogin& r) { return os << r.toString(); }

struct exitDeviceConfig {
  std::string device_id, sstp_middle_host;
  int64_t sstp_middle_port = 0;
  bool sstp_middle_tls = false;
  std::string sstp_device_token, tunnel_token;
  WallTime expires_at{};
  std::string toString() const { return "[network exit device config]"; }
  // The relay origin; checks every field first. `now` decides expiry.
  Result<std::string> controlURL(WallTime now) const;
  Result<std::string> controlURL() const;
};
inline std::ostream& operator<<(std::ostream& os, const exitDeviceConfig& r) {
  return os << r.toString();
}

// The program version sent in the device fingerprint.
inline constexpr std::string_view kExitProgramVersion = "1.2.27";
// The relay identifier sent at registration; a deployment value.
inline constexpr std::string_view kExitRelayID = "harborline-default";

struct networkExitAPI {
  std::string base;
  // PEM text of the roots that verify the server; empty means the system roots.
  std::string roots;
  // Where a request made without the engine's network path leaves: where
  // this host routes the server.
  HostPtr host = processHost();

  // `out` receives the envelope's "data" (absent: the answer is not kept).
  Error request(const ContextPtr& ctx, exitsdk::NetworkPath* path, std::string_view method,
                std::string_view route, std::string_view token, std::string_view source,
                const std::optional<Json>& body, Json* out) const;
  Result<exitLogin> login(const ContextPtr& ctx, exitsdk::NetworkPath* path,
                          const NetworkExitLoginRequest& req) const;
  // The configuration comes back also when its relay origin is refused.
  Error registerDevice(const ContextPtr& ctx, exitsdk::NetworkPath* path, const exitLogin& grant,
                       std::string_view name, std::string_view hardware,
                       exitDeviceConfig& out) const;
  Error refresh(const ContextPtr& ctx, exitsdk::NetworkPath* path, std::string_view device,
                std::string_view token, exitDeviceConfig& out) const;
};

}  // namespace tessaro
