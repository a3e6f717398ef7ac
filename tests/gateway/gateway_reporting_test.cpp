// Route reports and the heartbeat against a local HTTPS control-API server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/control_url.h"
#include "control/tls_fixture.h"
#include "fakes/hostile_json.h"
#include "fakes/test_host.h"
#include "gateway/gateway_heartbeat.h"
#include "gateway/gateway_reports.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// IDs are 32 lower-case hex digits; the decoder refuses upper case, as the UpperCaseId case shows.
constexpr const char* kDevice = "00112233445566778899aabbccddeeff";
constexpr const char* kRouteA = "0123456789abcdef0123456789abcdef";
constexpr const char* kRouteB = "fedcba9876543210fedcba9876543210";

// Builds a valid record in the older form, without forwarding_eligible or health. In this form an
// approved route with its tunnel online must have the state "active", so those fields have to be
// changed together. The arguments are pasted into the JSON text unescaped.
Json routeRecord(const char* id, const std::string& cidr, int64_t revision = 3) {
  return Json::parse(std::string(R"({"id":")") + id + R"(","account_id":"acct-1","device_id":")" + kDevice +
                     R"(","cidr":")" + cidr + R"(","interface":"en0","mode":"nat","approval_state":"approved","revision":)" +
                     std::to_string(revision) +
                     R"(,"created_at":10,"updated_at":30,"approved_at":20,"revoked_at":0,"state":"active","tunnel_online":true,
                        "nat_health_verified":false})");
}

// A record of a lease-aware server that is waiting for health.
Json leaseRecord(const char* id, const std::string& cidr, int64_t revision = 3) {
  Json r = routeRecord(id, cidr, revision);
  // A route that is approved but not yet eligible to forward is "approved", not "active". The same
  // state in the older form is refused, see StateDisagrees.
  r["state"] = "approved";
  r["forwarding_eligible"] = false;
  // Zero timestamps and generation are accepted while the state is "waiting"; ExpiredWithoutStamps
  // shows that "expired" needs them set.
  r["health"] = Json::parse(R"({"state":"waiting","source":"gateway_self_report","nat_ready":false,"lan_reachable":false,
                                "last_heartbeat_at":0,"expires_at":0,"generation":0,"probe_target":""})");
  return r;
}

// Serves the three control API endpoints over local HTTPS, with answers steered by the fields
// below. Handlers run on the server's threads and take mu. A test that ticks by itself may set
// fields between calls, when no request is running; one with a beat loop on another thread must
// lock mu as well.
class ControlAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Get("/api/v1/devices/gateway-routes", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      lastListQuery = req.get_param_value("account_id") + "/" + req.get_param_value("device_id");
      lastAuth = req.get_header_value("Authorization");
      res.status = listStatus;
      res.set_content(rawList.empty() ? listBody.dump() : rawList, "application/json");
    });
    server.server().Post("/api/v1/devices/gateway-routes", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      Json body = Json::parse(req.body);
      posted.push_back(body);
      // Counts from 1, since the body is stored before the comparison; 0 therefore never matches.
      // A failed report still appears in posted.
      if (static_cast<int>(posted.size()) == failReportAt) {
        res.status = 500;
        return;
      }
      res.status = 201;
      // The CIDR is echoed and the ID differs between the first and second report, so two
      // published CIDRs get two distinct routes. Further posts would repeat kRouteB.
      res.set_content(rawReport.empty() ? routeRecord(posted.size() == 1 ? kRouteA : kRouteB, body["cidr"]).dump()
                                        : rawReport,
                      "application/json");
    });
    server.server().Post("/api/v1/devices/gateway-heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      Json beat = Json::parse(req.body);
      beats.push_back(beat);
      Json ack = Json::object();
      ack["accepted_sequence"] = beat["sequence"];
      ack["heartbeat_interval_seconds"] = ackInterval;
      // The smallest TTL the gateway accepts for the interval: 30 s gives 90 s, and 89 s is
      // refused below.
      ack["lease_ttl_seconds"] = ackInterval * 3;
      ack["routes"] = Json::array();
      // Acknowledges all listed routes, not just those the beat submitted, so a listed route that
      // this gateway does not publish also comes back and has to be tolerated.
      for (const auto& r : listBody["routes"]) {
        Json rec = r;
        // Older records are upgraded because an acknowledgement must carry lease health. The
        // listed revision is kept, as a changed one is refused.
        if (!rec.contains("forwarding_eligible")) rec = leaseRecord(r["id"].get<std::string>().c_str(), r["cidr"], r["revision"]);
        ack["routes"].push_back(rec);
      }
      // Runs last, on an otherwise valid acknowledgement, so a test's change is the sole reason
      // for a refusal.
      if (tamper) tamper(ack);
      res.status = 200;
      res.set_content(rawAck.empty() ? ack.dump() : rawAck, "application/json");
    });
    server.start();
  }

  Config config(const std::string& mode = "nat") {
    Config c = DefaultConfig();
    c.DeviceID = kDevice;
    c.AccountID = "acct-1";
    c.Username = std::string("device_") + kDevice;
    c.Password = "pw";
    c.VerifyCert = true;
    c.ServerHost = "203.0.113.7";
    // The test server's own certificate serves as the trusted CA, so verification stays on and
    // still succeeds.
    c.CACertFile = cert.certPath;
    c.SetDefaultRoute = false;
    c.UserspaceRouting = false;
    c.Gateway.enabled = true;
    c.Gateway.mode = mode;
    c.Gateway.lan_interface = "en0";
    // A report run posts one request per CIDR, in this order, so these two give the two posts the
    // tests count.
    c.Gateway.published_cidrs = {"192.168.1.0/24", "192.168.2.0/24"};
    c.Gateway.allowed_sources = {"10.8.0.0/24"};
    c.Gateway.control_url = server.base();
    if (mode == "paired_services") {
      c.Gateway.pairing = GatewayPairingConfig{.port = 7000, .visitor_public_keys = {}};
    }
    return c;
  }

  // Members are initialised in declaration order: the certificate is written into dir and the
  // server is built from it, so these three must stay in this sequence.
  testing::ScratchDir dir;
  testing::TestCertificate cert = testing::makeTestCertificate(dir.path());
  testing::TestHTTPSServer server{cert};
  std::mutex mu;
  Json listBody = Json::parse(R"({"routes":[]})");
  int listStatus = 200;
  int failReportAt = 0;
  int ackInterval = 30;
  std::function<void(Json&)> tamper;
  // Answers sent as they are instead of the ones made above, when set.
  std::string rawList, rawReport, rawAck;
  std::vector<Json> posted, beats;
  std::string lastListQuery, lastAuth;
};

// ---------------------------------------------------------------- reports

TEST_F(ControlAPI, ListsAndReportsRoutes) {
  listBody["routes"] = Json::array({routeRecord(kRouteA, "192.168.1.0/24")});
  // The last argument selects the operation: true lists the server's routes, false reports each
  // published CIDR.
  auto [list, err] = gatewayReports(Background(), config(), {server.base(), ""}, true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(list.operation, "reports");
  ASSERT_EQ(list.confirmed_count, 1);
  EXPECT_EQ(list.routes[0].state, "active");
  EXPECT_EQ(lastListQuery, std::string("acct-1/") + kDevice);
  EXPECT_TRUE(lastAuth.starts_with("Basic "));

  auto [report, rerr] = gatewayReports(Background(), config(), {server.base(), ""}, false);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(report.confirmed_count, 2);
  ASSERT_EQ(posted.size(), 2u);
  // Compared as text, which pins the field order and the absence of extra fields as well as the
  // values.
  EXPECT_EQ(posted[1].dump(), std::string(R"({"account_id":"acct-1","device_id":")") + kDevice +
                                  R"(","cidr":"192.168.2.0/24","interface":"en0","mode":"nat"})");
  EXPECT_EQ(gatewayReportResultToJson(report)["state_note"], kGatewayReportStateNote);
}

TEST_F(ControlAPI, ReportFailuresSayWhatWasConfirmed) {
  // The first CIDR is confirmed and the second gets HTTP 500. The result therefore keeps a count
  // of 1 and is marked partial although an error is returned.
  failReportAt = 2;
  auto [result, err] = gatewayReports(Background(), config(), {server.base(), ""}, false);
  EXPECT_EQ(err.message(),
            "gateway report rejected (HTTP 500); 1 route reports confirmed and not rolled back; the failed request may "
            "have been accepted, so query reports before retrying");
  EXPECT_TRUE(result.partial);
  EXPECT_EQ(result.confirmed_count, 1);

  Config off = config();
  off.Gateway.enabled = false;
  EXPECT_EQ(gatewayReports(Background(), off, {server.base(), ""}, false).second.message(),
            "gateway report requires gateway.enabled=true");
  EXPECT_FALSE(gatewayReports(Background(), off, {server.base(), ""}, true).second);  // listing needs no gateway

  // Listing accepts 200 and refuses 201, although 201 is what the server answers to a successful
  // report.
  listStatus = 201;
  EXPECT_EQ(gatewayReports(Background(), config(), {server.base(), ""}, true).second.message(),
            "gateway report rejected (HTTP 201)");
  listStatus = 200;
  // A null list is an error, unlike an empty array, which means that there are no routes.
  listBody = Json::parse(R"({"routes":null})");
  EXPECT_EQ(gatewayReports(Background(), config(), {server.base(), ""}, true).second.message(),
            "gateway route list contains invalid JSON or is missing routes");
  listBody = Json::object({{"routes", Json::array({routeRecord(kRouteA, "192.168.1.0/24"), routeRecord(kRouteA, "192.168.1.0/24")})}});
  EXPECT_EQ(gatewayReports(Background(), config(), {server.base(), ""}, true).second.message(),
            "gateway route list contains duplicate route IDs");
  // An oversized answer is refused, not read whole.
  listBody = Json::object({{"routes", Json::array()}, {"pad", std::string(70000, 'x')}});
  EXPECT_EQ(gatewayReports(Background(), config(), {server.base(), ""}, true).second.message(),
            "cannot read gateway report response or response exceeds size limit");
}

// One change to a valid older-form record and the exact message it must cause. change may also
// replace the whole record, as the lease-health cases do.
struct RecordCase {
  const char* name;
  std::function<void(Json&)> change;
  const char* error;  // "" when valid
};

class RouteRecordDecode : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RouteRecordDecode, ChecksEveryField) {
  // Device and account must match the record, because the decoder compares them with the
  // configuration; OtherDevice relies on this.
  Config c = DefaultConfig();
  c.DeviceID = kDevice;
  c.AccountID = "acct-1";
  Json r = routeRecord(kRouteA, "192.168.1.0/24");
  GetParam().change(r);
  auto v = decodeGatewayReport(r.dump(), c, "", "");
  // Looks at the first character of the C string, so "" marks a record that must decode.
  if (*GetParam().error) {
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), GetParam().error);
  } else {
    EXPECT_TRUE(v) << v.error().message();
  }
}

// Shared by several checks, so the message alone does not tell which one fired; each case using it
// alters a single field to keep that clear.
const char* const kIdentity = "gateway route response has an invalid identity, timestamp or mode";

INSTANTIATE_TEST_SUITE_P(
    Table, RouteRecordDecode,
    ::testing::Values(
        RecordCase{"Legacy", [](Json&) {}, ""},
        RecordCase{"NotJSON", [](Json& r) { r = "x"; }, "gateway route response contains invalid JSON"},
        RecordCase{"WrongType", [](Json& r) { r["revision"] = "3"; }, "gateway route response contains invalid JSON"},
        RecordCase{"Missing", [](Json& r) { r.erase("state"); }, "gateway route response is missing required fields"},
        RecordCase{"NullField", [](Json& r) { r["mode"] = nullptr; }, "gateway route response is missing required fields"},
        RecordCase{"UpperCaseId", [](Json& r) { r["id"] = "0123456789ABCDEF0123456789ABCDEF"; }, kIdentity},
        RecordCase{"NatVerified", [](Json& r) { r["nat_health_verified"] = true; }, kIdentity},
        RecordCase{"RevisionZero", [](Json& r) { r["revision"] = 0; }, kIdentity},
        RecordCase{"OtherDevice", [](Json& r) { r["device_id"] = "ffffffffffffffffffffffffffffffff"; }, kIdentity},
        RecordCase{"OtherMode", [](Json& r) { r["mode"] = "route"; }, kIdentity},
        RecordCase{"BadCidr", [](Json& r) { r["cidr"] = "192.168.1.1/24"; }, "gateway route response has an invalid CIDR"},
        RecordCase{"StateDisagrees", [](Json& r) { r["state"] = "approved"; },
                   "gateway route state disagrees with approval or tunnel status"},
        RecordCase{"UnknownApproval", [](Json& r) { r["approval_state"] = "maybe"; },
                   "gateway route response has an unknown approval state"},
        RecordCase{"NullEligibility", [](Json& r) { r["forwarding_eligible"] = nullptr; },
                   "gateway health response is missing forwarding eligibility"},
        RecordCase{"Waiting", [](Json& r) { r = leaseRecord(kRouteA, "192.168.1.0/24"); }, ""},
        RecordCase{"ExpiredWithoutStamps", [](Json& r) {
                     // Starts from a valid waiting record whose timestamps and generation are
                     // zero, so changing the state alone is what makes them insufficient.
                     r = leaseRecord(kRouteA, "192.168.1.0/24");
                     r["health"]["state"] = "expired";
                   }, "gateway lease health is missing its timestamps or generation"},
        RecordCase{"EligibleWithoutHealth", [](Json& r) {
                     r = leaseRecord(kRouteA, "192.168.1.0/24");
                     // Eligibility and state are raised together so that they agree; the
                     // contradiction left is with the health, which is still waiting and has
                     // nat_ready false.
                     r["forwarding_eligible"] = true;
                     r["state"] = "active";
                   }, "gateway forwarding eligibility is inconsistent with route health"},
        RecordCase{"ProbeOutsideCidr", [](Json& r) {
                     r = leaseRecord(kRouteA, "192.168.1.0/24");
                     r["health"]["probe_target"] = "192.168.2.5:22";
                   }, "gateway health probe target is invalid"},
        RecordCase{"UnknownHealth", [](Json& r) {
                     r = leaseRecord(kRouteA, "192.168.1.0/24");
                     r["health"]["state"] = "great";
                   }, "gateway health state is unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- heartbeat

class StaticPaired : public GatewayHeartbeatPaired {
 public:
  // The lease table takes the test's clock, so that advancing it also runs the leases out. It
  // covers the same two prefixes that directRoutes reports.
  explicit StaticPaired(std::shared_ptr<Clock> clock)
      : leases_({*IPv4Prefix::parse("192.168.1.0/24"), *IPv4Prefix::parse("192.168.2.0/24")}, std::move(clock)) {}
  Result<std::vector<IPv4Prefix>> directRoutes(const ContextPtr&) override {
    return std::vector<IPv4Prefix>{*IPv4Prefix::parse("192.168.1.0/24"), *IPv4Prefix::parse("192.168.2.0/24")};
  }
  lanPairRouteLeases& leases() override { return leases_; }

 private:
  lanPairRouteLeases leases_;
};

// The gateway's checks: the self-check runs `health` (fails without one);
// every LAN probe succeeds.
class ScriptedChecks : public GatewayHeartbeatChecks {
 public:
  explicit ScriptedChecks(std::function<Error(const ContextPtr&)> health) : health_(std::move(health)) {}
  Error health(const ContextPtr& ctx) override { return health_ ? health_(ctx) : Error::New("no self-check"); }
  Error probe(const ContextPtr&, const std::string&, const std::string&, const std::string&) override { return {}; }

 private:
  std::function<Error(const ContextPtr&)> health_;
};

// Creates a session with a fixed 64-character binding, which the posted beat must repeat. A
// refused creation is recorded as a test failure and gives null.
std::unique_ptr<gatewayHeartbeatSession> heartbeat(const Config& c, std::shared_ptr<GatewayHeartbeatPaired> paired,
                                                   std::function<Error(const ContextPtr&)> health,
                                                   std::shared_ptr<Clock> clock = nullptr) {
  auto hb = newGatewayHeartbeat(c, std::string(64, 'b'), std::make_shared<ScriptedChecks>(std::move(health)),
                                std::move(paired), std::move(clock));
  EXPECT_TRUE(hb) << hb.error().message();
  return hb ? std::move(*hb) : nullptr;
}

// Each of the control API's answers to the gateway is read within its
// limits: one nested past every reader's depth, or longer than the body
// limit, fails its operation with that operation's error saying why.
TEST_F(ControlAPI, AnswersPastTheirLimitsFailTheirOperation) {
  const std::string deep = fakes::nestedArrays();
  // Blank text past the size limit. It holds no JSON at all, yet the size error is expected, so
  // the length is judged before parsing.
  const std::string long_(70000, ' ');
  // Appended to a report's errors because the first post already fails: nothing is confirmed, but
  // the server may still have acted on the request.
  const std::string notRolledBack =
      "; 0 route reports confirmed and not rolled back; the failed request may have been accepted, so query reports "
      "before retrying";
  // answer points at the fixture's raw text for one endpoint; operation is the call that reads
  // that endpoint.
  struct Row {
    const char* name;
    std::string* answer;
    std::string text;
    std::function<Error()> operation;
    std::string error;
  };
  auto list = [this] { return gatewayReports(Background(), config(), {server.base(), ""}, true).second; };
  auto report = [this] { return gatewayReports(Background(), config(), {server.base(), ""}, false).second; };
  // Creates a new session each time, so the beat has sequence 1, which the deeply nested
  // acknowledgement repeats. Its interval and TTL are valid too, leaving the nesting as the fault.
  auto beat = [this] {
    auto hb = heartbeat(config(), nullptr, [](const ContextPtr&) { return Error(); });
    auto next = hb->tick(Background());
    return next ? Error() : next.error();
  };
  const Row rows[] = {
      {"DeepList", &rawList, R"({"routes":)" + deep + "}", list,
       "gateway route list contains invalid JSON or is missing routes: gateway route list answer nested too deeply"},
      {"LongList", &rawList, long_, list, "cannot read gateway report response or response exceeds size limit"},
      {"DeepReport", &rawReport, deep, report,
       "gateway route response contains invalid JSON: gateway route answer nested too deeply" + notRolledBack},
      {"LongReport", &rawReport, long_, report,
       "cannot read gateway report response or response exceeds size limit" + notRolledBack},
      {"DeepAcknowledgement", &rawAck,
       R"({"accepted_sequence":1,"heartbeat_interval_seconds":30,"lease_ttl_seconds":90,"routes":)" + deep + "}", beat,
       "gateway heartbeat acknowledgment is invalid: gateway heartbeat answer nested too deeply"},
      {"LongAcknowledgement", &rawAck, long_, beat, "invalid gateway heartbeat response size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    *row.answer = row.text;
    EXPECT_EQ(row.operation().message(), row.error);
    // Must be cleared before the next row: a beat lists the routes first, so a leftover rawList
    // would fail it before its acknowledgement is read.
    row.answer->clear();
  }
}

TEST_F(ControlAPI, HeartbeatPostsApprovedRoutesAndChecksTheAcknowledgement) {
  Config c = config();
  // Gives the first CIDR a LAN target to probe; it must appear as probe_target in the posted beat.
  c.Gateway.health_probes = {{"192.168.1.0/24", "192.168.1.50:22"}};
  Json other = routeRecord(kRouteB, "10.99.0.0/24");  // not published here: not reported
  listBody["routes"] = Json::array({routeRecord(kRouteA, "192.168.1.0/24"), other});
  int healthRuns = 0;
  auto hb = heartbeat(c, nullptr, [&](const ContextPtr&) {
    ++healthRuns;
    return Error();
  });
  auto next = hb->tick(Background());
  ASSERT_TRUE(next) << next.error().message();
  // The acknowledged interval becomes the delay until the next beat.
  EXPECT_EQ(*next, 30s);
  ASSERT_EQ(beats.size(), 1u);
  // Both flags are true because the self-check and the scripted probe succeed. The second listed
  // route is absent, although the acknowledgement contains it.
  EXPECT_EQ(beats[0].dump(), std::string(R"({"account_id":"acct-1","device_id":")") + kDevice + R"(","session_binding":")" +
                                 std::string(64, 'b') +
                                 R"(","sequence":1,"routes":[{"route_id":")" + kRouteA +
                                 R"(","revision":3,"nat_ready":true,"lan_reachable":true,"probe_target":"192.168.1.50:22"}]})");
  EXPECT_EQ(healthRuns, 1);

  // Each row spoils one acknowledgement. With an interval of 30 s the TTL must be at least 90 s,
  // so 89 fails, while 901 satisfies that rule and is refused by the upper limit. LegacyRecord
  // shows that the older form, fine in a listing, is not accepted here.
  struct Case {
    const char* name;
    std::function<void(Json&)> tamper;
    const char* error;
  } cases[] = {
      {"WrongSequence", [](Json& a) { a["accepted_sequence"] = a["accepted_sequence"].get<uint64_t>() + 1; },
       "gateway heartbeat acknowledgment is invalid"},
      {"IntervalTooShort", [](Json& a) { a["heartbeat_interval_seconds"] = 1; }, "gateway heartbeat acknowledgment is invalid"},
      {"IntervalTooLong", [](Json& a) { a["heartbeat_interval_seconds"] = 301; }, "gateway heartbeat acknowledgment is invalid"},
      {"TtlTooLong", [](Json& a) { a["lease_ttl_seconds"] = 901; }, "gateway heartbeat acknowledgment is invalid"},
      {"TtlBelowThreeIntervals", [](Json& a) { a["lease_ttl_seconds"] = 89; }, "gateway heartbeat acknowledgment is invalid"},
      {"RoutesNull", [](Json& a) { a["routes"] = nullptr; }, "gateway heartbeat acknowledgment is invalid"},
      {"SequenceAsText", [](Json& a) { a["accepted_sequence"] = a["accepted_sequence"].dump(); },
       "gateway heartbeat acknowledgment is invalid"},
      {"RepeatedRoute", [](Json& a) { a["routes"].push_back(a["routes"][0]); },
       "gateway heartbeat route acknowledgment is invalid"},
      {"LegacyRecord", [](Json& a) { a["routes"][0] = routeRecord(kRouteA, "192.168.1.0/24"); },
       "gateway heartbeat route acknowledgment is invalid"},
      {"OmittedRoute", [](Json& a) { a["routes"] = Json::array(); }, "gateway heartbeat acknowledgment omitted a submitted route"},
      {"ChangedRevision", [](Json& a) { a["routes"][0]["revision"] = 4; },
       "gateway heartbeat acknowledgment changed the reported route"},
      {"TooLarge", [](Json& a) { a["pad"] = std::string(70000, 'x'); }, "invalid gateway heartbeat response size"},
  };
  // The successful beat above used number 1, so the first spoiled one must carry 2.
  uint64_t sequence = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    tamper = k.tamper;
    auto r = hb->tick(Background());
    ASSERT_FALSE(r);
    // The session stays usable after a refused acknowledgement; the same one goes on through all
    // rows and then succeeds again.
    EXPECT_EQ(r.error().message(), k.error);
    EXPECT_EQ(beats.back()["sequence"], ++sequence);  // every beat consumes its number
  }
  // An extra well-formed route of this device that was not submitted is accepted.
  tamper = [](Json& a) { a["routes"].push_back(leaseRecord("abababababababababababababababab", "10.98.0.0/24")); };
  EXPECT_TRUE(hb->tick(Background()));
  // 65 approved routes cannot be reported in one beat.
  tamper = nullptr;
  listBody["routes"] = Json::array();
  for (int i = 0; i < 65; ++i) {
    char id[33];
    // Pads to 32 lower-case hex digits, giving valid and distinct IDs: i = 0 ends in 01 and i = 64
    // in 41. The array has one more place for the terminator.
    std::snprintf(id, sizeof id, "%032x", i + 1);
    // All share a CIDR that this gateway publishes, so none is dropped as foreign before they are
    // counted.
    listBody["routes"].push_back(routeRecord(id, "192.168.1.0/24"));
  }
  EXPECT_EQ(hb->tick(Background()).error().message(), "too many gateway routes for one health heartbeat");
}

TEST_F(ControlAPI, NoApprovedRouteSkipsTheSelfCheck) {
  bool ran = false;
  auto hb = heartbeat(config(), nullptr, [&](const ContextPtr&) {
    ran = true;
    return Error();
  });
  ASSERT_TRUE(hb->tick(Background()));
  // A beat is still posted, with an empty route list; what is skipped is the check, not the
  // heartbeat.
  EXPECT_EQ(beats[0]["routes"], Json::array());
  EXPECT_FALSE(ran);
  listStatus = 500;
  // The listing comes first in a tick, so its failure ends the tick with this error.
  EXPECT_EQ(hb->tick(Background()).error().message(), "cannot refresh approved gateway routes");
}

// The leases of a paired gateway run on the heartbeat: renewed until now +
// 3 x min(interval, 5) s by good beats only, ended by a bad one's silence.
TEST_F(ControlAPI, PairedLeasesRenewOnlyOnGoodBeats) {
  // Shared by the leases and the heartbeat, so renewal and expiry are measured on the same time.
  auto clock = std::make_shared<ManualClock>();
  auto paired = std::make_shared<StaticPaired>(clock);
  Config c = config("paired_services");
  listBody["routes"] = Json::array({routeRecord(kRouteA, "192.168.1.0/24")});
  auto hb = heartbeat(c, paired, nullptr, clock);
  const IPv4Addr host = *IPv4Addr::parse("192.168.1.50");
  EXPECT_EQ(paired->leases().lease(host), nullptr);  // before the first acknowledged beat

  ackInterval = 30;
  auto next = hb->tick(Background());
  ASSERT_TRUE(next) << next.error().message();
  // The server allows 30 s, but a paired gateway beats after min(30, 5) = 5 s.
  EXPECT_EQ(*next, 5s);
  // Without a self-check nat_ready goes out as false, and the lease below is granted all the same.
  EXPECT_FALSE(beats[0]["routes"][0]["nat_ready"].get<bool>());
  auto lease = paired->leases().lease(host);
  ASSERT_NE(lease, nullptr);
  // Three beat periods: 3 x 5 s = 15 s, not the 90 s TTL of the acknowledgement.
  EXPECT_EQ(*lease->setupDeadline(), clock->monotonicNow() + 15s);
  EXPECT_EQ(paired->leases().lease(*IPv4Addr::parse("192.168.2.5")), nullptr);  // not approved

  // A good beat 5 s later renews; a bad one changes nothing.
  clock->advance(5s);
  ASSERT_TRUE(hb->tick(Background()));
  // The lease already handed out is extended in place: its deadline moves from 15 s to 20 s after
  // the first beat, and its holder need not fetch it again.
  EXPECT_EQ(*lease->setupDeadline(), clock->monotonicNow() + 15s);
  const MonoTime renewed = *lease->setupDeadline();
  tamper = [](Json& a) { a["accepted_sequence"] = 999; };
  // The bad beats fall 5 s and 10 s after the renewal, inside its 15 s, so the lease must stay
  // open with its deadline unmoved.
  for (int i = 0; i < 2; ++i) {
    clock->advance(5s);
    ASSERT_FALSE(hb->tick(Background()));
    EXPECT_EQ(*lease->setupDeadline(), renewed);
    EXPECT_FALSE(lease->closed());
  }
  // The third silence lets it run out 15 s after the last acknowledgment.
  clock->advance(5s);
  for (int i = 0; i < 200 && !lease->closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(lease->closed());
  // The lease's context ends with it, so work bound to that context learns of the expiry.
  EXPECT_TRUE(lease->ctx()->isDone());

  // A good beat brings a new lease; a revision change replaces it.
  tamper = nullptr;
  ackInterval = 2;
  // Below the 5 s cap the server's interval is used as it is: min(2, 5) = 2 s, which makes the
  // lease 3 x 2 = 6 s long.
  ASSERT_EQ(*hb->tick(Background()), 2s);
  auto fresh = paired->leases().lease(host);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->closed());
  EXPECT_EQ(*fresh->setupDeadline(), clock->monotonicNow() + 6s);
  // Same route and CIDR, but revision 4 instead of 3. The old lease is closed rather than renewed,
  // so its holders cannot carry on under the earlier approval.
  listBody["routes"] = Json::array({routeRecord(kRouteA, "192.168.1.0/24", 4)});
  ASSERT_TRUE(hb->tick(Background()));
  EXPECT_TRUE(fresh->closed());
  auto replaced = paired->leases().lease(host);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->revision(), 4);
  // A route gone from the listing ends its lease before the beat is posted.
  listBody["routes"] = Json::array();
  // Makes the acknowledgement fail, so the closing checked below cannot be the effect of a good
  // beat.
  tamper = [](Json& a) { a["accepted_sequence"] = 0; };
  EXPECT_FALSE(hb->tick(Background()));
  EXPECT_TRUE(replaced->closed());
}

// The beat loop: the first beat at once, the next after the acknowledged
// interval on the injected clock, failures reported, and the stop honoured.
TEST_F(ControlAPI, BeatLoopFollowsTheAcknowledgedInterval) {
  auto clock = std::make_shared<ManualClock>();
  // No routes are listed in this test, so the missing self-check is never called and causes no
  // failure.
  auto hb = heartbeat(config(), nullptr, nullptr, clock);
  ackInterval = 20;
  // Guards failures, which the loop thread appends to; mu is for the state shared with the
  // server's handlers.
  std::mutex failMu;
  std::vector<std::string> failures;
  auto [ctx, cancel] = WithCancel(Background());
  // The context pointer is copied into the thread, and cancelling it from the test is what makes
  // run return.
  std::thread loop([&, ctx = ctx] {
    hb->run(ctx, [&](const Error& e) {
      std::lock_guard lk(failMu);
      failures.push_back(e.message());
    });
  });
  auto beatsSeen = [&] {
    std::lock_guard lk(mu);
    return beats.size();
  };
  // Waits in real time, up to 1000 x 5 ms = 5 s, because requests travel over a real connection
  // while the manual clock stands still.
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 1000 && beatsSeen() < n; ++i) std::this_thread::sleep_for(5ms);
    return beatsSeen() >= n;
  };
  ASSERT_TRUE(waitFor(1));
  // The loop must be asleep on the clock before time moves. If it were advanced earlier, the sleep
  // would start from the later time and the expected beat would not come.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(19s);
  EXPECT_EQ(beatsSeen(), 1u);  // not before the interval
  // Completes the acknowledged interval: 19 s + 1 s = 20 s.
  clock->advance(1s);
  ASSERT_TRUE(waitFor(2));
  {
    // The loop is running on its own thread, so tamper is changed under the mutex that the handler
    // holds while reading it.
    std::lock_guard lk(mu);
    // A TTL of 1 s is below 3 x 20 s = 60 s, so the third beat is refused.
    tamper = [](Json& a) { a["lease_ttl_seconds"] = 1; };
  }
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(20s);
  ASSERT_TRUE(waitFor(3));
  // Cancelling once the loop sleeps again lets the third beat finish, so its recorded failure is
  // the refused acknowledgement and not an interrupted request.
  ASSERT_TRUE(clock->waitForSleepers(1));
  cancel();
  loop.join();
  std::lock_guard lk(failMu);
  // Exactly one: neither the good beats nor the cancellation may be reported as a failure.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "gateway heartbeat acknowledgment is invalid");
  // The beat is numbered and received as usual, although its acknowledgement is then refused.
  EXPECT_EQ(beats[2]["sequence"], 3);
}

TEST_F(ControlAPI, SessionStartRunsAHeartbeatOnlyWhenTheConfigurationCallsForOne) {
  std::vector<std::string> warnings;
  Config c = config();
  GatewayManager manager(c.Gateway, {.host = fakes::hostOver(std::make_shared<MacHostSimulator>(machost::State{}))});
  auto [done, end] = WithCancel(Background());
  // Holds a pointer to c, so the edits to c below take effect at the next start without rebuilding
  // this.
  GatewayHeartbeatStart start{&c, nullptr, &manager, false, true, done,
                              [&](const std::string& w) { warnings.push_back(w); }, {}};
  c.Gateway.control_url = "";
  auto none = startGatewayHeartbeat(start);
  ASSERT_TRUE(none);
  // Having no heartbeat is a success with a null session, so callers must tell it apart from an
  // error.
  EXPECT_EQ(*none, nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  // The text says that gateway.control_url is not configured, so no health heartbeat is sent and
  // managed routes get no forwarding lease.
  EXPECT_EQ(warnings[0], "未配置 gateway.control_url，不发送网关健康心跳；受管路由不会获得转发租约");

  c.Gateway.mode = "nat_services";  // without grants: silently none
  EXPECT_EQ(*startGatewayHeartbeat(start), nullptr);
  c.Gateway.mode = "paired_services";  // no paired gateway running
  // The grants remove the reason for having no heartbeat that the previous step relied on, leaving
  // the missing paired gateway.
  c.Gateway.service_grants = {{"192.168.1.10", "tcp", 22}};
  EXPECT_EQ(*startGatewayHeartbeat(start), nullptr);
  // control_url is still empty here, but the two service modes add no warning about it.
  EXPECT_EQ(warnings.size(), 1u);

  // Restores the control URL and the nat mode, and drops the grants. Assigning into c keeps the
  // pointer in start valid.
  c = config();
  start.networkReady = false;
  EXPECT_EQ(startGatewayHeartbeat(start).error().message(), "gateway heartbeat cannot start before the VPN network is ready");
  start.networkReady = true;
  // The same start now gets past the readiness check and fails at the next requirement, which
  // shows the order of the two.
  EXPECT_EQ(startGatewayHeartbeat(start).error().message(), "gateway heartbeat requires a current TLS tunnel");
  end();
}

}  // namespace
}  // namespace tessaro
