// A direct-route list of real size, installed and removed as the program
// does it: the session built with its production defaults (host network
// manager over a simulated Mac of this process alone, full tunnel, the list
// in exclude_routes) connects to the benches' instant SSTP server (the
// scripted in-process server, which answers each step at once) and
// disconnects, with lists of 0, 1,000 and 10,000 prefixes (/16 to /24, as
// lists of domestic networks hold them; a longer list goes on with single
// addresses, up to the largest plan the program accepts and past it). For
// each size: the connect and the disconnect as a whole, the route set-up
// (the plan and the journal's apply, with the routing socket's adds) and
// the route removal (the journal's recovery) as the session times them,
// and the time per route of set-up plus removal. Run by
// bench/direct_routes.sh, which gives it a network namespace of its own.
//
//   direct_routes [prefixes ...] [--runs N]   (default 0 1000 10000, 3 runs each)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/sstp_test_server.h"
#include "session_rig.h"
#include "platform/mac_host_sim.h"

namespace {

using namespace tessaro;
using Steady = std::chrono::steady_clock;
constexpr const char* kPassword = "bench-pass";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "direct_routes: %s\n", what.c_str());
  std::exit(1);
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The /16s from 11.0/16 on that hold none of the server's 10/8, the LAN's
// 192.168/16, loopback, link-local, multicast or the reserved space above
// it: 54,270 of them.
std::vector<std::pair<int, int>> publicSixteens() {
  std::vector<std::pair<int, int>> out;
  for (int first = 11; first < 224; ++first)
    for (int second = 0; second < 256; ++second)
      if (first != 127 && !(first == 169 && second == 254) && !(first == 192 && second == 168))
        out.emplace_back(first, second);
  return out;
}

// `count` distinct prefixes: first one of 16 to 24 bits in each public /16,
// as lists of domestic networks hold them (the first 29,696 /16s hold none
// of the skipped ones, so a list that short is the one earlier runs
// measured); past 54,270, single addresses (/32) inside them, one in each
// /16 a round, as many rounds as it takes: enough for the largest plan the
// program accepts and beyond.
std::vector<std::string> directRoutes(int count) {
  static const std::vector<std::pair<int, int>> sixteens = publicSixteens();
  const int slots = static_cast<int>(sixteens.size());
  if (count / slots > 65536)
    die("a list holds at most " + std::to_string(slots * 65537LL) + " prefixes, " + std::to_string(count) + " asked");
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto [first, second] = sixteens[i % slots];
    const std::string net = std::to_string(first) + "." + std::to_string(second) + ".";
    const int round = i / slots;
    if (round == 0) {
      const int bits = 16 + i % 9;
      const int third = (i * 7) % 256 & static_cast<int>(0xFFu << (24 - bits) & 0xFF);
      out.push_back(net + std::to_string(third) + ".0/" + std::to_string(bits));
    } else {
      const int host = round - 1;
      out.push_back(net + std::to_string(host / 256) + "." + std::to_string(host % 256) + "/32");
    }
  }
  return out;
}

// "stage=<name> elapsed_ms=<n>" of the session's timing lines.
std::map<std::string, double> stages(const std::vector<std::string>& lines) {
  std::map<std::string, double> out;
  for (const auto& l : lines) {
    const size_t at = l.find("stage="), ms = l.find(" elapsed_ms=");
    if (at == std::string::npos || ms == std::string::npos) continue;
    out[l.substr(at + 6, ms - at - 6)] += std::atof(l.c_str() + ms + 12);
  }
  return out;
}

struct Run {
  double connect = 0, disconnect = 0, plan = 0, apply = 0, recover = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  FILE* out = fdopen(::dup(STDOUT_FILENO), "w");
  if (!out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) die("cannot set up the output");
  std::vector<int> sizes;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    else sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {0, 1000, 10000};
  if (::geteuid() != 0) die("needs root and a network namespace of its own: run bench/direct_routes.sh");

  char pattern[] = "/tmp/tessaro-direct-routes-XXXXXX";
  if (!::mkdtemp(pattern)) die("cannot make a temporary folder");
  const std::string dir = pattern;
  const machost::State seed = bench::ownMacIn(dir);

  fakes::ScriptedSstpCallServer call(fakes::Misbehaviour::None, kPassword);
  fakes::SstpTestServer server(call.script());
  bench::LoopbackFront front(server.port());
  Config config = DefaultConfig();
  config.ServerHost = bench::kServerAddress;
  config.ServerPort = server.port();
  config.Username = "bench";
  config.Password = kPassword;
  config.VerifyCert = false;
  config.LogLevel = "info";  // the timing lines are INFO
  config.Timeout = 15;
  config.SetDefaultRoute = true;

  std::fprintf(out, "%8s %10s %10s %9s %9s %9s %12s\n", "prefixes", "connect", "disconnect", "plan", "apply",
               "recover", "per route");
  double empty = 0;  // apply and recover of the empty list: what no route costs
  for (int size : sizes) {
    config.ExcludeRoutes = directRoutes(size);
    std::vector<Run> results;
    for (int r = 0; r < runs; ++r) {
      std::mutex mu;
      std::vector<std::string> lines;
      auto s = bench::sessionOnFreshMac(config, dir, seed, [&](const CoreEvent& e) {
        std::lock_guard lock(mu);
        lines.push_back(e.Message);
      });
      const auto start = Steady::now();
      auto ready = s->prepareNetworkConfigurationResult();
      Error err = s->Connect();
      if (!err) err = s->waitForReconnectNetworkReady(ready);
      const auto connected = Steady::now();
      if (err) die("connect with " + std::to_string(size) + " prefixes: " + err.message());
      (void)s->Disconnect(false);
      const auto gone = Steady::now();
      std::lock_guard lock(mu);
      auto timed = stages(lines);
      if (!timed.count("route_apply") || !timed.count("owned_route_recover"))
        die("the session's route timing lines are missing");
      results.push_back(Run{ms(connected - start), ms(gone - connected), timed["route_plan"], timed["route_apply"],
                            timed["owned_route_recover"]});
      auto state = MacHostSimulator(dir + "/simulated-mac.json", seed).state();
      if (!state || !state->extraRoutes.empty()) die("routes left on the Mac after the disconnect");
    }
    auto pick = [&](double Run::*field) {
      std::vector<double> v;
      for (const Run& r : results) v.push_back(r.*field);
      return median(v);
    };
    const double routes = pick(&Run::apply) + pick(&Run::recover);
    std::fprintf(out, "%8d %8.0f ms %8.0f ms %6.0f ms %6.0f ms %6.0f ms", size, pick(&Run::connect),
                 pick(&Run::disconnect), pick(&Run::plan), pick(&Run::apply), pick(&Run::recover));
    if (size == 0) empty = routes;
    else std::fprintf(out, " %9.1f us", (routes - empty) * 1000 / size);
    std::fprintf(out, "\n");
    std::fflush(out);
  }
  std::fprintf(out, "(medians of %d runs; per route: apply and recover together above the empty list's, divided by "
               "the prefixes)\n", runs);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
