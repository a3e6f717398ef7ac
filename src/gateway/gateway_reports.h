// The control-API client of gateway route reports: report the published
// LAN prefixes, list the device's route records, and the strict decoder that
// every route record from the control API passes (here and in the heartbeat's
// acknowledgement).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro {

// The control API's answers to the gateway (route records, lists and the
// heartbeat's acknowledgement): at most 65,536 bytes, and a route record
// nests a few levels, so 16 leaves room to spare.
inline constexpr JsonLimits kGatewayAnswerLimits{.maxBytes = 65536, .maxDepth = 16};

struct gatewayReportOptions {
  std::string ControlURL;
  std::string CACert;  // empty: the configuration's ca_cert_file
  // Whose routes the requests follow: the host of whoever asks.
  HostPtr host = processHost();
};

struct gatewayRouteHealthView {
  std::string state;
  std::string source;
  bool nat_ready = false;
  bool lan_reachable = false;
  int64_t last_heartbeat_at = 0;
  int64_t expires_at = 0;
  uint64_t generation = 0;
  std::string probe_target;
};

struct gatewayRouteReportView {
  std::string id;
  std::string account_id;
  std::string device_id;
  std::string cidr;
  std::string interface;
  std::string mode;
  std::string approval_state;
  int64_t revision = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t approved_at = 0;
  int64_t revoked_at = 0;
  std::string state;
  bool tunnel_online = false;
  bool nat_health_verified = false;
  std::optional<bool> forwarding_eligible;
  std::optional<gatewayRouteHealthView> health;
};

Json gatewayRouteReportToJson(const gatewayRouteReportView& view);

inline constexpr const char* kGatewayReportStateNote =
    "active on lease-aware servers requires a current gateway self-reported health lease; legacy servers only report "
    "tunnel presence. End-to-end LAN reachability and NAT health have not been verified";

// What the window receives (snake_case keys).
struct gatewayReportResult {
  std::string operation;  // "report" or "reports"
  std::vector<gatewayRouteReportView> routes;
  int confirmed_count = 0;
  bool partial = false;
  bool network_changes_applied = false;
  bool nat_health_verified = false;
  std::string state_note = kGatewayReportStateNote;
};
Json gatewayReportResultToJson(const gatewayReportResult& result);

// The identity rule, then the whole configuration's validity.
Error validateGatewayReportIdentity(const Config& config);

// One route record, checked field by field; empty expectations check
// nothing against a submitted route.
Result<gatewayRouteReportView> decodeGatewayReport(std::string_view data, const Config& config,
                                                   const std::string& expectedCIDR,
                                                   const std::string& expectedInterface);

// list: the device's route records ("reports"); otherwise every published
// CIDR is reported ("report"). The result is returned beside an error too
// (a partial report says how many were confirmed).
std::pair<gatewayReportResult, Error> gatewayReports(const ContextPtr& ctx, const Config& config,
                                                     const gatewayReportOptions& opts, bool list);

// ---- the HTTP exchange shared with the heartbeat

struct gatewayHTTPReply {
  long status = 0;
  std::string body;
  bool overflow = false;  // more than the limit arrived
  Error transport;        // no answer (refused redirects included)
};
struct gatewayHTTPRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string username, password;
  std::string body;
  std::string caFile;
  long timeoutMs = 30000;
  size_t limit = 65536;
  std::string redirectError;  // the transport error of a refused redirect
  HostPtr host = processHost();  // whose routes the connection follows
};
gatewayHTTPReply gatewayHTTP(const ContextPtr& ctx, const gatewayHTTPRequest& request);

}  // namespace tessaro
