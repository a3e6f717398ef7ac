// Control-API base addresses: the rules every configured control URL must
// pass and the request addresses derived from it. Pure functions; they live
// in base because the configuration checks need them before any client
// (src/control/, src/gateway/) is built.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace tessaro {

struct ControlURL {
  std::string scheme;  // lower case: "https" or "http"
  std::string host;    // host part as written, with port and IPv6 brackets
  std::string path;    // cleaned, absolute

  std::string hostname() const;  // without port and brackets
  std::string port() const;      // "" when none
  std::string toString() const { return scheme + "://" + host + path; }
  // Appends the segments to the path and cleans it (never above "/").
  ControlURL joinPath(std::initializer_list<std::string_view> segments) const;
};

// The base address rules; the result is the enroll address
// <base path>/api/v1/devices/enroll.
Result<ControlURL> enrollmentEndpoint(std::string_view base);

// <base path>/api/v1/devices/gateway-routes; errors of enrollmentEndpoint
// unchanged.
Result<ControlURL> gatewayReportEndpoint(std::string_view base);

// Lexical cleaning of a slash-separated path as POSIX path cleaning does:
// repeated slashes collapse, "." vanishes, ".." removes the element before
// it (never rising above the root), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace tessaro
