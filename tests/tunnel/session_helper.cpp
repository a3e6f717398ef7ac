/*
 * Builds a Harborline session from a fixed test configuration and puts it on a scripted
 * connection. The constructor lets `configure` change the settings, has unitSessionDeps fill the
 * dependencies left empty, and then creates the session. Tests next call promote() for a
 * connection to write to, and markConnected() where the link should count as up. The hex helpers
 * convert between wire bytes and readable text for comparisons.
 */
#include "tunnel/session_helper.h"

#include <cctype>

#include "fakes/fake_ppp_engine.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"

namespace tessaro::testing {

SessionHarness::SessionHarness(SessionDeps deps, const std::function<void(Config&)>& configure)
    : config(DefaultConfig()) {
  config.ServerHost = "127.0.0.1";
  config.Username = "alice";
  config.Password = "s3cret-pass";
  config.LogLevel = "debug";
  if (configure) configure(config);
  // Member and session share one clock object, so a test can steer the session's time through it.
  // Both assignments come before deps is moved away below.
  clock = deps.clock ? deps.clock : systemClock();
  deps.clock = clock;
  session = NewHarborlineFromConfig(config, unitSessionDeps(std::move(deps)));
}

SessionHarness::SessionHarness(std::shared_ptr<Clock> clk, SessionDeps deps, const std::function<void(Config&)>& configure)
    : SessionHarness(
          [&] {
            // Replaces a clock already in deps, even when clk is null, before the other
            // constructor picks its default.
            deps.clock = std::move(clk);
            return std::move(deps);
          }(),
          configure) {}

SessionDeps unitSessionDeps(SessionDeps deps) {
  if (!deps.pppFactory) deps.pppFactory = fakes::noPPPEngine();
  if (!deps.host) deps.host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
  // Tests never reach the public fallback name servers.
  if (!deps.fallbackNameServers) deps.fallbackNameServers = std::vector<std::string>{};
  return deps;
}

std::shared_ptr<fakes::ScriptedConn> SessionHarness::promote() {
  auto conn = std::make_shared<fakes::ScriptedConn>();
  auto attempt = session->beginConnectAttempt([] {});
  session->attachConnectingConn(attempt, conn);
  session->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn));
  return conn;
}

void SessionHarness::markConnected() {
  std::unique_lock lock(session->mutex);
  session->connected = true;
}

std::vector<uint8_t> hexBytes(std::string_view text) {
  std::vector<uint8_t> out;
  // Holds the pending high digit, or -1 between bytes: "1 0 0" gives 0x10 and drops the unpaired
  // last digit.
  int hi = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string hexText(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace tessaro::testing
