// LAN pairing between two installations of the program, end to end. Each
// installation is a process of its own (this test program started again
// with a role) in a network namespace of its own, with its own simulated
// Mac, state directory, data directory (so its own pairing identity) and
// /var/run, and is driven only through the methods the page calls. The
// two exchange keys the way two users would: each window shows its key and
// the other profile pins it.
//
//   visitor namespace                 gateway namespace               LAN namespace
//   127.0.0.1:17000 tcp  ┐            pairing listener  192.168.30.G:7443
//   127.0.0.1:17001 udp  ┴ tun ══ SSTP ══ hub ══ SSTP ══ tun   en0 = gl0 192.168.77.1 ─── ll0 192.168.77.10
//                                                                                  TCP echo 7000, UDP echo 7001
//
// Both tunnels end in the peer's one SoftEther hub (192.168.30.0/24), so
// the visitor reaches the gateway's VPN address through the server. Each
// installation finds the server at 127.0.0.1 of its own namespace, where a
// relay of this process carries the connection to the peer's front: the
// server's certificate names 127.0.0.1, and a registered gateway must
// verify it. The control API runs in this process too, listening in the
// gateway's namespace; it approves the LAN prefix and acknowledges the
// heartbeats that keep the paired gateway's route leases alive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "control/tls_fixture.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/echo_server.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"
#include "runtime/json.h"

extern char** environ;

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDevice = "5c1e0a7d9b3f42e8a6d0c4b2f1e3a597";
constexpr const char* kAccount = "acct-pairing";
constexpr const char* kDevicePassword = "pairing-device-secret";
constexpr const char* kRouteID = "7f3e9a1c5b2d4e6f8a0b1c2d3e4f5a6b";
constexpr const char* kLANPrefix = "192.168.77.0/24";
constexpr const char* kLANHost = "192.168.77.10";
constexpr const char* kProbeTarget = "192.168.77.10:7000";
constexpr uint16_t kEchoTCP = 7000;
constexpr uint16_t kEchoUDP = 7001;
constexpr uint16_t kPairingPort = 7443;
constexpr uint16_t kForwardTCP = 17000;
constexpr uint16_t kForwardUDP = 17001;

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

std::string deviceUser() { return std::string("device_") + kDevice; }

// Files through which the test and its installations hand each other what
// one learns and the other needs: keys, the gateway's address, "finish".
class Mailbox {
 public:
  explicit Mailbox(std::string dir) : dir_(std::move(dir)) {}
  void post(const std::string& name, const std::string& text) const {
    const std::string staged = dir_ + "/." + name;
    testing::writeFile(staged, text);
    fs::rename(staged, dir_ + "/" + name);
  }
  // The letter, or nothing when it has not come within `limit` or
  // `stillWorth` says waiting is pointless (its sender has exited).
  std::optional<std::string> await(const std::string& name, std::chrono::seconds limit,
                                   const std::function<bool()>& stillWorth = {}) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (fs::exists(dir_ + "/" + name)) return testing::readFile(dir_ + "/" + name);
      if (std::chrono::steady_clock::now() > until || (stillWorth && !stillWorth())) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  std::string dir_;
};

// ---------------------------------------------------------------- one installation

// What the page sends and receives.
using PageJson = nlohmann::json;

// Drives one installation's controller through its bound methods, as the
// page does.
class Window {
 public:
  Window() : app_(NewGUIApp()), methods_(app_->boundMethods()) {}
  Result<PageJson> call(const std::string& name, PageJson args = PageJson::array()) {
    for (const auto& m : methods_)
      if (m.name == name) return m.call(args);
    return Fail(Error::New("the page has no method " + name));
  }
  // The state once its status is `status` (and, for "connected", the
  // address is in), or the last state seen when `limit` passed or the
  // status became "error".
  PageJson waitFor(const std::string& status, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    PageJson state;
    for (;;) {
      auto got = call("GetState");
      if (got) state = *got;
      const std::string now = state.value("status", "");
      if (now == status && (status != "connected" || !state.value("assignedIP", "").empty())) return state;
      if ((now == "error" && status != "error") || std::chrono::steady_clock::now() > until) return state;
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  GUIAppPtr app_;
  GUIBoundMethods methods_;
};

GUIProfile baseProfile(const e2e::SstpPeerSettings& peer, const std::string& id, const std::string& user) {
  GUIProfile p = DefaultGUIProfile();
  p.ID = id;
  p.Name = id;
  p.Server = "127.0.0.1";
  p.Port = peer.frontPort;
  p.Username = user;
  p.CACertFile = peer.certPath;
  p.VerifyCertificate = true;
  p.SetDefaultRoute = false;
  p.AutoReconnect = false;
  p.LogLevel = "info";
  GUIBaseConfig base;
  base.config = DefaultConfig();
  p.BaseConfig = base;
  return p;
}

GatewayConfig lanGateway(const std::string& mode, const std::string& controlURL) {
  GatewayConfig g;
  g.enabled = true;
  g.id = "home";
  g.mode = mode;
  g.lan_interface = "en0";
  g.published_cidrs = {kLANPrefix};
  g.allowed_sources = {"192.168.30.0/24"};
  g.control_url = controlURL;
  return g;
}

// A registered device sharing the LAN behind en0.
GUIProfile gatewayProfile(const e2e::SstpPeerSettings& peer, const GatewayConfig& gateway) {
  GUIProfile p = baseProfile(peer, "lan-gateway", deviceUser());
  Config& c = p.BaseConfig->config;
  c.DeviceID = kDevice;
  c.AccountID = kAccount;
  c.Gateway = gateway;
  return p;
}

// Saves the profile through the page's call and connects it; the state
// once connected.
PageJson saveAndConnect(Window& window, const GUIProfile& profile, const std::string& password) {
  auto saved = window.call("SaveProfile", PageJson::array({PageJson::parse(profile.toJson().dump())}));
  EXPECT_TRUE(saved) << saved.error().message();
  if (!saved) return PageJson();
  PageJson request = {{"profile", *saved}, {"password", password}, {"rememberPassword", false}};
  auto connected = window.call("Connect", PageJson::array({request}));
  EXPECT_TRUE(connected) << connected.error().message();
  PageJson state = window.waitFor("connected", 120s);
  EXPECT_EQ(state.value("status", ""), "connected") << state.dump();
  return state;
}

// The program changes only the simulated Mac's routes; for packets between
// the hub's clients to flow in this namespace, the kernel needs a route to
// the hub's network through the real tun device that stands for the
// tunnel's utun.
void routeHubThroughTunnel(const std::string& assignedIP) {
  auto st = processHost()->mac()->state();
  ASSERT_TRUE(st) << st.error().message();
  std::string utun;
  for (const auto& i : st->interfaces) {
    if (!i.pointToPoint) continue;
    for (const auto& a : st->ipv4Of(i.name))
      if (a.address == assignedIP) utun = i.name;
  }
  ASSERT_FALSE(utun.empty()) << "no utun carries " << assignedIP;
  auto device = processHost()->realDevice(utun);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(sh("ip route replace 192.168.30.0/24 dev " + *device)) << *device;
}

void disconnect(Window& window) {
  auto done = window.call("Disconnect");
  EXPECT_TRUE(done) << done.error().message();
  PageJson state = window.waitFor("disconnected", 60s);
  EXPECT_EQ(state.value("status", ""), "disconnected") << state.dump();
}

// A reply from the service behind a local forward, retried for a while: the
// forward listens as soon as the tunnel is up, the kernel route a moment
// later.
std::string exchangeUntilAnswered(const std::function<std::string()>& exchange, const std::string& want) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::string got;
  while (std::chrono::steady_clock::now() < until) {
    got = exchange();
    if (got == want) break;
    std::this_thread::sleep_for(500ms);
  }
  return got;
}

void runGateway(Window& window, const Mailbox& mail, const e2e::SstpPeerSettings& peer) {
  auto visitorKey = mail.await("gateway.peer-key", 120s);
  ASSERT_TRUE(visitorKey) << "the visitor's key";
  GatewayConfig g = lanGateway("paired_services", std::getenv("TESSARO_PAIRING_CONTROL"));
  g.service_grants = {{kLANHost, "tcp", kEchoTCP}, {kLANHost, "udp", kEchoUDP}};
  g.pairing = GatewayPairingConfig{kPairingPort, {*visitorKey}};
  PageJson state = saveAndConnect(window, gatewayProfile(peer, g), kDevicePassword);
  const std::string address = state.value("assignedIP", "");
  ASSERT_FALSE(address.empty());
  routeHubThroughTunnel(address);
  mail.post("gateway.address", address);
  ASSERT_TRUE(mail.await("gateway.finish", 240s)) << "the test's finish";
  disconnect(window);
}

void runVisitor(Window& window, const Mailbox& mail, const e2e::SstpPeerSettings& peer) {
  auto gatewayKey = mail.await("visitor.peer-key", 120s);
  ASSERT_TRUE(gatewayKey) << "the gateway's key";
  auto endpoint = mail.await("visitor.gateway-endpoint", 180s);
  ASSERT_TRUE(endpoint) << "the gateway's address";
  GUIProfile p = baseProfile(peer, "lan-visitor", peer.user);
  LANPairVisitorConfig v;
  v.enabled = true;
  v.gateway_endpoint = *endpoint;
  v.gateway_public_key = *gatewayKey;
  v.forwards = {{"tcp", kForwardTCP, std::string(kLANHost) + ":" + std::to_string(kEchoTCP)},
                {"udp", kForwardUDP, std::string(kLANHost) + ":" + std::to_string(kEchoUDP)}};
  p.BaseConfig->config.LANPairVisitor = v;
  PageJson state = saveAndConnect(window, p, peer.password);
  ASSERT_EQ(state.value("status", ""), "connected");
  routeHubThroughTunnel(state.value("assignedIP", ""));

  EXPECT_EQ(exchangeUntilAnswered([] { return fakes::loopbackTCPExchange(kForwardTCP, "hello over tcp"); },
                                  "hello over tcp"),
            "hello over tcp")
      << "the LAN's TCP echo through the visitor's forward";
  EXPECT_EQ(exchangeUntilAnswered([] { return fakes::loopbackUDPExchange(kForwardUDP, "hello over udp"); },
                                  "hello over udp"),
            "hello over udp")
      << "the LAN's UDP echo through the visitor's forward";
  disconnect(window);
}

// A gateway that shares its LAN through NAT, with a health probe of the
// LAN's TCP echo service.
void runNatGateway(Window& window, const Mailbox& mail, const e2e::SstpPeerSettings& peer) {
  GatewayConfig g = lanGateway("nat_services", std::getenv("TESSARO_PAIRING_CONTROL"));
  g.service_grants = {{kLANHost, "tcp", kEchoTCP}};
  g.manage_forwarding = true;  // the simulated Mac does not forward by itself
  g.health_probes = {{kLANPrefix, kProbeTarget}};
  PageJson state = saveAndConnect(window, gatewayProfile(peer, g), kDevicePassword);
  ASSERT_EQ(state.value("status", ""), "connected");
  mail.post("nat-gateway.address", state.value("assignedIP", ""));
  ASSERT_TRUE(mail.await("nat-gateway.finish", 120s)) << "the test's finish";
  disconnect(window);
}

// Each installation keeps its journals under a /var/run of its own: the
// test starts it in a private mount namespace (unshare(1)), where an empty
// /run is mounted over the machine's.
void usePrivateRun() {
  struct stat mine {}, parents {};
  ASSERT_EQ(::stat("/proc/self/ns/mnt", &mine), 0);
  ASSERT_EQ(::stat(("/proc/" + std::to_string(::getppid()) + "/ns/mnt").c_str(), &parents), 0);
  ASSERT_NE(mine.st_ino, parents.st_ino) << "not started in a private mount namespace";
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
}

// The gateway's simulated Mac has its en0 on the LAN device gl0, whose
// address and router it takes from the machine.
void putEn0OnTheLAN() {
  ASSERT_FALSE(processHost()->mac()->update([&](machost::State& st) {
    machost::pinDevice(st, "en0", "gl0");
    return true;
  }));
}

TEST(PairingInstallation, FollowsItsRole) {
  const char* roleText = std::getenv("TESSARO_PAIRING_ROLE");
  if (!roleText) GTEST_SKIP() << "started by LANPairing only";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string role = roleText;
  const e2e::SstpPeerSettings peer = e2e::peerSettings();
  const Mailbox mail(std::getenv("TESSARO_PAIRING_MAIL"));
  ASSERT_NO_FATAL_FAILURE(usePrivateRun());
  e2e::HostRig rig;  // this installation's own simulated Mac and state directory
  rig.reset();
  if (role != "visitor") {
    ASSERT_NO_FATAL_FAILURE(putEn0OnTheLAN());
  }

  Window window;
  const Json baseline = rig.comparable();
  // The page may ask twice at once on a fresh installation: one identity,
  // and neither request meets the other's creation lock.
  Result<PageJson> keys[2];
  {
    std::jthread other([&] { keys[1] = window.call("LANPairPublicKey"); });
    keys[0] = window.call("LANPairPublicKey");
  }
  for (const auto& key : keys) ASSERT_TRUE(key) << key.error().message();
  ASSERT_EQ(*keys[0], *keys[1]);
  mail.post(role + ".key", keys[0]->get<std::string>());
  if (role == "gateway") runGateway(window, mail, peer);
  if (role == "visitor") runVisitor(window, mail, peer);
  if (role == "nat-gateway") runNatGateway(window, mail, peer);
  if (!::testing::Test::HasFatalFailure()) {
    EXPECT_EQ(rig.comparable(), baseline) << "the disconnect gave the host back: routes, journals' changes, forwarding";
  }
  if (::testing::Test::HasFailure()) {
    std::ifstream log(guiCoreLogPath());
    std::cout << "core log of the " << role << ":\n" << log.rdbuf() << "\n";
  }
}

// ---------------------------------------------------------------- the world around them

// The control API of the registered gateway device: it lists one approved
// route for the LAN prefix and acknowledges every beat bound to a tunnel.
// Like a lease-aware server it marks the route healthy (and eligible for
// forwarding) while the beats prove NAT and the LAN, and waiting otherwise.
class PairingControlAPI {
 public:
  PairingControlAPI(const e2e::SstpPeerSettings& peer, const std::string& ns) {
    cert_.certPath = peer.certPath;  // the peer's certificate names 127.0.0.1
    cert_.keyPath = peer.stateDir + "/key.pem";
    server_ = std::make_unique<testing::TestHTTPSServer>(cert_);
    server_->server().Get("/api/v1/devices/gateway-routes", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.get_header_value("Authorization").empty() || req.get_param_value("device_id") != kDevice ||
          req.get_param_value("account_id") != kAccount) {
        res.status = 403;
        return;
      }
      res.set_content(Json{{"routes", Json::array({recordLocked()})}}.dump(), "application/json");
    });
    server_->server().Post("/api/v1/devices/gateway-heartbeat", [this](const httplib::Request& req,
                                                                        httplib::Response& res) {
      std::lock_guard lock(mu_);
      Json beat = Json::parse(req.body, nullptr, false);
      if (req.get_header_value("Authorization").empty() || !beat.is_object() ||
          beat.value("device_id", "") != kDevice || beat.value("session_binding", "").size() != 64 ||
          !beat.contains("sequence") || !beat["sequence"].is_number_unsigned()) {
        res.status = 403;
        return;
      }
      beats_.push_back(beat);
      for (const auto& r : beat.value("routes", Json::array())) {
        if (r.value("route_id", "") != kRouteID) continue;
        healthy_ = r.value("nat_ready", false) && r.value("lan_reachable", false) && !r.value("probe_target", "").empty();
        probeTarget_ = r.value("probe_target", "");
        natReady_ = r.value("nat_ready", false);
        lanReachable_ = r.value("lan_reachable", false);
        ++generation_;
      }
      Json ack = {{"accepted_sequence", beat["sequence"]},
                  {"heartbeat_interval_seconds", 2},
                  {"lease_ttl_seconds", 6},
                  {"routes", Json::array({recordLocked()})}};
      res.set_content(ack.dump(), "application/json");
    });
    e2e::inNamespace(ns, [&] {
      server_->start();
      return 0;
    });
  }
  std::string base() const { return server_->base(); }
  std::vector<Json> beats() {
    std::lock_guard lock(mu_);
    return beats_;
  }

 private:
  Json recordLocked() const {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    Json health = {{"state", healthy_ ? "healthy" : "waiting"},
                   {"source", "gateway_self_report"},
                   {"nat_ready", natReady_},
                   {"lan_reachable", lanReachable_},
                   {"last_heartbeat_at", healthy_ ? now : 0},
                   {"expires_at", healthy_ ? now + 6 : 0},
                   {"generation", healthy_ ? generation_ : 0},
                   {"probe_target", probeTarget_}};
    return Json{{"id", kRouteID},          {"account_id", kAccount},      {"device_id", kDevice},
                {"cidr", kLANPrefix},      {"interface", "en0"},          {"mode", "nat"},
                {"approval_state", "approved"}, {"revision", 1},          {"created_at", 1},
                {"updated_at", 2},         {"approved_at", 2},            {"revoked_at", 0},
                {"state", healthy_ ? "active" : "approved"},              {"tunnel_online", true},
                {"nat_health_verified", false}, {"forwarding_eligible", healthy_}, {"health", health}};
  }

  testing::TestCertificate cert_;
  std::unique_ptr<testing::TestHTTPSServer> server_;
  std::mutex mu_;
  std::vector<Json> beats_;
  bool healthy_ = false, natReady_ = false, lanReachable_ = false;
  std::string probeTarget_;
  uint64_t generation_ = 0;
};

// An installation process: this program again, in `ns`, in a private mount
// namespace, with its own host, state and data directories.
class Installation {
 public:
  Installation(const std::string& role, const std::string& ns, const std::string& dir,
               const std::vector<std::string>& extraEnv)
      : role_(role), output_(dir + "/" + role + ".out") {
    const std::string home = dir + "/" + role;
    fs::create_directories(home + "/state");
    fs::create_directories(home + "/config");
    ::chmod(home.c_str(), 0700);
    ::chmod((home + "/state").c_str(), 0700);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("TESSARO_MACHOST_STATE=") || entry.starts_with("TESSARO_TEST_STATE_DIR=") ||
          entry.starts_with("XDG_CONFIG_HOME="))
        continue;
      env.push_back(entry);
    }
    env.push_back("TESSARO_MACHOST_STATE=" + home + "/simulated-mac.json");
    env.push_back("TESSARO_TEST_STATE_DIR=" + home + "/state");
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("TESSARO_PAIRING_ROLE=" + role);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private", self,
                                     "--gtest_filter=PairingInstallation.FollowsItsRole"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Installation() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // True when the process ended with status 0 within `limit`.
  bool passes(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return !running() && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }
  std::string output() const { return testing::readFile(output_); }
  const std::string& role() const { return role_; }

 private:
  std::string role_;
  std::string output_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// The namespaces of one run, named after this process; namespaces of an
// earlier run whose process is gone are removed first.
class Namespaces {
 public:
  static constexpr const char* kStem = "tpair-";
  Namespaces() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(kStem)) continue;
      const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(kStem)));
      if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) sh("ip netns del " + name);
    }
  }
  ~Namespaces() {
    for (const auto& n : made_) sh("ip netns del " + n);
  }
  // A new namespace with its loopback up; "" when it cannot be made.
  std::string make(const std::string& what) {
    const std::string name = kStem + std::to_string(::getpid()) + "-" + what;
    if (!sh("ip netns add " + name)) return "";
    made_.push_back(name);
    return sh("ip -n " + name + " link set lo up") ? name : "";
  }

 private:
  std::vector<std::string> made_;
};

class LANPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.pairing.*): the peer's settings are not in the environment";
    if (std::getenv("TESSARO_PAIRING_ROLE")) GTEST_SKIP() << "an installation runs PairingInstallation only";
    ASSERT_TRUE(e2e::ensurePeerUser(peer, deviceUser(), kDevicePassword)) << "the gateway device's hub account";
    gatewayNs = namespaces.make("gw");
    visitorNs = namespaces.make("vi");
    lanNs = namespaces.make("lan");
    ASSERT_FALSE(gatewayNs.empty() || visitorNs.empty() || lanNs.empty());
    for (const std::string& line : {
             "ip link add gl0 netns " + gatewayNs + " type veth peer name ll0 netns " + lanNs,
             "ip -n " + gatewayNs + " addr add 192.168.77.1/24 dev gl0",
             "ip -n " + gatewayNs + " link set gl0 up",
             "ip -n " + gatewayNs + " route add default via 192.168.77.254 dev gl0",
             "ip -n " + lanNs + " addr add 192.168.77.10/24 dev ll0",
             "ip -n " + lanNs + " link set ll0 up",
         }) {
      ASSERT_TRUE(sh(line)) << line;
    }
    lanEcho = e2e::inNamespace(lanNs, [] { return std::make_unique<fakes::EchoServer>(kLANHost, kEchoTCP, kEchoUDP); });
    ASSERT_TRUE(lanEcho);
    for (const std::string& ns : {gatewayNs, visitorNs}) {
      auto listener = e2e::boundSocket(ns, SOCK_STREAM, "127.0.0.1", peer.frontPort, "");
      ASSERT_GT(listener.port, 0) << "the server's relay in " << ns;
      fronts.push_back(std::make_unique<e2e::Relay>(std::move(listener), peer.frontPort));
    }
    control = std::make_unique<PairingControlAPI>(peer, gatewayNs);
    dir = scratch.path();
    fs::create_directories(dir + "/mail");
  }
  void TearDown() override {
    for (auto& i : installations) {
      if (HasFailure()) std::cout << "---- " << i->role() << " installation:\n" << i->output() << "\n";
    }
    installations.clear();
    control.reset();
    fronts.clear();
    lanEcho.reset();
  }

  Installation& start(const std::string& role, const std::string& ns) {
    installations.push_back(std::make_unique<Installation>(
        role, ns, dir,
        std::vector<std::string>{"TESSARO_PAIRING_MAIL=" + dir + "/mail", "TESSARO_PAIRING_CONTROL=" + control->base()}));
    EXPECT_TRUE(installations.back()->started()) << role;
    return *installations.back();
  }
  Mailbox mail() const { return Mailbox(dir + "/mail"); }
  std::vector<Json> routeReports() {
    std::vector<Json> out;
    for (const auto& beat : control->beats())
      for (const auto& r : beat.value("routes", Json::array()))
        if (r.value("route_id", "") == kRouteID) out.push_back(r);
    return out;
  }

  e2e::SstpPeerSettings peer;
  Namespaces namespaces;
  std::string gatewayNs, visitorNs, lanNs;
  std::unique_ptr<fakes::EchoServer> lanEcho;
  std::vector<std::unique_ptr<e2e::Relay>> fronts;
  std::unique_ptr<PairingControlAPI> control;
  testing::ScratchDir scratch;
  std::string dir;
  std::vector<std::unique_ptr<Installation>> installations;
};

TEST_F(LANPairing, TwoInstallationsPairThroughTheirWindowsAndTheVisitorReachesTheLANServices) {
  Installation& gateway = start("gateway", gatewayNs);
  Installation& visitor = start("visitor", visitorNs);
  const Mailbox box = mail();
  auto gatewayKey = box.await("gateway.key", 120s, [&] { return gateway.running(); });
  auto visitorKey = box.await("visitor.key", 120s, [&] { return visitor.running(); });
  ASSERT_TRUE(gatewayKey && visitorKey) << "each window shows its key";
  EXPECT_EQ(gatewayKey->size(), 44u);
  EXPECT_NE(*gatewayKey, *visitorKey) << "two installations, two identities";
  box.post("gateway.peer-key", *visitorKey);
  box.post("visitor.peer-key", *gatewayKey);

  auto address = box.await("gateway.address", 180s, [&] { return gateway.running(); });
  ASSERT_TRUE(address) << "the gateway connected";
  box.post("visitor.gateway-endpoint", *address + ":" + std::to_string(kPairingPort));
  EXPECT_TRUE(visitor.passes(240s)) << "the visitor reached both services";
  box.post("gateway.finish", "");
  EXPECT_TRUE(gateway.passes(90s));

  // The paired gateway reported the approved route in every beat; it
  // neither forwards nor probes, so it claims neither NAT nor the LAN.
  auto reports = routeReports();
  ASSERT_FALSE(reports.empty()) << "the paired gateway's heartbeat reported the LAN route";
  for (const auto& r : reports) {
    EXPECT_FALSE(r.value("nat_ready", true)) << r.dump();
    EXPECT_FALSE(r.value("lan_reachable", true)) << r.dump();
    EXPECT_EQ(r.value("probe_target", "?"), "") << r.dump();
  }
}

TEST_F(LANPairing, ANatGatewaysHeartbeatReportsTheLANReachableThroughEn0) {
  Installation& gateway = start("nat-gateway", gatewayNs);
  const Mailbox box = mail();
  ASSERT_TRUE(box.await("nat-gateway.address", 180s, [&] { return gateway.running(); })) << "the gateway connected";
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool reachable = false;
  while (!reachable && std::chrono::steady_clock::now() < until) {
    for (const auto& r : routeReports()) reachable |= r.value("lan_reachable", false);
    if (!reachable) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(reachable) << "a beat proved the LAN through en0's device";
  for (const auto& r : routeReports()) {
    if (!r.value("lan_reachable", false)) continue;
    EXPECT_TRUE(r.value("nat_ready", false)) << r.dump();
    EXPECT_EQ(r.value("probe_target", ""), kProbeTarget) << r.dump();
  }
  box.post("nat-gateway.finish", "");
  EXPECT_TRUE(gateway.passes(90s));
}

}  // namespace
}  // namespace tessaro
