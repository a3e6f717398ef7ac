/*
 * Holds rules shared with the engine: it maps errors to string codes, turns snapshots and start
 * options into JSON, and validates gateway registrations and session commands. codeOf and
 * windowCode walk one list of sentinels, whose order decides which code wins when an error carries
 * several. Command::Validate compares a command with the account and registration it is given but
 * does not judge the registration itself, so Registration::Validate has to be called separately.
 */
#include "netexit/exit_sdk.h"

#include <algorithm>
#include <array>

namespace tessaro::exitsdk {

namespace {

const std::array<const Error*, 14>& allCodes() {
  // A new code must be added here and the size raised with it; a sentinel left out would be
  // reported as internal_failure.
  static const std::array<const Error*, 14> list = {
      &codes::UnsupportedPlatform, &codes::Closed,
      &codes::InvalidOptions, &codes::AlreadyRunning,
      &codes::IdentityRequired, &codes::IdentityConflict,
      &codes::IdentityExpired, &codes::PhysicalNetworkUnavailable,
      &codes::CredentialUnavailable, &codes::ProtocolUnavailable,
      &codes::ProtocolRejected, &codes::BackendUnavailable,
      &codes::AuthorizationRevoked, &codes::InternalFailure};
  return list;
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

// No error gives the empty string. An error with the text "closed: some reason" still carries its
// sentinel, so the bare "closed" comes back.
Code codeOf(const Error& err) {
  if (err.ok()) return "";
  for (const Error* code : allCodes()) {
    if (errorIs(err, *code)) return code->message();
  }
  return codes::InternalFailure.message();
}

// Both errors become causes, so errorIs finds the reason as well as the code.
Error codeWithReason(const Error& code, const Error& reason) {
  return Error::WithCauses(code.message() + ": " + reason.message(), {code, reason});
}

Error windowCode(const Error& err) {
  for (const Error* code : allCodes()) {
    if (errorIs(err, *code)) return *code;
  }
  return err;
}

// Works on text because some of these codes, such as "binding_failed", have no sentinel in the
// codes list.
bool isTerminalCode(std::string_view code) {
  static constexpr std::array<std::string_view, 6> terminal = {
      "closed", "binding_failed", "runtime_replaced", "authentication_failed",
      "administrator_disabled", "backend_capability_required"};
  return std::find(terminal.begin(), terminal.end(), code) != terminal.end();
}

Json Snapshot::toJson() const {
  Json j = Json::object();
  j["schemaVersion"] = SchemaVersion;
  j["sdkVersion"] = SDKVersion;
  j["runID"] = RunID;
  j["sequence"] = Sequence;
  j["state"] = State;
  // An empty code or scope is left out; fromJson takes each member as optional, so it comes back
  // empty.
  if (!Code.empty()) j["code"] = Code;
  if (!Scope.empty()) j["scope"] = Scope;
  j["sessions"] = Sessions;
  j["bytesIn"] = BytesIn;
  j["bytesOut"] = BytesOut;
  return j;
}

Result<Snapshot> Snapshot::fromJson(const Json& value) {
  Snapshot s;
  StrictObject obj(value, "exit snapshot");
  obj.optionalField("schemaVersion", s.SchemaVersion);
  obj.optionalField("sdkVersion", s.SDKVersion);
  obj.optionalField("runID", s.RunID);
  obj.optionalField("sequence", s.Sequence);
  obj.optionalField("state", s.State);
  obj.optionalField("code", s.Code);
  obj.optionalField("scope", s.Scope);
  obj.optionalField("sessions", s.Sessions);
  obj.optionalField("bytesIn", s.BytesIn);
  obj.optionalField("bytesOut", s.BytesOut);
  if (auto err = obj.finish()) return Fail(err);
  return s;
}

Json StartOptions::toJson() const {
  Json j = Json::object();
  j["identityKey"] = IdentityKey;
  j["scope"] = Scope;
  return j;
}

namespace control {

bool ValidID(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Tells two failures apart: ErrProtocol for a bad gateway ID, another device or a missing flag,
// and ErrCapability for a runtime this side cannot work with. Additional capabilities do no harm.
Error Registration::Validate(std::string_view expectedDeviceID) const {
  if (!ValidID(GatewayID) || DeviceID != expectedDeviceID || !Enabled || !DeviceAuthenticated ||
      !DataTLS) {
    return ErrProtocol;
  }
  if (!ValidID(RuntimeID) || RuntimeProtocol != 1) return ErrCapability;
  if (std::find(Capabilities.begin(), Capabilities.end(), kRequiredCapability) ==
      Capabilities.end()) {
    return ErrCapability;
  }
  return {};
}

// Each failed rule gives the same ErrProtocol, so the caller cannot tell from the result which one
// it was.
Error Command::Validate(const Account& account, const Registration& registration,
                        WallTime now) const {
  if (Command != "SSTP_SESSION_OPEN") return ErrProtocol;
  if (StreamType != "sstp") return ErrProtocol;
  if (!ValidID(SessionID)) return ErrProtocol;
  if (GatewayID != registration.GatewayID || DeviceID != registration.DeviceID) return ErrProtocol;
  if (LeaseID != account.LeaseID || AccountID != account.AccountID ||
      Username != account.Username || AssignedIP != account.AssignedIP) {
    return ErrProtocol;
  }
  // An account that expires exactly at now is already refused.
  if (!(account.ExpiresAt > now)) return ErrProtocol;
  // Both ends are included: 15000 passes, 15001 does not.
  if (ExpiresInMS < 1 || ExpiresInMS > 15000) return ErrProtocol;
  if (!ValidID(OneTimeToken)) return ErrProtocol;
  if (DataPort < 1 || DataPort > 65535) return ErrProtocol;
  if (DataHost.empty() || DataHost.size() > 253 ||
      DataHost.find_first_of(std::string_view("/\\@?# \t\r\n")) != std::string::npos) {
    return ErrProtocol;
  }
  // The 32 bytes of a SHA-256 digest make 64 hex digits; either letter case passes.
  if (PublicCertificateSHA256.size() != 64 || !isHex(PublicCertificateSHA256)) return ErrProtocol;
  return {};
}

}  // namespace control

namespace packetgateway {

// Parsed once, on the first call, and then shared by reference. The parse result is dereferenced
// without a test, so an entry added here must be a valid prefix.
const std::vector<IPv4Prefix>& deniedPrefixes() {
  static const std::vector<IPv4Prefix> list = [] {
    static constexpr std::array<std::string_view, 15> texts = {
        "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
        "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
        "192.88.99.0/24", "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24",
        "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4"};
    std::vector<IPv4Prefix> out;
    for (auto text : texts) out.push_back(*IPv4Prefix::parse(text));
    return out;
  }();
  return list;
}

}  // namespace packetgateway

}  // namespace tessaro::exitsdk
