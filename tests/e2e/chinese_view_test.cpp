// The Chinese window after a connect fails (the real server refuses a
// sign-in; a hostile server breaks the call, answers with something else,
// or falls silent; the profile's direct-route subscription cannot be
// loaded) and after a wake whose check fails on the server's name: every
// line the page shows for it (the activity log's entries and the error
// card's details, as the page receives them) is in Chinese all through.
// Latin words remain only where they are names: protocol names, the log's
// category column, addresses and numbers, and a server's own bytes quoted
// as they came. Timing and stage traces never reach the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "e2e/wake_name_rig_helper.h"
#include "base/route_feed.h"
#include "fakes/local_http.h"
#include "fakes/sstp_test_server.h"
#include "fakes/tiny_dns_server.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// Names that a Chinese text keeps as they are.
const std::set<std::string> kProtocolNames = {"SSTP", "PPP", "LCP",  "CHAP", "MS-CHAPv2", "IPCP", "TLS",
                                              "HTTP", "HTTPS", "DNS", "VPN", "IP",        "IPv4", "TCP"};
// The category column at the head of the session's lines ("[CONN] ...").
const std::set<std::string> kCategories = {"CONN", "NET", "PPP", "SSTP", "SYS", "DATA", "DNS"};

// A log line as the page shows it: without the time and level the list
// shows beside it, the category column tightened to "[CONN]".
std::string asThePageShowsIt(const std::string& line) {
  static const std::regex head(
      R"(^\[\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}[^\]]*\] (?:\[(?:ERROR|WARN|INFO|DEBUG|TRACE)\s*\] |(?:ERROR|WARN|INFO|DEBUG|TRACE): )?)");
  static const std::regex category(R"(^\[([A-Z]+)\s+\])");
  return std::regex_replace(std::regex_replace(line, head, ""), category, "[$1]");
}

// "Network setup timing: stage=exclude_routes_fetch elapsed_ms=0" and the like.
bool isTimingTrace(const std::string& shown) {
  static const std::regex trace(R"(^(\[[A-Z]+\] )?[A-Za-z ]+ timing: [a-z_]+=\S+( [a-z_]+=\S+)*$)");
  return std::regex_match(shown, trace);
}

// The Latin words of `shown` that are not names (host names included, with
// their port), addresses (URLs too), numbers (hexadecimal ones too:
// "协议=0xc021") or a server's bytes quoted as they came ("\x0b0Uz...").
std::vector<std::string> englishWords(std::string shown) {
  static const std::regex column(R"(^\[([A-Z]+)\] )");
  std::smatch m;
  if (std::regex_search(shown, m, column) && kCategories.count(m[1])) shown = m.suffix();
  static const std::regex quoted(R"("(?:[^"\\]|\\.)*"(?:\.\.\.)?)");
  shown = std::regex_replace(shown, quoted, " ");
  static const std::regex run(R"([A-Za-z0-9._:/-]+)");
  static const std::regex duration(R"((\d+(\.\d+)?(h|m|s|ms|us|ns))+)");
  static const std::regex hexNumber(R"(0x[0-9A-Fa-f]+)");
  static const std::regex address(R"([a-z]+://[A-Za-z0-9._:/-]+)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), run); it != std::sregex_iterator(); ++it) {
    std::string word = it->str();
    while (!word.empty() && std::string_view(".:,/-").find(word.back()) != std::string_view::npos) word.pop_back();
    const bool hasLetter = std::any_of(word.begin(), word.end(), [](unsigned char c) { return std::isalpha(c); });
    static const std::regex hostName(R"([A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+(:[0-9]+)?)");
    if (!hasLetter || std::regex_match(word, duration) || std::regex_match(word, hexNumber) ||
        std::regex_match(word, address) || kProtocolNames.count(word) || std::regex_match(word, hostName))
      continue;
    out.push_back(word);
  }
  return out;
}

// The program's own controller in a Chinese window, with every state the
// page receives kept.
class ChineseWindow {
 protected:
  void open() {
    char pattern[] = "/tmp/tessaro-e2e-chinese-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    app = e2e::programGUIApp(dir, NewMemoryCredentialStore());
    app->setStateEmitter([this](const GUIState& s) {
      std::lock_guard lock(mu);
      states.push_back(s.toJson());
    });
  }
  void close(bool failed) {
    app.reset();
    if (failed && !dir.empty()) e2e::printCoreLog(dir);
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  bool sawErrorState() {
    std::lock_guard lock(mu);
    return std::any_of(states.begin(), states.end(), [](const Json& s) { return s["status"] == "error"; });
  }
  // A Chinese profile for the server at 127.0.0.1:`port`.
  static GUIConnectRequest chineseRequest(uint16_t port, const std::string& certPath) {
    GUIConnectRequest r;
    r.Profile = DefaultGUIProfile();
    r.Profile.ID = "zh";
    r.Profile.Server = "127.0.0.1";
    r.Profile.Port = port;
    r.Profile.CACertFile = certPath;
    r.Profile.VerifyCertificate = true;
    // The simulated Mac's own route to 127.0.0.1 on lo0 would stand in the
    // way of a default route to a server there.
    r.Profile.SetDefaultRoute = false;
    r.Profile.Language = "zh-CN";
    return r;
  }
  // Connects and waits until the error card and the controller's line of
  // the failed attempt (written just after the state) have reached the page.
  void connectUntilTheErrorIsShown(const GUIConnectRequest& r) {
    ASSERT_FALSE(app->Connect(r));
    ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, 60s));
    ASSERT_TRUE(e2e::eventually([&] { return sawErrorState(); }, 30s)) << "the error card reached the page";
    ASSERT_TRUE(e2e::eventually(
        [&] {
          const auto logs = app->GetRecentLogs();
          return std::any_of(logs.begin(), logs.end(),
                             [](const GUILogEntry& e) { return e.Message.rfind("Connection failed: ", 0) == 0; });
        },
        30s))
        << "the failed attempt's line reached the page";
  }
  // Each text the Chinese window shows, as the page picks it: the activity
  // log's entries and the error card's details. No trace is among them.
  std::vector<std::string> shownLines() {
    std::vector<std::string> shown;
    for (const auto& e : app->GetRecentLogs()) {
      const Json sent = e.toJson();
      const std::string text = sent.contains("texts") ? sent["texts"]["zh-CN"].get<std::string>() : e.Message;
      const std::string line = asThePageShowsIt(text);
      EXPECT_FALSE(isTimingTrace(line)) << "a trace reached the window: " << line;
      shown.push_back(line);
    }
    std::lock_guard lock(mu);
    for (const Json& s : states) {
      for (const Json* details : {&s["errorDetails"], &s["reconnect"]["lastErrorDetails"]}) {
        const std::string text = (*details)["zh-CN"].get<std::string>();
        if (!text.empty()) shown.push_back(text);
      }
    }
    return shown;
  }

  std::string dir;
  GUIAppPtr app;
  std::mutex mu;
  std::vector<Json> states;  // as the page receives them
};

class ChineseView : public ::testing::Test, protected ChineseWindow {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.window.*): the peer's settings are not in the environment";
    rig.reset();
    open();
  }
  void TearDown() override { close(HasFailure()); }

  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
};

TEST_F(ChineseView, EveryLineOfARefusedSignInIsChineseButItsTimingTraces) {
  GUIConnectRequest r = chineseRequest(peer.frontPort, peer.certPath);
  r.Profile.Username = peer.user;
  r.Password = "not-the-password";
  connectUntilTheErrorIsShown(r);
  ASSERT_EQ(app->GetState().ErrorCode, "auth_failed") << app->GetState().Error;

  bool refusalShown = false, failureLine = false;
  for (const auto& line : shownLines()) {
    EXPECT_EQ(englishWords(line), std::vector<std::string>{}) << "in the Chinese window: " << line;
    if (line.find("CHAP认证失败") != std::string::npos) refusalShown = true;
    if (line.rfind("连接失败: ", 0) == 0) failureLine = true;
  }
  EXPECT_TRUE(refusalShown) << "the server's refusal is named";
  EXPECT_TRUE(failureLine) << "the controller's line of the failed attempt";
}

// The Chinese window beside the simulated Mac's network, for a table of rows.
template <typename Row>
class ChineseWindowOverHostRig : public ::testing::TestWithParam<Row>, protected ChineseWindow {
 protected:
  void SetUp() override {
    rig.reset();
    open();
  }
  void TearDown() override { close(this->HasFailure()); }

  e2e::HostRig rig;
};

// A server that breaks the call in one of the ways the scripted server
// plays, and the words the Chinese window names its cause with.
struct HostileCause {
  std::string name;
  fakes::Misbehaviour how;
  std::string named;  // a line shown holds this
};

void PrintTo(const HostileCause& row, std::ostream* os) { *os << row.name; }

class ChineseViewOfAHostileServer : public ChineseWindowOverHostRig<HostileCause> {};

TEST_P(ChineseViewOfAHostileServer, NamesTheCauseInChineseAllThrough) {
  const HostileCause& row = GetParam();
  fakes::ScriptedSstpCallServer call(row.how);
  fakes::SstpTestServer server(call.script());
  GUIConnectRequest r = chineseRequest(server.port(), server.certPath());
  r.Profile.Username = "alice";
  r.Password = "s3cret-pass";
  // A stage the server stalls runs out after this long, not the default 30 s.
  GUIBaseConfig base{DefaultConfig()};
  base.config.Timeout = 5;
  r.Profile.BaseConfig = base;
  connectUntilTheErrorIsShown(r);

  bool named = false, failureLine = false;
  for (const auto& line : shownLines()) {
    EXPECT_EQ(englishWords(line), std::vector<std::string>{}) << "in the Chinese window: " << line;
    if (line.find(row.named) != std::string::npos) named = true;
    if (line.rfind("连接失败: ", 0) == 0) failureLine = true;
  }
  EXPECT_TRUE(failureLine) << "the controller's line of the failed attempt";
  EXPECT_TRUE(named) << "no line names the cause with \"" << row.named << "\"; the error: " << app->GetState().Error;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ChineseViewOfAHostileServer,
    ::testing::Values(
        HostileCause{"AnUnexpectedSSTPMessage", fakes::Misbehaviour::EchoRequestForCallConnect, "意外的SSTP消息类型"},
        HostileCause{"AProtocolRejectOfCHAP", fakes::Misbehaviour::ProtocolRejectsChap, "服务器拒绝了CHAP协议"},
        HostileCause{"AProtocolRejectOfIPCP", fakes::Misbehaviour::ProtocolRejectsIpcp, "服务器拒绝了IPCP协议"},
        HostileCause{"AMalformedLCPConfigureRequest", fakes::Misbehaviour::MsChapV2OfferedTwice, "LCP配置请求格式错误"},
        HostileCause{"SilenceDuringAuthentication", fakes::Misbehaviour::SilentInAuthentication,
                     "PPP认证协商在5s后超时"},
        HostileCause{"SilenceDuringIPCP", fakes::Misbehaviour::SilentInIpcp, "PPP IPCP协商在5s后超时"},
        HostileCause{"PAPOnly", fakes::Misbehaviour::PapOnly, "不支持的LCP认证协议: 需要MS-CHAPv2"},
        HostileCause{"ACallDisconnectDuringSignIn", fakes::Misbehaviour::CallDisconnectInAuth, "服务器要求断开连接"},
        HostileCause{"ACallAbortDuringSignIn", fakes::Misbehaviour::CallAbortInAuth, "服务器中止了通话"},
        HostileCause{"AnAuthenticatorThatProvesNothing", fakes::Misbehaviour::BadAuthenticator,
                     "CHAP服务器认证响应不匹配"},
        HostileCause{"AnIPCPAckWithoutAUsableAddress", fakes::Misbehaviour::IpcpZeroAddress,
                     "IPCP确认中没有协商出可用的本地IPv4地址"},
        HostileCause{"AMalformedHTTPResponse", fakes::Misbehaviour::GarbageHttpAnswer, "HTTP响应格式错误"}),
    [](const auto& info) { return info.param.name; });

// A profile whose direct-route subscription cannot be loaded (the address
// answers 404, or with a list larger than 4 MiB): the connect stops before
// the server is dialled, the card has the subscription's class, and every
// line the Chinese window shows of it is Chinese, the list's address aside.
struct Subscription {
  std::string name;
  std::string path;
  std::string named;  // a line shown holds this
};

void PrintTo(const Subscription& row, std::ostream* os) { *os << row.name; }

class ChineseViewOfASubscription : public ChineseWindowOverHostRig<Subscription> {};

TEST_P(ChineseViewOfASubscription, ItsFailureReadsInChineseAllThrough) {
  fakes::LocalHTTP feed({{"/huge.txt", fakes::LocalHTTP::ok(std::string(kRouteFeedMaxBytes + 1, '#'))}});
  // No server answers here: the download fails before any dial.
  GUIConnectRequest r = chineseRequest(fakes::freeLoopbackPort(SOCK_STREAM), "");
  r.Profile.Username = "alice";
  r.Password = "s3cret-pass";
  r.Profile.ExcludeRoutesURL = feed.url("127.0.0.1", GetParam().path);
  connectUntilTheErrorIsShown(r);
  ASSERT_EQ(app->GetState().ErrorCode, "route_feed") << app->GetState().Error;

  bool named = false, failureLine = false;
  for (const auto& line : shownLines()) {
    EXPECT_EQ(englishWords(line), std::vector<std::string>{}) << "in the Chinese window: " << line;
    if (line.find("无法从 " + r.Profile.ExcludeRoutesURL + " 获取排除路由: ") != std::string::npos &&
        line.find(GetParam().named) != std::string::npos)
      named = true;
    if (line.rfind("连接失败: 下载直连路由规则失败: ", 0) == 0) failureLine = true;
  }
  EXPECT_TRUE(named) << "no line names the cause with \"" << GetParam().named << "\"; the error: "
                     << app->GetState().Error;
  EXPECT_TRUE(failureLine) << "the controller's line of the failed attempt";
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, ChineseViewOfASubscription,
                         ::testing::Values(Subscription{"NotFound", "/missing.txt", "返回了 404"},
                                           Subscription{"LargerThan4MiB", "/huge.txt", "列表超过 4194304 字节"}),
                         [](const auto& info) { return info.param.name; });

// A wake whose check fails on the server's name, in the Chinese window:
// each attempt after the wake brings the tunnel up and its check fails on
// the name; the card's details (the technical text the page folds away)
// read in Chinese all through, however the VPN's name server failed it.
struct WakeNameFailure {
  std::string name;
  std::function<std::unique_ptr<fakes::TinyDnsServer>(fakes::LoopbackSocket)> serve;  // null: nothing listens
  std::string named;  // the card's details end with this
};

void PrintTo(const WakeNameFailure& row, std::ostream* os) { *os << row.name; }

class ChineseViewOfAWake : public ::testing::TestWithParam<WakeNameFailure>, protected ChineseWindow {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.sleep.*): the peer's settings are not in the environment";
    if (GetParam().serve) {
      auto socket = e2e::boundSocket(peer.lanNamespace, SOCK_DGRAM, e2e::WakeNameRig::kTunnelDNS, 53, "");
      ASSERT_GT(socket.port, 0) << "the hub's LAN namespace " << peer.lanNamespace;
      tunnelDNS = GetParam().serve(std::move(socket));
    }
    ASSERT_NO_FATAL_FAILURE(world.start(peer));
    open();
  }
  void TearDown() override {
    if (stopPower) stopPower();
    close(HasFailure());
  }

  e2e::SstpPeerSettings peer;
  std::unique_ptr<fakes::TinyDnsServer> tunnelDNS;  // the VPN's, on the hub's LAN
  e2e::WakeNameRig world;
  StopFunction stopPower;
};

TEST_P(ChineseViewOfAWake, TheNameChecksCardDetailsAreChineseAllThrough) {
  constexpr const char* kServerName = e2e::WakeNameRig::kServerName;
  auto power = app->startSystemPowerObserver();
  ASSERT_TRUE(power) << power.error().message();
  stopPower = *power;
  GUIConnectRequest r = chineseRequest(peer.frontPort, peer.certPath);
  r.Profile.Server = kServerName;
  r.Profile.VerifyCertificate = false;  // the certificate names 127.0.0.1
  r.Profile.Username = peer.user;
  r.Profile.MaxReconnectTries = 1;
  r.Password = peer.password;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().toJson().dump();

  world.logind.prepareForSleep(true);
  ASSERT_TRUE(world.logind.waitInhibitorsHeld(0, 60s));
  world.logind.prepareForSleep(false);
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, 120s))
      << app->GetState().toJson().dump();
  ASSERT_EQ(app->GetState().ErrorCode, "wake_dns") << app->GetState().Error;
  ASSERT_TRUE(e2e::eventually([&] { return sawErrorState(); }, 30s)) << "the error card reached the page";

  // Every card the page received with details, the wake's last one included.
  std::vector<std::string> details;
  {
    std::lock_guard lock(mu);
    for (const Json& s : states) {
      for (const Json* d : {&s["errorDetails"], &s["reconnect"]["lastErrorDetails"]}) {
        const std::string text = (*d)["zh-CN"].get<std::string>();
        if (!text.empty()) details.push_back(text);
      }
    }
  }
  ASSERT_FALSE(details.empty());
  const std::string& card = details.back();
  EXPECT_EQ(card, std::string("唤醒后的名称检查失败: 查询 ") + kServerName + "（VPN 的名称服务器 " +
                      e2e::WakeNameRig::kTunnelDNS + ":53）: " + GetParam().named);
  for (const auto& line : details) EXPECT_EQ(englishWords(line), std::vector<std::string>{}) << "on the card: " << line;

  // The log says what happened in sentences, Chinese all through; its
  // stage traces stay in the activity log file.
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto logs = app->GetRecentLogs();
        return std::any_of(logs.begin(), logs.end(),
                           [](const GUILogEntry& e) { return e.Message.starts_with("Reconnect attempt 1 of 1 "); });
      },
      30s))
      << "the wake reconnect's end reached the log";
  bool ended = false;
  for (const auto& line : shownLines()) {
    EXPECT_EQ(englishWords(line), std::vector<std::string>{}) << "in the Chinese window: " << line;
    if (line.rfind("唤醒后第 1 次重新连接（共 1 次）失败，已没有剩余次数: 唤醒后的名称检查失败: ", 0) == 0) ended = true;
  }
  EXPECT_TRUE(ended) << "the wake reconnect's end is told";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ChineseViewOfAWake,
    ::testing::Values(
        WakeNameFailure{"NothingListens", nullptr, "名称服务器拒绝了对 vpn.wake.test 的查询（端口不可达）"},
        WakeNameFailure{"Silent",
                        [](fakes::LoopbackSocket socket) {
                          return std::make_unique<fakes::TinyDnsServer>(std::move(socket),
                                                                        std::vector<std::array<uint8_t, 4>>{});
                        },
                        "名称服务器没有及时回答对 vpn.wake.test 的查询"},
        WakeNameFailure{"AnswersRefused",
                        [](fakes::LoopbackSocket socket) -> std::unique_ptr<fakes::TinyDnsServer> {
                          return std::make_unique<fakes::FailingDnsServer>(fakes::FailingDnsServer::Answer::Refused,
                                                                           std::move(socket));
                        },
                        "名称服务器拒绝回答对 vpn.wake.test 的查询"}),
    [](const auto& info) { return info.param.name; });

// The checker itself: what it lets through and what it finds.
TEST(ChineseViewWords, FindsTheEnglishAChineseLineKeeps) {
  struct Row {
    std::string line;
    std::vector<std::string> english;
  };
  const std::vector<Row> rows = {
      {"[CONN] 正在连接到 127.0.0.1:8443", {}},
      {"PPP协商失败: PPP认证失败: CHAP认证失败", {}},
      {"MS-CHAPv2 响应已生成, 间隔: 5m0s", {}},
      {"连接失败: complete PPP and network configuration: PPP认证失败", {"complete", "and", "network", "configuration"}},
      {"[CONN] Connecting to 127.0.0.1:8443", {"Connecting", "to"}},
      {"[WHAT] 正在连接", {"WHAT"}},
      {R"(HTTP响应格式错误 "\x0b0Uz\"\x9f"...)", {}},
      {R"(HTTP响应格式错误 "x" but English)", {"but", "English"}},
      {"查询 vpn.wake.test（VPN 的名称服务器 192.168.30.53:53）", {}},
      {"[PPP] PPP管理器队列已满, 丢弃数据包: 协议=0xc021", {}},
      {"[CONN] 正在连接到 vpn.wake.test:8443", {}},
      {"无法从 http://127.0.0.1:8080/direct.txt 获取排除路由: HTTP http://127.0.0.1:8080/direct.txt 返回了 404", {}},
      {"丢弃数据包: protocol=0xc021", {"protocol"}},
  };
  for (const auto& row : rows) EXPECT_EQ(englishWords(row.line), row.english) << row.line;
  EXPECT_TRUE(isTimingTrace(asThePageShowsIt(
      "[2026-12-16 15:44:40] [INFO ] [NET  ] Network cleanup timing: stage=disconnect_total elapsed_ms=100")));
  EXPECT_FALSE(isTimingTrace("Network repair completed"));
}

}  // namespace
}  // namespace tessaro
