// Connect to connected against the project's SSTP test peer, as the program
// connects: the session built with its production defaults (PPP engine, host
// network manager over a simulated Mac of this process alone), N times in a
// row, each time from a fresh host state, with the median and the time of
// each phase: TLS, HTTP, call set-up, LCP, authentication, IPCP and the
// network set-up. Run by bench/connect_timing.sh, which starts the peer and
// runs this program inside the peer's network namespace.
//
//   connect_timing [connects, default 20] [--trace]
//
// Phases are cut at the session's own debug lines, which carry the moment
// each was logged: "TLS connection established", the server's identity
// checked, "SSTP connection established" (the call set up), the last LCP
// packet the server sent before its CHAP challenge (LCP open), "CHAP
// Success", the server's IPCP Configure-Ack of the client's address, and the
// end of the readiness wait (connected).
//
// Every SSTP data packet in and out is time-stamped too, so each connect also
// says how much of its PPP time went by while the client had answered
// everything and was waiting for the server ("server"), and how much while a
// packet of the server's was waiting for the client's answer ("client").
//
// After each connect the session's message loop runs, as the program runs
// it once connected (without it nothing that arrives through the tunnel
// is read), and one ICMP echo to the server's end of the link goes through
// the tunnel device: "first echo" is its round trip, and a connect whose
// tunnel carries nothing back fails the run.
//
// The peer's front is reached at 10.77.0.1 (put on the namespace's loopback
// and relayed to the front on 127.0.0.1, as a client on a Mac would meet a
// server that is not its own loopback). Settings come from the environment
// as the e2e tests get them: SSTP_STATE_DIR, SSTP_IDENTITY, SSTP_USER,
// SSTP_PASSWORD, E2E_SSTP_FRONT_PORT.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/icmp_ping_helper.h"
#include "session_rig.h"
#include "tunnel/dataplane/utun.h"
#include "tunnel/ppp_session.h"

namespace {

using namespace tessaro;
using Steady = std::chrono::steady_clock;
using bench::kServerAddress;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "connect_timing: %s\n", what.c_str());
  std::exit(1);
}

struct Line {
  Steady::time_point at;
  std::string text;
};

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

enum Phase { kTLS, kHTTP, kCall, kLCP, kAuth, kIPCP, kSetup, kPhases };
const char* const kPhaseNames[kPhases] = {"TLS", "HTTP", "call set-up", "LCP", "auth", "IPCP", "network set-up"};

struct Connect {
  double total = 0;
  double firstEcho = 0;  // round trip of one echo through the tunnel, sent once connected
  double phase[kPhases] = {};
  double serverWait = 0;  // PPP time with every packet of the server answered
  double clientWait = 0;  // PPP time with a packet of the server not yet answered
  bool complete = false;
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Cuts one connect's lines into its phases.
Connect analyse(const std::vector<Line>& lines, Steady::time_point start, Steady::time_point connected) {
  Connect c;
  c.total = ms(connected - start);
  std::optional<Steady::time_point> cut[kPhases];
  std::optional<Steady::time_point> lastLCP;
  for (const Line& l : lines) {
    const std::string& t = l.text;
    if (!cut[kTLS] && has(t, "TLS connection established")) cut[kTLS] = l.at;
    if (!cut[kHTTP] && has(t, "Server identity verification successful")) cut[kHTTP] = l.at;
    if (!cut[kCall] && has(t, "SSTP connection established successfully")) cut[kCall] = l.at;
    if (has(t, "Protocol=0xc021, Code=1,") || has(t, "Protocol=0xc021, Code=2,")) {
      if (!cut[kLCP]) lastLCP = l.at;
    }
    if (!cut[kLCP] && has(t, "Protocol=0xc223") && lastLCP) cut[kLCP] = lastLCP;
    if (!cut[kAuth] && has(t, "CHAP Success")) cut[kAuth] = l.at;
    if (!cut[kIPCP] && cut[kAuth] && has(t, "Protocol=0x8021, Code=2,")) cut[kIPCP] = l.at;
  }
  cut[kSetup] = connected;
  Steady::time_point from = start;
  c.complete = true;
  for (int p = 0; p < kPhases; ++p) {
    if (!cut[p]) {
      c.complete = false;
      break;
    }
    c.phase[p] = ms(*cut[p] - from);
    from = *cut[p];
  }
  // Waits during PPP: from each data packet the client sent to the next
  // the server sent ("server"), and from a packet of the server's to the
  // client's next ("client"), between the call set-up and IPCP's end.
  if (c.complete) {
    std::optional<Steady::time_point> lastIn, lastOut;
    for (const Line& l : lines) {
      if (l.at < *cut[kCall] || l.at > *cut[kIPCP]) continue;
      const bool in = has(l.text, "Received SSTP data packet");
      const bool out = has(l.text, "Sending SSTP data packet");
      if (in) {
        if (lastOut && (!lastIn || *lastOut > *lastIn)) c.serverWait += ms(l.at - *lastOut);
        lastIn = l.at;
      } else if (out) {
        if (lastIn && (!lastOut || *lastIn > *lastOut)) c.clientWait += ms(l.at - *lastIn);
        lastOut = l.at;
      }
    }
  }
  return c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// With the message loop running: one echo to the server's end of the link
// through the tunnel device (the kernel route to it is this namespace's; the
// simulated Mac's routes steer nothing here). Its round trip, or the reason
// there was none.
std::optional<double> echoThroughTunnel(Harborline& s, const Config& config, std::string& why) {
  std::string tun;
  {
    std::shared_lock lock(s.mutex);
    if (s.tunInterface) tun = s.tunInterface->GetName();
  }
  auto device = s.host->realDevice(tun);
  auto remote = IPv4Addr::parse(config.RemoteIP);
  if (tun.empty() || !device || !remote) {
    why = "no tunnel device or server address (" + tun + ", " + config.RemoteIP + ")";
    return std::nullopt;
  }
  const std::string route = "ip route replace " + config.RemoteIP + "/32 dev " + *device;
  if (std::system(route.c_str()) != 0) {
    why = "cannot route " + config.RemoteIP + " through " + *device;
    return std::nullopt;
  }
  const auto sent = Steady::now();
  if (e2e::ping(*remote, "connect_timing") != "connect_timing") {
    why = "no answer from " + config.RemoteIP + " through the tunnel";
    return std::nullopt;
  }
  return ms(Steady::now() - sent);
}

}  // namespace

int main(int argc, char** argv) {
  // The session logs on standard output; the figures go to the original
  // standard output and the session's lines to standard error.
  FILE* out = fdopen(::dup(STDOUT_FILENO), "w");
  if (!out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) die("cannot set up the output");
  int runs = 20;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace") == 0) trace = true;
    else runs = std::atoi(argv[i]);
  }
  const uint16_t frontPort = static_cast<uint16_t>(std::atoi(env("E2E_SSTP_FRONT_PORT").c_str()));
  if (env("SSTP_STATE_DIR").empty() || frontPort == 0) die("run through bench/connect_timing.sh (the peer's settings are not in the environment)");

  // A simulated Mac and a state directory of this run alone, in the
  // temporary folder the script made and removes however the run ends.
  const std::string dir = env("CONNECT_TIMING_DIR");
  if (dir.empty()) die("run through bench/connect_timing.sh (CONNECT_TIMING_DIR is not set)");
  const machost::State seed = bench::ownMacIn(dir);

  bench::LoopbackFront front(frontPort);
  Config config = DefaultConfig();
  config.ServerHost = kServerAddress;
  config.ServerPort = frontPort;
  config.Username = env("SSTP_USER");
  config.Password = env("SSTP_PASSWORD");
  config.VerifyCert = false;  // the certificate names 127.0.0.1; the identity header vouches here
  config.LogLevel = "debug";  // the phases are cut at debug lines
  config.Timeout = 15;
  config.SetDefaultRoute = true;

  std::vector<Connect> results;
  for (int r = 0; r < runs; ++r) {
    // The peer's front adds the program's own identity word.
    std::mutex mu;
    std::vector<Line> lines;
    Config run = config;  // the set-up writes the addresses it was given into it
    auto s = bench::sessionOnFreshMac(run, dir, seed, [&](const CoreEvent& e) {
      const auto now = Steady::now();
      std::lock_guard lock(mu);
      lines.push_back({now, e.Message});
    });
    const auto start = Steady::now();
    auto ready = s->prepareNetworkConfigurationResult();
    Error err = s->Connect();
    if (!err) err = s->waitForReconnectNetworkReady(ready);
    const auto connected = Steady::now();
    if (err) die("connect " + std::to_string(r + 1) + ": " + err.message());
    auto loopCtx = WithCancel(Background());
    std::thread loop([&] { (void)runMessageLoop(*s, loopCtx.ctx); });
    std::string why;
    const std::optional<double> echo = echoThroughTunnel(*s, run, why);
    (void)s->Disconnect(false);
    loopCtx.cancel();
    loop.join();
    if (!echo) die("connect " + std::to_string(r + 1) + ": " + why);
    std::vector<Line> copy;
    {
      std::lock_guard lock(mu);
      copy = lines;
    }
    Connect c = analyse(copy, start, connected);
    c.firstEcho = *echo;
    if (trace) {
      for (const Line& l : copy)
        if (l.at <= connected) std::fprintf(out, "  %8.1f ms  %s\n", ms(l.at - start), l.text.c_str());
    }
    std::fprintf(out, "connect %2d: %7.1f ms  first echo %.1f ms", r + 1, c.total, c.firstEcho);
    if (c.complete) {
      for (int p = 0; p < kPhases; ++p) std::fprintf(out, "  %s %.0f", kPhaseNames[p], c.phase[p]);
      std::fprintf(out, "  (PPP waiting for the server %.0f, for the client %.0f)", c.serverWait, c.clientWait);
    } else {
      std::fprintf(out, "  (phases not recognised in the log)");
    }
    std::fprintf(out, "\n");
    std::fflush(out);
    results.push_back(c);
  }

  std::vector<double> totals, echoes, server, client, phases[kPhases];
  for (const Connect& c : results) {
    totals.push_back(c.total);
    echoes.push_back(c.firstEcho);
    if (!c.complete) continue;
    server.push_back(c.serverWait);
    client.push_back(c.clientWait);
    for (int p = 0; p < kPhases; ++p) phases[p].push_back(c.phase[p]);
  }
  std::fprintf(out, "%d connects: median %.0f ms (min %.0f, max %.0f)\n", runs, median(totals),
              *std::min_element(totals.begin(), totals.end()), *std::max_element(totals.begin(), totals.end()));
  std::fprintf(out, "median per phase (ms):");
  for (int p = 0; p < kPhases; ++p) std::fprintf(out, "  %s %.0f", kPhaseNames[p], median(phases[p]));
  std::fprintf(out, "\nmedian PPP time waiting for the server %.0f ms, for the client %.0f ms\n", median(server),
              median(client));
  std::fprintf(out, "median round trip of the first echo through the tunnel %.1f ms\n", median(echoes));
  return 0;
}
