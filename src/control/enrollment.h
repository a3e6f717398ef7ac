// The enrollment exchange with the control API: one POST carrying the
// one-time token, and the field-by-field check of the answer. Failures are
// stable snake_case codes; every one after the request may have spent the
// token, which is why most of them end in "_uncertain".
#pragma once

#include <cstdint>
#include <string>

#include "control/control_tls.h"
#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace tessaro::control {

struct Device {
  std::string id;              // "id": 32 lower-case hex digits
  std::string account_id;      // "account_id"
  std::string name;            // "name"
  std::string role;            // "role": "client" or "gateway"
  std::string username;        // "username": "device_" + id
  std::string fixed_ip;        // "fixed_ip"
  std::string client_version;  // "client_version"
  int64_t credential_version = 0;
  int64_t created_at = 0;
  int64_t last_seen_at = 0;
  int64_t revoked_at = 0;
};

struct Credentials {
  std::string username;
  std::string password;
};

struct EnrollmentResponse {
  Device device;
  Credentials credentials;
};

inline constexpr size_t kMaxEnrollmentResponseBytes = 65536;

// Decodes the answer as Go's encoding/json would into the records above:
// unknown members ignored, missing or null ones left empty, a member of the
// wrong type refused. Errors carry the code "enrollment_response_invalid",
// followed by the reason when the answer was past its size or depth
// ("enrollment_response_invalid: enrollment answer nested too deeply").
Result<EnrollmentResponse> decodeEnrollmentResponse(std::string_view body);

Error ValidateEnrollment(const EnrollmentResponse& response, std::string_view account, std::string_view name,
                         std::string_view clientVersion, bool clientOnly);

// POST <enrollAddress> with "Authorization: Bearer <token>", no proxy, no
// keep-alive, HTTP/1.1 only, redirects refused, 30 s overall; the
// connection leaves where `host` routes the address.
Result<EnrollmentResponse> Enroll(const ContextPtr& ctx, const std::string& enrollAddress,
                                  const ControlTLSSettings& tls, std::string_view account, std::string_view name,
                                  std::string_view clientVersion, std::string_view token, bool clientOnly,
                                  HostPtr host = processHost());

}  // namespace tessaro::control
