/*
 * Drives the exit API client end to end against a real HTTPS server on the loopback address, and
 * checks the functions that build an origin from text and from a device configuration. Each server
 * test sets a canned answer, calls the client and reads back what the server recorded: the last
 * request and the number of requests. Outcomes are compared as short error codes, with an empty
 * code for success. Tables of rows cover the origin rules, the mapping of answers to codes and the
 * relay origin.
 */
#include "netexit/exit_api.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/hostile_json.h"
#include "netexit/exit_rules.h"
#include "netexit/exit_test_support.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testsupport::TestCert;
using namespace std::chrono_literals;

// The certificate and its files are static and shared by the tests of a suite, while server, port
// and client are new for each test. ExitAPIAnswers inherits the static setup, so GoogleTest runs
// it again for that suite.
class ExitAPI : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert = new TestCert();
    // The process id keeps test processes that run side by side out of each other's files.
    dir = fs::path(testing::TempDir()) / ("exit-api-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Each temporary stream closes at the end of its statement, so both PEM files are complete
    // before SSLServer opens them by path.
    std::ofstream(dir / "cert.pem") << cert->certPem;
    std::ofstream(dir / "key.pem") << cert->keyPem;
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir);
    delete cert;
  }
  void SetUp() override {
    server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    ASSERT_TRUE(server->is_valid());
    // The handler runs under the lock, after the request is copied. It must be set through
    // answer() before a request arrives, as calling an empty std::function throws.
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      std::lock_guard lock(lastMu);
      last = req;
      handler(req, res);
    };
    server->Get(".*", route);
    server->Post(".*", route);
    // Binding before the thread starts makes the port known here, and the system picks a free one,
    // so parallel runs do not collide.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(1ms);
    api.base = "https://127.0.0.1:" + std::to_string(port);
    api.roots = cert->certPem;
  }
  void TearDown() override {
    // stop() makes the listening call return; otherwise join() would block, and a std::thread
    // destroyed unjoined ends the process.
    server->stop();
    thread.join();
  }
  void answer(int status, std::string body) {
    // Status and body are captured by value because the handler outlives this call. Swap it
    // between requests, not during one: the assignment takes no lock.
    handler = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  // Wraps the configuration in a success envelope. The far expiry keeps it current, so a refusal
  // comes from the device, host, port or TLS flag a test passes.
  static std::string deviceConfig(std::string_view device, std::string_view host, int port, bool tls,
                                  std::string_view expires = "2099-01-01T00:00:00Z") {
    Json data = {{"device_id", device}, {"sstp_middle_host", host}, {"sstp_middle_port", port},
                 {"sstp_middle_tls", tls}, {"sstp_device_token", "dev-tok"},
                 {"tunnel_token", "tun-tok"}, {"expires_at", expires}};
    return encodeJsonCompact(Json{{"code", 0}, {"data", data}});
  }
  std::string code(const Error& err) { return exitsdk::codeOf(err); }

  static inline TestCert* cert = nullptr;
  static inline fs::path dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<int> requests{0};
  std::mutex lastMu;  // the server thread writes what the test reads
  httplib::Request last;
  std::function<void(const httplib::Request&, httplib::Response&)> handler;
  networkExitAPI api;
};

struct OriginCase {
  // GoogleTest prints a failing parameter through this, so the report shows the row's name.
  friend void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }
  std::string name, input, output;  // output "" means refused
};
class ExitOrigin : public testing::TestWithParam<OriginCase> {};
TEST_P(ExitOrigin, CanonicalisesOnlyBareHttpsOrigins) {
  auto got = canonicalExitOrigin(GetParam().input);
  if (GetParam().output.empty()) {
    // The streamed value is evaluated only when the assertion fails, which is just when there is
    // one to show.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), "invalid_options");
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, GetParam().output);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitOrigin,
    testing::ValuesIn(std::vector<OriginCase>{
        {"upperHost443Slash", "https://API.Example.COM:443/", "https://api.example.com"},
        {"keepsOtherPort", "https://h:8443", "https://h:8443"},
        {"ipv6", "https://[FD00::1]:8443", "https://[fd00::1]:8443"},
        {"http", "http://api.example.com", ""},
        {"userInfo", "https://u:p@api.example.com", ""},
        {"longerPath", "https://api.example.com/v1", ""},
        {"query", "https://api.example.com/?a=1", ""},
        {"fragment", "https://api.example.com#x", ""},
        {"port0", "https://api.example.com:0", ""},
        {"port65536", "https://api.example.com:65536", ""},
        {"noHost", "https://:443", ""},
        {"opaque", "https:api.example.com", ""},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ExitOriginDefault, EmptyBaseUsesTheBuiltInOrigin) {
  EXPECT_EQ(*canonicalExitOrigin(""), std::string(kDefaultExitAPIBase));
}

struct AnswerCase {
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  int status;
  std::string body;
  std::string code;
};
// Takes the parameter through WithParamInterface because ExitAPI already is a testing::Test;
// TestWithParam would add a second one.
class ExitAPIAnswers : public ExitAPI, public testing::WithParamInterface<AnswerCase> {};
TEST_P(ExitAPIAnswers, MapsStatusesAndEnvelopesToCodes) {
  answer(GetParam().status, GetParam().body);
  Json data;
  Error err = api.request(Background(), nullptr, "POST", "/x", "", "", Json::object(), &data);
  EXPECT_EQ(code(err), GetParam().code);
}
// A 200 status is not enough: the envelope needs a code, and code 0 needs data that is not null.
// The oversized body is well-formed with code 0, so its length, 524288 characters plus the
// envelope, is the only ground for refusing it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitAPIAnswers,
    testing::ValuesIn(std::vector<AnswerCase>{
        {"ok", 200, R"({"code":0,"data":{"a":1}})", ""},
        {"expired", 200, R"({"code":1011})", "identity_expired"},
        {"otherCode", 200, R"({"code":5})", "identity_required"},
        {"nullData", 200, R"({"code":0,"data":null})", "protocol_rejected"},
        {"missingCode", 200, R"({"data":{}})", "protocol_rejected"},
        {"notJson", 200, "<html>", "protocol_rejected"},
        {"redirect", 302, "{}", "protocol_rejected"},
        {"notFound", 404, "{}", "protocol_rejected"},
        {"unauthorized", 401, "{}", "identity_required"},
        {"forbidden", 403, "{}", "authorization_revoked"},
        {"conflict", 409, "{}", "identity_conflict"},
        {"tooMany", 429, "{}", "backend_unavailable"},
        {"unavailable", 503, "{}", "backend_unavailable"},
        {"bodyTooLarge", 200, R"({"code":0,"data":")" + std::string(524288, 'x') + R"("})", "protocol_rejected"},
        // Refused before anything is built: the caller learns no more than the code.
        {"nestedTooDeeply", 200, R"({"code":0,"data":)" + fakes::nestedArrays() + "}", "protocol_rejected"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ExitAPI, LoginSendsTheAccountAndChecksTheGrant) {
  answer(200, R"({"code":0,"data":{"uid":"owner-1","token":"sign-in"}})");
  // The quote in the password shows that the body is built with JSON escaping.
  NetworkExitLoginRequest req{"", "alice", "pa\"ss", "Mac"};
  auto grant = api.login(Background(), nullptr, req);
  ASSERT_TRUE(grant.has_value()) << grant.error().message();
  EXPECT_EQ(grant->uid, "owner-1");
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.path, "/api/login");
  EXPECT_EQ(last.body, R"({"password":"pa\"ss","platform":"windows_harborline","username":"alice"})");
  EXPECT_EQ(last.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(last.has_header("Token"));

  // Status and envelope are fine here; the space in the uid alone makes the grant unacceptable.
  answer(200, R"({"code":0,"data":{"uid":"bad id","token":"t"}})");
  EXPECT_EQ(code(api.login(Background(), nullptr, req).error()), "protocol_rejected");

  // The unchanged count proves that an empty password is refused locally, before a request is
  // sent.
  int before = requests;
  EXPECT_EQ(code(api.login(Background(), nullptr, {"", "alice", "", "Mac"}).error()), "invalid_options");
  EXPECT_EQ(requests, before);
  std::ostringstream os;
  // Streaming gives fixed labels, so user name, password and token stay out of logs.
  os << req << *grant;
  EXPECT_EQ(os.str(), "[network exit login][network exit login grant]");
}

TEST_F(ExitAPI, RegisterSendsTheDeviceAndReturnsTheRelayOrigin) {
  answer(200, deviceConfig("dev-1", "Relay.Example", 443, true));
  std::string hardware = "windows-hw-sha256-" + std::string(64, 'a');
  exitDeviceConfig config;
  Error err = api.registerDevice(Background(), nullptr, {"owner", "sign-in"}, "My Mac", hardware, config);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(*config.controlURL(), "https://relay.example");
  EXPECT_EQ(last.path, "/api/user/devices/register");
  EXPECT_EQ(last.get_header_value("Token"), "sign-in");
  EXPECT_EQ(last.get_header_value("X-Register-Source"), "windows_harborline");
  auto body = *parseJson(last.body);
  // The install id keeps the 64 characters after the hardware prefix and puts its own prefix
  // before them.
  EXPECT_EQ(body["install_id"], "harborline-" + std::string(64, 'a'));
  EXPECT_EQ(body["device_fingerprint"], "quorvane-harborline/1.2.27");
  EXPECT_EQ(body["platform"], "windows");

  EXPECT_EQ(code(api.registerDevice(Background(), nullptr, {"owner", "sign-in"}, "My Mac", "short", config)),
            "invalid_options");
  // The same call now fails through the server's answer, with TLS off, hence protocol_rejected;
  // the malformed hardware id above was the caller's fault, hence invalid_options.
  answer(200, deviceConfig("dev-1", "relay", 443, false));
  EXPECT_EQ(code(api.registerDevice(Background(), nullptr, {"owner", "sign-in"}, "My Mac", hardware, config)),
            "protocol_rejected");
}

TEST_F(ExitAPI, RefreshUsesBearerTokenAndChecksTheDevice) {
  answer(200, deviceConfig("dev-1", "fd00::5", 8443, true));
  exitDeviceConfig config;
  ASSERT_TRUE(api.refresh(Background(), nullptr, "dev-1", "refresh-tok", config).ok());
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.path, "/api/device/devices/dev-1/config");
  EXPECT_EQ(last.get_header_value("Authorization"), "Bearer refresh-tok");
  EXPECT_FALSE(last.has_header("Token"));
  // A bare IPv6 host needs brackets in a URL, or its colons would run into the port.
  EXPECT_EQ(*config.controlURL(), "https://[fd00::5]:8443");

  answer(200, deviceConfig("dev-2", "relay", 443, true));
  EXPECT_EQ(code(api.refresh(Background(), nullptr, "dev-1", "refresh-tok", config)), "identity_conflict");
  // The server still answers for dev-2, which would give identity_conflict; identity_required
  // shows that the malformed id is caught first.
  EXPECT_EQ(code(api.refresh(Background(), nullptr, "dev 1", "refresh-tok", config)), "identity_required");
}

TEST_F(ExitAPI, UnusableTokenFailsBeforeAnyConnection) {
  answer(200, R"({"code":0,"data":{}})");
  Error err = api.request(Background(), nullptr, "GET", "/x", std::string(1025, 't'), "", std::nullopt, nullptr);
  EXPECT_EQ(code(err), "credential_unavailable");
  // A line break inside a header value would end the header early, so such a token must not reach
  // the wire.
  err = api.request(Background(), nullptr, "GET", "/x", "a\nb", "", std::nullopt, nullptr);
  EXPECT_EQ(code(err), "credential_unavailable");
  EXPECT_EQ(requests, 0);
}

TEST_F(ExitAPI, TransportFailuresAreClassified) {
  answer(200, R"({"code":0,"data":{}})");
  networkExitAPI untrusted{api.base, ""};  // system roots do not know our certificate
  EXPECT_EQ(code(untrusted.request(Background(), nullptr, "GET", "/x", "", "", std::nullopt, nullptr)),
            "protocol_rejected");
  // Cancelling before the call makes the outcome independent of timing.
  auto done = WithCancel(Background());
  done.cancel();
  EXPECT_EQ(code(api.request(done.ctx, nullptr, "GET", "/x", "", "", std::nullopt, nullptr)),
            "backend_unavailable");
  // The value alone has 16384 characters, so key, quotes and braces bring the encoded body to
  // 16394 bytes, which the client refuses as the caller's mistake.
  EXPECT_EQ(code(api.request(Background(), nullptr, "POST", "/x", "", "",
                             Json{{"big", std::string(16384, 'x')}}, nullptr)),
            "invalid_options");
}

// Opens ordinary sockets and counts them, so a test can tell whether the client dialled through
// the path it was given.
class RecordingPath : public exitsdk::NetworkPath {
 public:
  int openSocket(int family, int socktype, int protocol) override {
    ++opened;
    return ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  }
  int opened = 0;
};

TEST_F(ExitAPI, ConnectionsAreDialledThroughTheNetworkPath) {
  answer(200, R"({"code":0,"data":{}})");
  RecordingPath path;
  EXPECT_TRUE(api.request(Background(), &path, "GET", "/x", "", "", std::nullopt, nullptr).ok());
  EXPECT_EQ(path.opened, 1);
}

struct RelayCase {
  friend void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  // Alters one valid baseline, so a refused row has a single cause.
  std::function<void(exitDeviceConfig&)> change;
  std::string result;  // an origin, or an error code
};
class ExitRelayOrigin : public testing::TestWithParam<RelayCase> {};
TEST_P(ExitRelayOrigin, BuildsTheRelayOriginFromAValidConfiguration) {
  // A fixed time is passed to controlURL, so the expiry rows do not depend on the clock.
  const WallTime now = *parseRFC3339("2030-01-01T00:00:00Z");
  exitDeviceConfig c{"dev-1", "relay.example", 443, true, "dev-tok", "tun-tok", now + 1h};
  GetParam().change(c);
  auto got = c.controlURL(now);
  EXPECT_EQ(got ? *got : got.error().message(), GetParam().result);
}
// The baseline expires at now + 1h, so taking off 1h + 1s leaves it one second past and gives
// identity_expired. A zero expiry counts as malformed, not as old. The tunnel token is checked
// although it does not appear in the origin.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitRelayOrigin,
    testing::ValuesIn(std::vector<RelayCase>{
        {"hostName443", [](auto& c) { c.sstp_middle_host = "Relay.EXAMPLE"; }, "https://relay.example"},
        {"ipv6Port", [](auto& c) { c.sstp_middle_host = "fd00::1"; c.sstp_middle_port = 8443; }, "https://[fd00::1]:8443"},
        {"bracketedIPv6", [](auto& c) { c.sstp_middle_host = "[fd00::1]"; }, "https://[fd00::1]"},
        {"tlsOff", [](auto& c) { c.sstp_middle_tls = false; }, "protocol_rejected"},
        {"expiredSecondAgo", [](auto& c) { c.expires_at -= 1h + 1s; }, "identity_expired"},
        {"zeroExpiry", [](auto& c) { c.expires_at = WallTime{}; }, "protocol_rejected"},
        {"hostWithAt", [](auto& c) { c.sstp_middle_host = "a@b"; }, "protocol_rejected"},
        {"port0", [](auto& c) { c.sstp_middle_port = 0; }, "protocol_rejected"},
        {"badToken", [](auto& c) { c.tunnel_token = ""; }, "protocol_rejected"},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
