// Records, string codes and validation rules shared with the network-exit
// engine. The engine itself lies outside this program; these are the shapes
// both sides agree on. Everything that can carry a secret prints only a fixed
// placeholder, so that no log line or error ever shows a token or password.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/json.h"
#include "runtime/time.h"

namespace tessaro::exitsdk {

using State = std::string;
using Code = std::string;
using SharingScope = std::string;
using RunID = std::string;
using EnvironmentChange = std::string;
using StopReason = std::string;
using SessionStage = std::string;

inline constexpr std::string_view kSDKVersion = "0.1.0-p4.1";
inline constexpr std::string_view kRequiredCapability = "runtime_fencing_v1";
inline constexpr std::string_view kScopePlatformPool = "platform_pool";

// Codes as error values: the error's text is the code itself and is never
// wrapped, so the page receives exactly these words. Each code is one
// sentinel, so callers compare with errorIs and read it back with codeOf.
namespace codes {
inline const Error UnsupportedPlatform = Error::Sentinel("unsupported_platform");
inline const Error Closed = Error::Sentinel("closed");
inline const Error InvalidOptions = Error::Sentinel("invalid_options");
inline const Error AlreadyRunning = Error::Sentinel("already_running");
inline const Error IdentityRequired = Error::Sentinel("identity_required");
inline const Error IdentityConflict = Error::Sentinel("identity_conflict");
inline const Error IdentityExpired = Error::Sentinel("identity_expired");
inline const Error PhysicalNetworkUnavailable = Error::Sentinel("physical_network_unavailable");
inline const Error CredentialUnavailable = Error::Sentinel("credential_unavailable");
inline const Error ProtocolUnavailable = Error::Sentinel("protocol_unavailable");
inline const Error ProtocolRejected = Error::Sentinel("protocol_rejected");
inline const Error BackendUnavailable = Error::Sentinel("backend_unavailable");
inline const Error AuthorizationRevoked = Error::Sentinel("authorization_revoked");
inline const Error InternalFailure = Error::Sentinel("internal_failure");
}  // namespace codes

// The code an error carries: its own text when it is one of the sentinels
// above; "internal_failure" for anything else that is not empty.
Code codeOf(const Error& err);

// A code with the reason behind it, for whoever reads the error: the text
// "<code>: <reason>", still the code for errorIs and codeOf. The page,
// which knows a code only by its exact text, is given windowCode of it.
Error codeWithReason(const Error& code, const Error& reason);
// The code sentinel `err` carries, whose text is the code alone; `err`
// unchanged when it carries none.
Error windowCode(const Error& err);

// Codes the engine may leave in a snapshot that end a run for good.
bool isTerminalCode(std::string_view code);

struct Snapshot {
  int64_t SchemaVersion = 0;
  std::string SDKVersion;
  std::string RunID;
  uint64_t Sequence = 0;
  std::string State;
  std::string Code;
  std::string Scope;
  int64_t Sessions = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;

  Json toJson() const;
  static Result<Snapshot> fromJson(const Json& value);
  bool operator==(const Snapshot&) const = default;
};

struct StartOptions {
  std::string IdentityKey;
  SharingScope Scope;
  Json toJson() const;
};

struct Event {
  exitsdk::Snapshot Snapshot;
};

struct DeviceIdentity {
  std::string Key;
  std::string OwnerID;
  std::string DeviceID;
  std::string ControlURL;
  std::string TokenReference;
  WallTime ExpiresAt{};
  std::string toString() const { return "[exit identity]"; }
};

struct DeviceGrant {
  DeviceIdentity Identity;
  std::string Token;
  std::string toString() const { return "[exit device grant]"; }
};

struct SessionProgress {
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
};

namespace control {

inline const Error ErrProtocol = Error::Sentinel("control_protocol_invalid");
inline const Error ErrCapability = Error::Sentinel("backend_capability_required");

// 1 to 128 bytes of ASCII letters, digits and "_:-.".
bool ValidID(std::string_view text);

struct Account {
  std::string LeaseID, AccountID, Username, Verifier, AuthProtocol, AssignedIP, ServerIP;
  std::vector<std::string> DNSServers;
  int64_t MaxSessions = 0;
  WallTime ExpiresAt{};
  int64_t ConfigVersion = 0;
  std::string toString() const { return "[exit account]"; }
};

struct Registration {
  std::string GatewayID, DeviceID;
  bool Enabled = false, DeviceAuthenticated = false, DataTLS = false;
  std::string RuntimeID;
  int64_t RuntimeProtocol = 0;
  std::vector<std::string> Capabilities;
  Error Validate(std::string_view expectedDeviceID) const;
};

struct Command {
  std::string Command, SessionID, LeaseID, AccountID, GatewayID, DeviceID, AssignedIP,
      Username, DataHost;
  int64_t DataPort = 0;
  std::string OneTimeToken;
  int64_t ExpiresInMS = 0;
  std::string StreamType, PublicCertificateSHA256;
  Error Validate(const Account& account, const Registration& registration, WallTime now) const;
  std::string toString() const { return "[exit command]"; }
};

}  // namespace control

// The engine's view of the physical network path (defined fully with the
// engine interface); the identity client dials through it.
class NetworkPath;

struct SessionRequest {
  std::function<void(SessionProgress)> Progress;
  control::Account Account;
  control::Command Command;
  std::shared_ptr<NetworkPath> Network;
  WallTime Deadline{};
  std::string toString() const { return "[exit session request]"; }
};

struct SessionResult {
  SessionStage Stage;
  bool Authenticated = false;
  int64_t BytesIn = 0, BytesOut = 0, PacketsIn = 0, PacketsOut = 0;
  std::string Code;
  Json Data;
};

// Every printing of a secret-bearing record goes through its text form.
inline std::ostream& operator<<(std::ostream& os, const DeviceIdentity& v) { return os << v.toString(); }
inline std::ostream& operator<<(std::ostream& os, const DeviceGrant& v) { return os << v.toString(); }
inline std::ostream& operator<<(std::ostream& os, const SessionRequest& v) { return os << v.toString(); }
inline std::ostream& operator<<(std::ostream& os, const control::Account& v) { return os << v.toString(); }
inline std::ostream& operator<<(std::ostream& os, const control::Command& v) { return os << v.toString(); }

namespace packetgateway {
// Special-purpose IPv4 ranges the packet path refuses as destinations.
const std::vector<IPv4Prefix>& deniedPrefixes();
}  // namespace packetgateway

}  // namespace tessaro::exitsdk
