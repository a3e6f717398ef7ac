/*
 * Checks how a device gets, verifies, applies and withdraws the routes its control server grants.
 * A grant is tested as JSON text against the decoder, then in the renewal loop with a fake fetch
 * and a manual clock, then over real HTTPS on loopback. The loop runs on its own thread, so its
 * fetches, reports and Apply calls are read through locked accessors, and clock steps wait until
 * it sleeps. The last tests cover resolving protected addresses and building a session from the
 * configuration.
 */
#include "control/route_sync_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "control/tls_fixture.h"
#include "fakes/hostile_json.h"
#include "fakes/loopback_socket.h"
#include "fakes/registered_device.h"
#include "fakes/eventually.h"

namespace tessaro {
namespace {

constexpr const char* kDevice = fakes::kRegisteredDeviceID;
const std::string kVersion(64, 'a');

Config grantConfig() {
  Config c = fakes::registeredDeviceConfig();
  c.RouteSync = RouteSyncConfig{true, "https://127.0.0.1", ""};
  return c;
}

// Parses afresh on each call, so a row may damage its document freely. The values sit inside the
// contract: 15 seconds is the longest validity accepted, and the two routes have distinct
// identities and disjoint prefixes.
Json grantJson() {
  return Json::parse(std::string(R"({"success":true,"data":{"account_id":"acct-1","device_id":")") + kDevice +
                     R"(","assigned_ip":"10.0.0.5","config_version":")" + kVersion +
                     R"(","poll_interval_seconds":5,"valid_for_seconds":15,"routes":[
        {"id":"vpn:acct-1","kind":"vpn","account_id":"acct-1","cidr":"10.20.0.0/16","revision":1},
        {"id":"lan:","kind":"lan","account_id":"acct-1","cidr":"192.168.50.0/24","revision":3}]}})");
}

// `n` distinct, non-overlapping LAN routes.
Json manyRoutes(int n) {
  Json routes = Json::array();
  for (int i = 0; i < n; ++i) {
    routes.push_back({{"id", "lan:r" + std::to_string(i)}, {"kind", "lan"}, {"account_id", "acct-1"},
                      {"cidr", "10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".0/24"},
                      {"revision", 1}});
  }
  return routes;
}

// One edit to a valid grant plus the exact message expected afterwards. A row should break a
// single rule; otherwise the order of the decoder's checks would decide which message comes out.
struct GrantRow {
  const char* name;
  std::function<void(Json&)> change;
  const char* error;  // "" when valid
};

class DecodeRouteSyncGrantTest : public ::testing::TestWithParam<GrantRow> {};

TEST_P(DecodeRouteSyncGrantTest, ChecksTheEnvelopeContractAndRoutes) {
  Json doc = grantJson();
  GetParam().change(doc);
  auto g = decodeRouteSyncGrant(doc.dump(), grantConfig(), {"203.0.113.7", "::ffff:198.51.100.4"});
  if (*GetParam().error) {
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), GetParam().error);
  } else {
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->valid_for_seconds, 15);
  }
}

const char* const kEnv = "invalid route sync response envelope";
const char* const kCon = "route sync grant does not match the current device or lease contract";
const char* const kIdn = "route sync contains an invalid or duplicate route identity";
const char* const kPrefix = "route sync contains an invalid IPv4 prefix";

Json& route(Json& d, int i) { return d["data"]["routes"][i]; }

INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeRouteSyncGrantTest,
    ::testing::ValuesIn(std::vector<GrantRow>{
        {"Valid", [](Json&) {}, ""},
        {"EmptyRoutesAreValid", [](Json& d) { d["data"]["routes"] = Json::array(); }, ""},
        {"NotSuccessful", [](Json& d) { d["success"] = false; }, kEnv},
        {"WithError", [](Json& d) { d["error"] = "nope"; }, kEnv},
        {"ValidForZero", [](Json& d) { d["data"]["valid_for_seconds"] = 0; }, kCon},
        {"ValidFor16", [](Json& d) { d["data"]["valid_for_seconds"] = 16; }, kCon},
        {"Poll10", [](Json& d) { d["data"]["poll_interval_seconds"] = 10; }, kCon},
        {"UpperCaseVersion", [](Json& d) { d["data"]["config_version"] = std::string(64, 'A'); }, kCon},
        {"OtherAssignedIP", [](Json& d) { d["data"]["assigned_ip"] = "10.0.0.6"; }, kCon},
        {"NullRoutes", [](Json& d) { d["data"]["routes"] = nullptr; }, kCon},
        {"AtTheRouteLimit", [](Json& d) { d["data"]["routes"] = manyRoutes(256); }, ""},
        {"PastTheRouteLimit", [](Json& d) { d["data"]["routes"] = manyRoutes(257); }, kCon},
        {"OtherDevice", [](Json& d) { d["data"]["device_id"] = "x"; }, kCon},
        {"VpnIdOfAnotherAccount", [](Json& d) { route(d, 0)["id"] = "vpn:acct-2"; }, kIdn},
        {"DuplicateId", [](Json& d) { route(d, 1)["id"] = "lan:x"; d["data"]["routes"].push_back(route(d, 1)); route(d, 2)["cidr"] = "10.30.0.0/16"; }, kIdn},
        {"RevisionZero", [](Json& d) { route(d, 1)["revision"] = 0; }, kIdn},
        {"KindWan", [](Json& d) { route(d, 1)["kind"] = "wan"; route(d, 1)["id"] = "wan:"; }, kIdn},
        {"HostBitsSet", [](Json& d) { route(d, 0)["cidr"] = "10.0.0.1/24"; }, kPrefix},
        {"CapturesTheServer", [](Json& d) { route(d, 1)["cidr"] = "203.0.113.0/24"; },
         "route sync would capture a protected VPN or control endpoint"},
        {"CapturesAMappedAddress", [](Json& d) { route(d, 1)["cidr"] = "198.51.100.0/24"; },
         "route sync would capture a protected VPN or control endpoint"},
        {"Overlapping", [](Json& d) { route(d, 0)["cidr"] = "10.0.0.0/8"; route(d, 1)["cidr"] = "10.1.0.0/16"; },
         "route sync contains duplicate or overlapping prefixes"},
    }),
    [](const ::testing::TestParamInfo<GrantRow>& info) { return std::string(info.param.name); });

// A hostile server's grant of 100,000 routes whose body is cut off after
// them: the decoder refuses it at the 257th route, before it has read (or
// kept) the rest, so it never reaches the damage at the end.
TEST(DecodeRouteSyncGrantLimit, StopsReadingAtTheRouteLimit) {
  Json head = grantJson();
  head["data"].erase("routes");
  std::string body = head.dump();
  body.resize(body.size() - 2);  // reopen "data"
  body += R"(,"routes":[)";
  // All copies share one id and prefix, so a check of identities or overlaps would object at the
  // second route. Getting kCon instead shows that the count is what stops the decoder.
  const std::string one = R"({"id":"lan:x","kind":"lan","account_id":"acct-1","cidr":"10.1.0.0/24","revision":1},)";
  body.reserve(body.size() + 100000 * one.size() + 8);
  for (int i = 0; i < 100000; ++i) body += one;
  body += "<cut off";
  auto g = decodeRouteSyncGrant(body, grantConfig(), {"203.0.113.7"});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), kCon);
}

// Stands in for the code that changes the host's routes. A call is stored before its failure is
// decided, so a failed withdrawal still counts. The mutex is needed because the loop thread calls
// Apply while the test thread polls snapshot.
class RecordingApplier : public routeSyncApplier {
 public:
  Error Apply(const ContextPtr&, const std::vector<std::string>& prefixes) override {
    std::lock_guard lock(mu);
    calls.push_back(prefixes);
    // An empty prefix list is the request to withdraw everything. Only that request can be made to
    // fail; installing routes still works with failWithdraw set.
    if (prefixes.empty() && failWithdraw) return Error::New("route 10.20.0.0/16 was changed by another owner; retaining it and its journal");
    return {};
  }
  std::vector<std::vector<std::string>> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  bool failWithdraw = false;
};

using fakes::eventually;

// Runs the renewal loop on a second thread with a manual clock, so five-second waits take no real
// time. Once the loop runs, mu guards the fetch counter, the failure switch and the reports;
// closedCount is atomic instead. The applier is declared before the session that is given its
// address, and so outlives it.
class RenewalLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteSyncSessionDeps deps;
    deps.clock = clock;
    deps.failClosed = [this] { ++closedCount; };
    deps.fetch = [this](const ContextPtr&) {
      routeSyncFetchResult r;
      r.requestedAt = clock->monotonicNow();
      std::lock_guard lock(mu);
      ++fetches;
      if (failFetch) {
        r.err = Error::New("route synchronization was rejected");
      } else {
        r.grant.config_version = kVersion;
        r.grant.valid_for_seconds = validFor;
        // The routes come with the higher prefix first, so the sorted list expected from Apply
        // proves that the session orders them and does not pass them on as received.
        r.grant.routes = {{"lan:b", "lan", "acct-1", "192.168.50.0/24", 1}, {"vpn:acct-1", "vpn", "acct-1", "10.20.0.0/16", 1}};
      }
      return r;
    };
    session = std::make_unique<routeSyncSession>(routeSyncTarget{.config = grantConfig()}, &applier, std::move(deps));
  }
  void start() {
    loop = std::thread([this] {
      session->run(ctx.ctx, [this](const Error& e) {
        std::lock_guard lock(mu);
        reports.push_back(e.message());
      });
    });
  }
  // Runs after a failed ASSERT as well. Cancelling comes first because join would otherwise wait
  // on a loop that is still running, and destroying a joinable std::thread ends the process. Tests
  // that have already joined skip the join.
  void TearDown() override {
    ctx.cancel();
    if (loop.joinable()) loop.join();
  }
  int fetchCount() {
    std::lock_guard lock(mu);
    return fetches;
  }
  std::vector<std::string> reported() {
    std::lock_guard lock(mu);
    return reports;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RecordingApplier applier;
  std::unique_ptr<routeSyncSession> session;
  CancelableContext ctx = WithCancel(Background());
  std::thread loop;
  std::mutex mu;
  int fetches = 0;
  bool failFetch = false;
  int64_t validFor = 15;
  std::vector<std::string> reports;
  std::atomic<int> closedCount{0};
};

TEST_F(RenewalLoopTest, AppliesSortedGrantsAndRenewsEveryFiveSeconds) {
  start();
  ASSERT_TRUE(eventually([&] { return applier.snapshot().size() == 1; }));
  EXPECT_EQ(applier.snapshot()[0], (std::vector<std::string>{"10.20.0.0/16", "192.168.50.0/24"}));
  // The loop must be asleep before time moves. If the clock were advanced earlier, the loop could
  // work out its wait from the later time, and the steps of 4900 and 100 ms would not add up to
  // one renewal.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::milliseconds(4900));
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_EQ(fetchCount(), 1) << "no renewal before 5 s";
  clock->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return applier.snapshot().size() == 2; }));
  EXPECT_EQ(fetchCount(), 2);
  // Leaving the loop triggers one last Apply with no prefixes. Joining makes sure it is recorded
  // before the count of three: two grants and the withdrawal.
  ctx.cancel();
  loop.join();
  auto calls = applier.snapshot();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls.back().empty()) << "leaving the loop withdraws";
  EXPECT_TRUE(reported().empty());
}

// With the usual 15 seconds, half the validity is 7.5 seconds and the five-second interval comes
// first. With 4 seconds the half is 2, so the second fetch is due after 2000 ms. validFor is set
// before start(), while no other thread reads it.
TEST_F(RenewalLoopTest, AShortValidityRenewsHalfWay) {
  validFor = 4;
  start();
  ASSERT_TRUE(eventually([&] { return applier.snapshot().size() == 1; }));
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::milliseconds(2000));
  ASSERT_TRUE(eventually([&] { return fetchCount() == 2; }));
}

// The grant is applied at 0 s, the fetch at 5 s fails and leads to an empty Apply and one report,
// and the third fetch follows at 10 s. The report carries a fixed text, not the fetch's own error.
// The tunnel stays open because the withdrawal itself succeeded.
TEST_F(RenewalLoopTest, AFailedRenewalWithdrawsReportsAndRetriesAfterFiveSeconds) {
  start();
  ASSERT_TRUE(eventually([&] { return applier.snapshot().size() == 1; }));
  {
    std::lock_guard lock(mu);
    failFetch = true;
  }
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return applier.snapshot().size() == 2; }));
  EXPECT_TRUE(applier.snapshot()[1].empty());
  ASSERT_TRUE(eventually([&] { return reported().size() == 1; }));
  EXPECT_EQ(reported()[0], "route synchronization failed or grant expired; local routes withdrawn");
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return fetchCount() == 3; }));
  EXPECT_EQ(closedCount.load(), 0);
}

// Even the first fetch fails, so no grant is applied and the withdrawal is the first Apply call.
// When that fails the loop closes the tunnel and returns by itself, which is why the test joins
// without cancelling; a loop that went on would hang it.
TEST_F(RenewalLoopTest, AFailedWithdrawalClosesTheTunnelOnceAndEndsTheLoop) {
  applier.failWithdraw = true;
  {
    std::lock_guard lock(mu);
    failFetch = true;
  }
  start();
  loop.join();
  EXPECT_EQ(closedCount.load(), 1);
  auto r = reported();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], "cannot withdraw synchronized routes; this tunnel was closed and its journal retained for cleanup");
  EXPECT_EQ(applier.snapshot().size(), 1u) << "no second withdrawal after failing closed";
}

TEST_F(RenewalLoopTest, AWithdrawalThatFailsAfterTheLoopEndedClosesTheTunnelWithoutAReport) {
  start();
  ASSERT_TRUE(eventually([&] { return applier.snapshot().size() == 1; }));
  applier.failWithdraw = true;
  ctx.cancel();
  loop.join();
  EXPECT_EQ(closedCount.load(), 1) << "the routes it cannot vouch for still close the tunnel";
  EXPECT_TRUE(reported().empty()) << "nothing is reported once the loop's context has ended";
}

// Fetches over real TLS from a server on the loopback interface. The members depend on their
// declaration order: the certificate is made in dir and the server is built from it, and
// destruction runs the other way round.
class RouteSyncFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  // A session whose connections are pinned to `pinned`.
  std::unique_ptr<routeSyncSession> session(std::vector<std::string> pinned = {"127.0.0.1"}) {
    // The endpoint and the pinned host and port must name the same destination, since the dialer
    // refuses any other. No applier is given because these tests call fetch alone and install no
    // routes.
    routeSyncTarget t;
    t.config = grantConfig();
    t.binding = std::string(64, 'b');
    t.endpoint = "https://LocalHost:" + std::to_string(server.port()) + "/api/v1/devices/routes";
    t.pinnedHost = "LocalHost";
    t.pinnedPort = std::to_string(server.port());
    t.pinnedAddresses = std::move(pinned);
    t.protectedAddresses = {"203.0.113.7"};
    t.tls = *enrollmentTLS(cert.certPath);
    return std::make_unique<routeSyncSession>(std::move(t), nullptr);
  }
  testing::ScratchDir dir;
  testing::TestCertificate cert = testing::makeTestCertificate(dir.path());
  testing::TestHTTPSServer server{cert};
};

TEST_F(RouteSyncFetchTest, PostsTheBindingWithBasicAuthToThePinnedAddress) {
  std::string auth, body;
  server.server().Post("/api/v1/devices/routes", [&](const httplib::Request& req, httplib::Response& res) {
    auth = req.get_header_value("Authorization");
    body = req.body;
    res.set_content(grantJson().dump(), "application/json");
  });
  auto r = session()->fetch(Background());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.grant.routes.size(), 2u);
  EXPECT_EQ(body, std::string(R"({"account_id":"acct-1","device_id":")") + kDevice + R"(","session_binding":")" +
                      std::string(64, 'b') + R"("})");
  // base64("device_00112233445566778899aabbccddeeff:pw")
  EXPECT_EQ(auth, "Basic ZGV2aWNlXzAwMTEyMjMzNDQ1NTY2Nzc4ODk5YWFiYmNjZGRlZWZmOnB3");
}

TEST_F(RouteSyncFetchTest, MapsFailuresToFixedTexts) {
  struct Case {
    int status;
    std::string body;
    std::string location;
    const char* error;
  };
  // The 201 carries a valid grant, so its status alone causes the refusal. The third body is one
  // byte over the limit and is reported by size, not as bad JSON. The last two pass the status and
  // size checks and fail in decoding, where excessive nesting adds its own reason to the envelope
  // message.
  std::vector<Case> cases = {
      {201, grantJson().dump(), "", "route synchronization was rejected"},
      {302, "", "https://127.0.0.1:1/x", "route synchronization request failed"},
      {200, std::string(kMaxRouteSyncResponseBytes + 1, ' '), "", "invalid route synchronization response size"},
      {200, R"({"success":false})", "", "invalid route sync response envelope"},
      {200, R"({"success":true,"data":{"routes":)" + fakes::nestedArrays() + "}}", "",
       "invalid route sync response envelope: route sync answer nested too deeply"},
  };
  size_t i = 0;
  server.server().Post("/api/v1/devices/routes", [&](const httplib::Request&, httplib::Response& res) {
    res.status = cases[i].status;
    if (!cases[i].location.empty()) res.set_header("Location", cases[i].location);
    res.set_content(cases[i].body, "application/json");
  });
  auto sess = session();
  for (; i < cases.size(); ++i) {
    EXPECT_EQ(sess->fetch(Background()).err.message(), cases[i].error) << i;
  }
  // Nothing listens there.
  EXPECT_EQ(session({"127.0.0.2"})->fetch(Background()).err.message(), "route synchronization request failed");
}

TEST_F(RouteSyncFetchTest, EachPinnedAddressIsTriedInTurn) {
  server.server().Post("/api/v1/devices/routes", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(grantJson().dump(), "application/json");
  });
  auto r = session({"127.0.0.2", "127.0.0.1"})->fetch(Background());  // the first refuses
  EXPECT_FALSE(r.err) << r.err.message();
}

// The dial function reaches only the control host's name and port, through
// the pinned addresses alone.
TEST(PinnedRouteSyncDialerTest, ReachesOnlyTheControlHostThroughItsPinnedAddresses) {
  // Nothing accepts on this socket. The kernel completes connections while the backlog has room,
  // and 8 is enough for the two rows that succeed.
  const fakes::LoopbackSocket listener = fakes::openLoopbackSocket(SOCK_STREAM, {.backlog = 8});
  const std::string port = std::to_string(listener.port);

  auto dial = pinnedRouteSyncDialer("Control.Example", port, {"127.0.0.2", "127.0.0.1"});
  struct Row {
    std::string destination;
    const char* error;  // "" when the dial succeeds
  };
  // Host names match without regard to case, while the port must match whole: with port 5000 the
  // fourth row asks for 15000. A destination without a port is refused too.
  const std::vector<Row> rows = {
      {"control.example:" + port, ""},
      {"CONTROL.EXAMPLE:" + port, ""},
      {"other.example:" + port, "unexpected route sync transport destination"},
      {"control.example:1" + port, "unexpected route sync transport destination"},
      {"control.example", "unexpected route sync transport destination"},
  };
  for (const auto& row : rows) {
    auto fd = dial(Background(), row.destination);
    if (row.error[0] == 0) {
      EXPECT_TRUE(fd) << row.destination << ": " << fd.error().message();
    } else {
      ASSERT_FALSE(fd) << row.destination;
      EXPECT_EQ(fd.error().message(), row.error) << row.destination;
    }
  }
  auto none = pinnedRouteSyncDialer("control.example", port, {"127.0.0.2", "127.0.0.3"});
  EXPECT_EQ(none(Background(), "control.example:" + port).error().message(), "cannot reach pinned route sync endpoint");
  auto ended = WithCancel(Background());
  ended.cancel();
  EXPECT_EQ(dial(ended.ctx, "control.example:" + port).error().message(), "cannot reach pinned route sync endpoint");
  auto defaultPort = pinnedRouteSyncDialer("control.example", "", {"127.0.0.2"});
  EXPECT_EQ(defaultPort(Background(), "control.example:8443").error().message(),
            "unexpected route sync transport destination")
      << "no port in the address means 443";
}

// The protected-address lookups: a literal is taken as it is, mapped forms
// become IPv4, and a lookup still waiting for its servers ends with the
// limit.
TEST(ResolveRouteSyncHostTest, LiteralsMappedAnswersAndAHangingLookup) {
  int calls = 0;
  RouteSyncLookup counting = [&](const ContextPtr&, const std::string&) -> Result<std::vector<std::string>> {
    ++calls;
    return std::vector<std::string>{"::ffff:192.0.2.1", "192.0.2.1", "2001:db8::1"};
  };
  EXPECT_EQ(*resolveRouteSyncHostWith(Background(), "198.51.100.4", counting), std::vector<std::string>{"198.51.100.4"});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*resolveRouteSyncHostWith(Background(), "ctl.example", counting),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  // A lookup that succeeds with no addresses must count as a failure; otherwise the endpoint would
  // silently go without protection.
  RouteSyncLookup empty = [](const ContextPtr&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  EXPECT_EQ(resolveRouteSyncHostWith(Background(), "ctl.example", empty).error().message(),
            "cannot resolve route sync protected endpoint");

  // Silent servers: the lookup ends only with its context.
  RouteSyncLookup hanging = [](const ContextPtr& ctx, const std::string& host) -> Result<std::vector<std::string>> {
    ctx->wait();
    return Fail(Error::Wrap("lookup " + host, ctx->err()));
  };
  auto limit = WithTimeout(Background(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  auto r = resolveRouteSyncHostWith(limit.ctx, "ctl.example", hanging);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot resolve route sync protected endpoint");
  EXPECT_LT(took, std::chrono::seconds(3)) << "given up at the limit";

  // The session's builder bounds both lookups together by its caller's context.
  Config c = grantConfig();
  c.RouteSync.control_url = "https://ctl.example";
  auto shortCall = WithTimeout(Background(), std::chrono::milliseconds(200));
  auto built = detail::buildRouteSyncTarget(c, std::string(64, 'c'), "203.0.113.7:443", shortCall.ctx, hanging);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "cannot resolve route sync protected endpoint");
}

TEST(BuildRouteSyncSessionTest, AnUnknownLiveServerAddressIsRefused) {
  Config c = grantConfig();
  for (const std::string live : {"", "not-an-address:443"}) {
    auto s = detail::buildRouteSyncTarget(c, std::string(64, 'c'), live);
    ASSERT_FALSE(s) << live;
    EXPECT_EQ(s.error().message(), "cannot identify current VPN server address") << live;
  }
  auto withPort = detail::buildRouteSyncTarget(c, std::string(64, 'c'), "[2001:db8::7]:443");
  ASSERT_TRUE(withPort) << withPort.error().message();
  EXPECT_EQ(withPort->protectedAddresses.back(), "2001:db8::7");
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

TEST(BuildRouteSyncSessionTest, DerivesTheRoutesAddressAndProtectsControlServerAndLivePeer) {
  Config c = grantConfig();
  c.RouteSync.control_url = "https://127.0.0.1:8443/tenant/";
  auto s = detail::buildRouteSyncTarget(c, std::string(64, 'c'), "::ffff:198.51.100.9");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->endpoint, "https://127.0.0.1:8443/tenant/api/v1/devices/routes");
  EXPECT_EQ(s->pinnedHost, "127.0.0.1");
  EXPECT_EQ(s->pinnedPort, "8443");
  // In order: the control host from the URL, the server address from the configuration, and the
  // live peer with its mapped form reduced to IPv4.
  EXPECT_EQ(s->protectedAddresses, (std::vector<std::string>{"127.0.0.1", "203.0.113.7", "198.51.100.9"}));
  EXPECT_EQ(s->config.RouteSync.state_file, std::string("/var/run/harborline-routes/") + kDevice + ".json");
}

// The tunnel is null in all three calls, yet the first two report the configuration, so the switch
// and the URL are both checked before the tunnel. Rebuilding the configuration between calls
// leaves one reason for each refusal.
TEST(NewRouteSyncSessionTest, ChecksTheConfigurationBeforeTheTunnel) {
  Config c = grantConfig();
  c.RouteSync.enabled = false;
  RecordingApplier applier;
  auto disabled = newRouteSyncSession(Background(), c, nullptr, &applier);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "route sync is disabled");
  c = grantConfig();
  c.RouteSync.control_url = "http://127.0.0.1";
  EXPECT_EQ(newRouteSyncSession(Background(), c, nullptr, &applier).error().message(),
            "route_sync.control_url must be an HTTPS control API base URL");
  c = grantConfig();
  EXPECT_EQ(newRouteSyncSession(Background(), c, nullptr, &applier).error().message(),
            "route sync requires a current TLS tunnel");
}

}  // namespace
}  // namespace tessaro
