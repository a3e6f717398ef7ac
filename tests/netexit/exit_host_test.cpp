/*
 * Drives the exit host through sign-in, start, stop, refresh, resume and shutdown against a TLS
 * server on loopback, with test doubles for the engine, the network and the credential store. The
 * fixture builds one store in a per-test directory and hands it to the host, so a test acts
 * through the host and then reads the outcome back through the store, the stored secrets or the
 * engine's call log. Clock and hardware identity are callbacks over fixture fields, so a test can
 * change them after the host exists. Starting and the resume setting are refused without a stored
 * identity, so signIn comes first in tests that need one.
 */
#include "netexit/exit_host.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "netexit/exit_rules.h"
#include "netexit/exit_test_engine.h"
#include "netexit/exit_test_support.h"
#include "runtime/format.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::MemoryCredentials;
using testsupport::TestCert;

// The store refuses a state whose hardware ID has a shorter digest part, so the 64 characters
// matter: with fewer, a saved sign-in could not be loaded again.
const std::string kHardware = "windows-hw-sha256-" + std::string(64, 'b');

// Registration and refresh answer in this one shape. The arguments are what the tests vary: the
// sstp token is what the store's Read later returns, the refresh token comes back as the Bearer
// header, and the expiry decides whether Resolve renews.
std::string deviceConfig(std::string_view device, std::string_view sstp, std::string_view refresh,
                         std::string_view expires) {
  Json data = {{"device_id", device}, {"sstp_middle_host", "relay.example"}, {"sstp_middle_port", 443},
               {"sstp_middle_tls", true}, {"sstp_device_token", sstp}, {"tunnel_token", refresh},
               {"expires_at", expires}};
  return encodeJsonCompact(Json{{"code", 0}, {"data", data}});
}

// A local identity API: sign-in, device registration and configuration
// refresh, each answer replaceable by a test.
class IdentityServer {
 public:
  explicit IdentityServer(const fs::path& dir) {
    // The server takes file paths, not PEM text. Both temporary streams are destroyed at the end
    // of their statements, so the files are flushed and closed before the server opens them.
    std::ofstream(dir / "cert.pem") << cert.certPem;
    std::ofstream(dir / "key.pem") << cert.keyPem;
    server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    server->Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
      ++logins;
      // Runs on a server thread before the answer is written, so a test can keep a sign-in in
      // flight. Set it before login begins, since nothing guards the assignment.
      if (holdLogin) holdLogin(req);
      res.set_content(R"({"code":0,"data":{"uid":"owner-1","token":"sign-in-token"}})", "application/json");
    });
    server->Post("/api/user/devices/register", [this](const httplib::Request&, httplib::Response& res) {
      ++registrations;
      res.set_content(deviceConfig("dev-1", "sstp-1", "refresh-1", "2099-01-01T00:00:00Z"), "application/json");
    });
    server->Get("/api/device/devices/dev-1/config", [this](const httplib::Request& req, httplib::Response& res) {
      ++refreshes;
      {
        // The handler runs on a server thread, so the header is stored under the lock.
        std::lock_guard lock(mu);
        lastAuthorization = req.get_header_value("Authorization");
      }
      res.set_content(refreshAnswer, "application/json");
    });
    // The system picks a free port, so tests running side by side do not collide. Binding before
    // the thread starts means base() has its port by the time the constructor returns.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~IdentityServer() {
    // Stopping makes listen_after_bind return, so the join can finish. Destroying the thread while
    // it is still joinable would end the process.
    server->stop();
    thread.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }

  TestCert cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<int> logins{0}, registrations{0}, refreshes{0};
  std::function<void(const httplib::Request&)> holdLogin;
  // Differs from the registration answer in both tokens and the expiry, so a refresh shows: sstp-1
  // becomes sstp-2 and 2099-01-01 becomes 2099-06-01.
  std::string refreshAnswer = deviceConfig("dev-1", "sstp-2", "refresh-2", "2099-06-01T00:00:00Z");
  std::mutex mu;
  std::string lastAuthorization;
};

// The members are public because the failure rows are plain lambdas that take an ExitHost& and
// change its fields from outside the class.
class ExitHost : public testing::Test {
 public:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("exit-host-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process ID may have left, which would otherwise
    // look like a stored identity.
    fs::remove_all(dir);
    // A parameterised test's name contains a slash, as in Name/starts, so the path can be more
    // than one level deep and needs create_directories.
    fs::create_directories(dir);
    // Must come before makeHost, which reads the server's certificate for its roots.
    identity = std::make_unique<IdentityServer>(dir);
    creds = std::make_shared<MemoryCredentials>();
    statePath = (dir / "state" / "network-exit.json").string();
    store = testsupport::makeExitStore(statePath, creds);
    runtime = std::make_shared<testengine::Runtime>();
    network = std::make_shared<testengine::Network>();
    host = makeHost();
  }
  void TearDown() override {
    // The host goes first, while the server and the fixture fields its callbacks read still exist.
    host.reset();
    identity.reset();
    fs::remove_all(dir);
  }
  // Each host made here shares the fixture's store, network and engine, so a replacement sees the
  // same saved state. Without sessions the handler stays null, and start then answers
  // protocol_unavailable.
  std::shared_ptr<exitEngineHost> makeHost(bool withSessions = true) {
    NetworkExitHostOptions o;
    o.store = store;
    o.network = network;
    // Reads hardwareError on each call, so a test can make the identity lookup fail after a
    // successful sign-in.
    o.hardware = [this](const ContextPtr&) -> Result<std::string> {
      if (hardwareError) return Fail(hardwareError);
      return kHardware;
    };
    // Makes the test server's own certificate the trust root, without which HTTPS to loopback
    // would fail verification.
    o.roots = identity->cert.certPem;
    if (withSessions) o.sessions = std::make_shared<testengine::Sessions>();
    o.runtime = runtime;
    o.now = [this] { return now; };
    return std::make_shared<exitEngineHost>(o);
  }
  // The spaces around the name are deliberate: the stored label is expected to be the trimmed
  // "alice". The base URL is built at call time, so a changed identity->port takes effect.
  NetworkExitLoginRequest request() { return {identity->base(), "  alice  ", "secret-password", "My Mac"}; }
  // Uses EXPECT because ASSERT returns void and cannot stand in a function that returns a value.
  NetworkExitIdentityInfo info() {
    NetworkExitIdentityInfo out;
    EXPECT_TRUE(store->info(Background(), out).ok());
    return out;
  }
  // Reads the raw file instead of going through the store, so a password written under an
  // unexpected key would be found too.
  std::string stateText() {
    std::ifstream in(statePath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void signIn() {
    auto got = host->login(Background(), request());
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }
  // Loads inside a store transaction and copies the state out through the capture. A load error
  // becomes the transaction's result, so it fails the EXPECT instead of passing as an empty state.
  exitStoredState stored() {
    exitStoredState out;
    EXPECT_TRUE(store->locked(Background(), [&] {
                       auto s = store->load();
                       if (s) out = *s;
                       return s ? Error{} : s.error();
                     }).ok());
    return out;
  }
  std::string code(const Error& err) { return exitsdk::codeOf(err); }

  fs::path dir;
  std::unique_ptr<IdentityServer> identity;
  std::shared_ptr<MemoryCredentials> creds;
  std::string statePath;
  std::shared_ptr<networkExitStore> store;
  std::shared_ptr<testengine::Runtime> runtime;
  std::shared_ptr<testengine::Network> network;
  std::shared_ptr<exitEngineHost> host;
  Error hardwareError;
  // Lies before the 2099 expiries in the server's answers, so a new sign-in counts as unexpired
  // until a test moves the clock.
  WallTime now = *parseRFC3339("2030-01-01T00:00:00Z");
};

// The engine is stopped once, with the reason user_stopped, and the network paths are closed again
// afterwards. One secret remains, holding sstp-1 from registration but neither the password nor
// the token that authorised the registration.
TEST_F(ExitHost, LoginStopsTheEngineSignsInAndKeepsOnlyTheDeviceTokens) {
  auto got = host->login(Background(), request());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->SignedIn);
  EXPECT_EQ(got->AccountLabel, "alice");
  EXPECT_EQ(got->OwnerID, "owner-1");
  EXPECT_EQ(got->DeviceID, "dev-1");
  EXPECT_EQ(runtime->callLog(), std::vector<std::string>{"stop:user_stopped"});
  EXPECT_TRUE(network->allPathsClosed());
  ASSERT_EQ(creds->secrets.size(), 1u);
  const std::string secret = creds->secrets.begin()->second;
  EXPECT_NE(secret.find("sstp-1"), std::string::npos);
  EXPECT_EQ(secret.find("sign-in-token"), std::string::npos);
  EXPECT_EQ(secret.find("secret-password"), std::string::npos);
  EXPECT_EQ(stateText().find("secret-password"), std::string::npos);
}

// The server answers owner-1 and dev-1 both times, so even a repeated sign-in to the same account
// counts as a replacement: request and resume setting are cleared, a new reference is used, and
// the old secret is deleted, not left on the retired list.
TEST_F(ExitHost, LoginOverAnotherIdentityWithdrawsItsIntentAndRetiresItsSecret) {
  signIn();
  ASSERT_TRUE(host->start(Background(), "platform_pool", true).has_value());
  const std::string oldRef = stored().credentialRef;
  signIn();
  auto state = stored();
  EXPECT_FALSE(state.requested);
  EXPECT_FALSE(state.resumeOnLaunch);
  EXPECT_NE(state.credentialRef, oldRef);
  EXPECT_TRUE(state.retiredCredentialRefs.empty());
  EXPECT_EQ(creds->secrets.count(oldRef), 0u);
  EXPECT_EQ(creds->secrets.size(), 1u);
  EXPECT_FALSE(host->wanted());
}

// PrintTo lets the test framework name the row instead of dumping the object's bytes. The arrange
// function runs after SetUp, on the finished fixture.
struct LoginFailure {
  friend void PrintTo(const LoginFailure& c, std::ostream* os) { *os << c.name; }
  std::string name, code;
  std::function<void(ExitHost&)> arrange;
};
class ExitHostLoginFailures : public ExitHost, public testing::WithParamInterface<LoginFailure> {};
TEST_P(ExitHostLoginFailures, FailWithTheirCodeAndLeaveTheStoreUntouched) {
  GetParam().arrange(*this);
  auto got = host->login(Background(), request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(code(got.error()), GetParam().code);
  EXPECT_FALSE(info().SignedIn);
  EXPECT_TRUE(creds->secrets.empty());
  EXPECT_TRUE(network->allPathsClosed());
}
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitHostLoginFailures,
    testing::ValuesIn(std::vector<LoginFailure>{
        {"engineWillNotStop", "closed", [](ExitHost& t) { t.runtime->stopError = Error::New("busy"); }},
        {"noHardwareIdentity", "identity_required",
         [](ExitHost& t) { t.hardwareError = Error::New("no serial"); }},
        {"noPhysicalNetwork", "physical_network_unavailable",
         [](ExitHost& t) { t.network->acquireError = Error::New("offline"); }},
        {"notAnHttpsOrigin", "invalid_options", [](ExitHost& t) { t.identity->port = 0; }},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ExitHost, LoginThatCannotStopTheEngineInTimeFailsClosed) {
  runtime->stopBlocks = true;  // the 2-second limit ends the wait
  auto got = host->login(Background(), request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(code(got.error()), "closed");
  // No request reached the server, which shows that the engine must have stopped before
  // credentials are sent.
  EXPECT_EQ(identity->logins.load(), 0);
}

// requestedAfter is checked against the saved state and wantedAfter against the host's own flag,
// because the two are kept separately. An empty engineError lets the engine start.
struct StartCase {
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
  std::string name, scope;
  bool signedIn, sessions, suspended;
  Error engineError;
  std::string code;  // "" = success
  bool requestedAfter, wantedAfter;
};
class ExitHostStart : public ExitHost, public testing::WithParamInterface<StartCase> {};
TEST_P(ExitHostStart, RecordsTheIntentOnlyForARunThatStarts) {
  const auto& c = GetParam();
  // The host is replaced before signing in, so that sign-in, notice and start all go through the
  // same object.
  if (!c.sessions) host = makeHost(false);
  if (c.signedIn) signIn();
  if (c.suspended) host->notify("suspending");
  runtime->startError = c.engineError;
  auto got = host->start(Background(), c.scope, true);
  if (c.code.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "run-1");
    // The run lives under the host's lifetime, not the page's call.
    EXPECT_EQ(runtime->startContexts.back(), host->lifetime());
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(code(got.error()), c.code);
  }
  EXPECT_EQ(stored().requested, c.requestedAfter);
  EXPECT_EQ(host->wanted(), c.wantedAfter);
}
// Each refused row changes one value of the "starts" row, so its code can come from that value
// alone. In engineRefuses all preconditions hold and the engine itself fails, yet no request may
// stay recorded.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitHostStart,
    testing::ValuesIn(std::vector<StartCase>{
        {"starts", "platform_pool", true, true, false, {}, "", true, true},
        {"otherScope", "lan", true, true, false, {}, "invalid_options", false, false},
        {"noSessionHandler", "platform_pool", true, false, false, {}, "protocol_unavailable", false, false},
        {"asleep", "platform_pool", true, true, true, {}, "physical_network_unavailable", false, false},
        {"nobodySignedIn", "platform_pool", false, true, false, {}, "identity_required", false, false},
        {"engineRefuses", "platform_pool", true, true, false, exitsdk::codes::BackendUnavailable,
         "backend_unavailable", false, false},
    }),
    [](const auto& info) { return info.param.name; });

// Stop withdraws the request but leaves the resume setting that start saved. Logout needs the
// engine to stop first: with a stop error it answers closed and keeps the identity, and once the
// error is cleared the same call removes identity and secret.
TEST_F(ExitHost, StopAndLogoutWithdrawAndAnEngineThatWillNotStopIsClosed) {
  signIn();
  ASSERT_TRUE(host->start(Background(), "platform_pool", true).has_value());
  EXPECT_TRUE(host->stop(Background()).ok());
  EXPECT_FALSE(stored().requested);
  EXPECT_TRUE(stored().resumeOnLaunch);
  EXPECT_FALSE(host->wanted());

  runtime->stopError = Error::New("stuck");
  EXPECT_EQ(code(host->logout(Background())), "closed");
  EXPECT_TRUE(info().SignedIn);  // untouched

  runtime->stopError = {};
  EXPECT_TRUE(host->logout(Background()).ok());
  EXPECT_FALSE(info().SignedIn);
  EXPECT_TRUE(creds->secrets.empty());
}

TEST_F(ExitHost, RefreshRenewsTheTokensWithTheStoredRefreshToken) {
  signIn();
  auto got = host->refreshIdentity(Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(identity->lastAuthorization, "Bearer refresh-1");
  // The reference is built from the identity, not from the credential reference, so the engine
  // keeps using the same one and finds sstp-2 behind it after the renewal.
  auto token = store->Read(Background(), stored().identity->identity().TokenReference);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "sstp-2");
  EXPECT_EQ(creds->secrets.size(), 1u);  // the old secret is retired and removed

  // A running engine holds the current token, so a refresh on request is refused while its state
  // is ready.
  runtime->setState("ready");
  EXPECT_EQ(code(host->refreshIdentity(Background()).error()), "already_running");
}

TEST_F(ExitHost, RefreshWithUnchangedTokensKeepsTheCredentialReference) {
  signIn();
  // Repeats both registration tokens and moves only the expiry. With no new secret to store, the
  // reference must stay and just the date in the state changes.
  identity->refreshAnswer = deviceConfig("dev-1", "sstp-1", "refresh-1", "2099-09-09T00:00:00Z");
  const std::string ref = stored().credentialRef;
  ASSERT_TRUE(host->refreshIdentity(Background()).has_value());
  EXPECT_EQ(stored().credentialRef, ref);
  EXPECT_EQ(formatRFC3339Nano(stored().identity->expiresAt), "2099-09-09T00:00:00Z");
}

// The caller passes the token it believes is current. The store holds sstp-1, so "an-old-token" is
// refused before a request is sent, as the count of zero shows.
TEST_F(ExitHost, RefreshWithAStaleDeviceTokenIsAConflictAndCallsNoAPI) {
  signIn();
  testengine::DirectPath path;
  auto got = host->Refresh(Background(), stored().identity->identity(), "an-old-token", &path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(code(got.error()), "identity_conflict");
  EXPECT_EQ(identity->refreshes.load(), 0);
}

TEST_F(ExitHost, ResolveRefreshesOnlyAnExpiredIdentity) {
  signIn();
  const std::string key = stored().identity->key();
  auto fresh = host->Resolve(Background(), key);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(identity->refreshes.load(), 0);
  EXPECT_EQ(network->acquired, 1);  // the login's path only

  // Chosen between two dates: past the registration's 2099-01-01, so Resolve must renew, and
  // before the 2099-06-01 of the refresh answer, so the renewed identity is valid.
  now = *parseRFC3339("2099-02-01T00:00:00Z");  // past the stored expiry
  auto renewed = host->Resolve(Background(), key);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  EXPECT_EQ(identity->refreshes.load(), 1);
  EXPECT_EQ(formatRFC3339Nano(renewed->ExpiresAt), "2099-06-01T00:00:00Z");

  EXPECT_EQ(code(host->Resolve(Background(), "another-key").error()), "identity_conflict");
  // A failed hardware lookup gives identity_conflict here, whereas login reports the same failure
  // as identity_required.
  hardwareError = Error::New("moved disk");
  EXPECT_EQ(code(host->Resolve(Background(), key).error()), "identity_conflict");
}

// The resume field is passed to start, engineCode is the code the engine's state carries at
// shutdown, and wanted tells whether the host still wants the run by then.
struct ShutdownCase {
  friend void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  bool resume, wanted;
  std::string engineCode;
  bool requestedAfter;
};
class ExitHostShutdown : public ExitHost, public testing::WithParamInterface<ShutdownCase> {};
TEST_P(ExitHostShutdown, KeepsTheRequestOnlyForARunTheNextLaunchCanResume) {
  const auto& c = GetParam();
  signIn();
  ASSERT_TRUE(host->start(Background(), "platform_pool", c.resume).has_value());
  // Clears the host's flag, then writes the request back to the store. The saved state now asks
  // for a run the host no longer wants, so the withdrawal in this row must come from the flag.
  if (!c.wanted) {
    ASSERT_TRUE(host->clearWanted(Background()).ok());
    ASSERT_TRUE(store->setIntent(Background(), stored().identity->key(), true, c.resume).ok());
  }
  runtime->setState("unavailable", c.engineCode);
  auto deadline = WithTimeout(Background(), 3s);
  EXPECT_TRUE(host->shutdown(deadline.ctx, true).ok());
  deadline.cancel();
  EXPECT_EQ(stored().requested, c.requestedAfter);
  // The engine is closed last. After that the lifetime has ended, commands answer closed, and
  // launchBackground refuses the task by returning false.
  EXPECT_EQ(runtime->callLog().back(), "close");
  EXPECT_TRUE(host->lifetime()->isDone());
  EXPECT_EQ(code(host->start(Background(), "platform_pool", true).error()), "closed");
  EXPECT_EQ(code(host->setResume(Background(), true)), "closed");
  EXPECT_FALSE(host->launchBackground([] {}));
}
// Only the first row keeps its request. Each of the others changes one value of it, so one failing
// condition is enough to withdraw.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitHostShutdown,
    testing::ValuesIn(std::vector<ShutdownCase>{
        {"resumableRunStays", true, true, "backend_unavailable", true},
        {"revokedRunIsWithdrawn", true, true, "authorization_revoked", false},
        {"noResumeIsWithdrawn", false, true, "backend_unavailable", false},
        {"unwantedRunIsWithdrawn", true, false, "backend_unavailable", false},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ExitHost, ShutdownWhoseDeadlineEndsBeforeTheBackgroundTasksIsClosed) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The task holds its own copy of the shared future and cannot finish until the promise is set,
  // so the 50 ms deadline is sure to end first.
  ASSERT_TRUE(host->launchBackground([released] { released.wait(); }));
  auto deadline = WithTimeout(Background(), 50ms);
  EXPECT_EQ(code(host->shutdown(deadline.ctx, false)), "closed");
  deadline.cancel();
  // Lets the task end before the fixture destroys the host.
  release.set_value();
}

TEST_F(ExitHost, ShutdownDuringALoginEndsItPromptlyAndTheLoginReportsNoSuccess) {
  std::promise<void> arrived;
  std::atomic<bool> arrivedOnce{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler holds the answer for up to 10 seconds, longer than the 5-second shutdown deadline.
  // Shutdown can therefore succeed in time only by cancelling the login, not by waiting for the
  // server.
  identity->holdLogin = [&arrived, &arrivedOnce, released](const httplib::Request&) {
    // Setting a promise twice throws, so the exchange lets just the first request signal its
    // arrival.
    if (!arrivedOnce.exchange(true)) arrived.set_value();
    released.wait_for(10s);
  };
  auto login = std::async(std::launch::async, [&] { return host->login(Background(), request()); });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  auto deadline = WithTimeout(Background(), 5s);
  Error err = host->shutdown(deadline.ctx, true);
  deadline.cancel();
  auto got = login.get();  // the cancelled login has released the commands lock
  release.set_value();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(info().SignedIn);
}

// The resume setting belongs to an identity, so it is refused before sign-in. Afterwards it
// changes that setting alone and does not request a run.
TEST_F(ExitHost, ResumeSettingNeedsAnIdentity) {
  EXPECT_EQ(code(host->setResume(Background(), true)), "identity_required");
  signIn();
  EXPECT_TRUE(host->setResume(Background(), true).ok());
  EXPECT_TRUE(stored().resumeOnLaunch);
  EXPECT_FALSE(stored().requested);
}

}  // namespace
}  // namespace tessaro
