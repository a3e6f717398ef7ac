// Device enrollment as the application runs it: check the options, read the
// one-time token, reserve the output file, run the exchange and write a
// complete client configuration (mode 0600; it holds the VPN password).
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace tessaro {

// The program's version, sent as `client_version` at enrollment.
inline constexpr std::string_view kEnrollmentClientVersion = "1.2.27";

struct enrollmentOptions {
  std::string ControlURL;
  std::string Account;
  std::string Name;
  std::string TokenFile;  // path, or "-" for the input stream
  std::string Output;
  std::string Host;
  int64_t Port = 0;
  std::string CACert;
  bool RouteSync = false;
};

struct enrollmentResult {
  std::string DeviceID;
  std::string FixedIP;
  std::string Path;  // absolute
  std::string Role;
};

// `input` may be null; it is read only when TokenFile is "-". The exchange
// leaves where `host` routes the control API.
Result<enrollmentResult> enrollDevice(const ContextPtr& ctx, const enrollmentOptions& options, std::istream* input,
                                      HostPtr host = processHost());

Result<std::string> readEnrollmentToken(const std::string& path, std::istream* input);

}  // namespace tessaro
