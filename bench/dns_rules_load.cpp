// DNS policy rules at scale: 100, 10,000 and 100,000 suffix rules loaded the
// two ways the proxy gets many of them, inline in its configuration at start
// and from a downloaded snapshot, with the time the load takes, the memory
// the proxy keeps per rule, and the speed of a policy lookup afterwards;
// the same counts of keyword rules from a snapshot, which every name that
// no earlier rule decides is matched against. Then the regular expressions
// of a hostile snapshot: how long its parse takes and how much memory the
// process peaks at.
//
//   dns_rules_load [rule counts...]      (default: 100 10000 100000)
//
// Every measurement runs in a child process of its own, so that each starts
// from a fresh heap. Memory per rule is the growth of the process's
// resident set (and of the heap in use, from mallinfo2) from just before the
// proxy starts, or the snapshot is parsed, to when it serves with the rules,
// less the same growth with no rules, divided by the number of rules. The
// rules' own configuration record, which the caller builds and keeps, is
// given apart. The proxy listens on 127.0.0.1 port 0 and never sends
// anything: the lookups only ask the policy engine.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/dns_proxy.h"
#include "dns/dnspolicy/remote.h"

namespace {

using namespace tessaro;
using Clock = std::chrono::steady_clock;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Bytes in use on the heap: small blocks and those mapped on their own.
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string ruleName(size_t i) { return "s" + std::to_string(i) + ".example"; }
// No keyword occurs inside another, nor in a name under ruleName or in the
// names no rule covers.
std::string suffixHit(size_t i) { return "www." + ruleName(i) + "."; }
std::string keywordOf(size_t i) { return "ad" + std::to_string(i) + "track"; }

struct Figures {
  double loadMs = 0;
  double rssBytes = 0;   // growth of the resident set
  double heapBytes = 0;  // growth of the heap in use
  double configBytes = 0;
  double hitNs = 0;   // a name under a rule
  double missNs = 0;  // a name under none
};

// Lookups of names below rules spread over the whole list, and of names no
// rule covers, through the engine the proxy answers with. `hitName` gives a
// name that rule i decides.
void timeLookups(const dnspolicy::DnsEngine& engine, size_t rules, Figures& f,
                 std::string (*hitName)(size_t) = suffixHit) {
  std::vector<std::string> hits, misses;
  for (size_t i = 0; i < 1000; ++i) {
    hits.push_back(hitName((i * 7919) % std::max<size_t>(rules, 1)));
    misses.push_back("www.n" + std::to_string(i) + ".unmatched.example.org.");
  }
  // 400,000 lookups, or fewer where each costs so much that they would
  // take more than a second.
  auto run = [&](const std::vector<std::string>& names, const char* want) {
    constexpr size_t kLookups = 400000;
    size_t wrong = 0, done = 0;
    const auto start = Clock::now();
    while (done < kLookups && Clock::now() - start < std::chrono::seconds(1)) {
      for (const std::string& name : names) wrong += engine.PolicyDecision(name).source != want;
      done += names.size();
    }
    const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(done);
    if (wrong) std::fprintf(stderr, "dns_rules_load: %zu lookups gave the wrong source\n", wrong);
    return ns;
  };
  f.hitNs = rules ? run(hits, "policy") : 0;
  f.missNs = run(misses, "default");
}

DnsProxyConfig proxyConfig() {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.Enabled = true;
  c.Listen = "127.0.0.1:0";
  c.DefaultGroup = "cn";
  c.LocalUpstreams = {dnspolicy::upstream("127.0.0.1:9", "udp", 1)};
  c.RemoteUpstreams = c.LocalUpstreams;
  return c;
}

// The rules inline in the configuration, installed by the proxy's start.
Figures inlineRules(size_t n) {
  Figures f;
  const size_t heap0 = heapInUse();
  DnsProxyConfig c = proxyConfig();
  for (size_t i = 0; i < n; ++i) c.Policies.push_back({ruleName(i), "", "", "", "remote"});
  f.configBytes = n ? static_cast<double>(heapInUse() - heap0) / static_cast<double>(n) : 0;
  malloc_trim(0);
  const long rss0 = rssKiB();
  const size_t heap1 = heapInUse();
  const auto start = Clock::now();
  DnsProxy proxy(c, nullptr);
  proxy.SetCountryLookup([](std::span<const uint8_t>) { return std::string(); });
  if (Error e = proxy.Start()) {
    std::fprintf(stderr, "dns_rules_load: start: %s\n", e.message().c_str());
    std::exit(1);
  }
  f.loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  f.rssBytes = static_cast<double>(rssKiB() - rss0) * 1024;
  f.heapBytes = static_cast<double>(heapInUse() - heap1);
  timeLookups(*proxy.engine(), n, f);
  proxy.Stop();
  return f;
}

// The rules from a downloaded snapshot, parsed and installed after the
// inline ones, as the proxy does once the download is in: one line per
// rule from `line`, names that rule i decides from `hitName`.
Figures snapshotOf(size_t n, std::string (*line)(size_t), std::string (*hitName)(size_t)) {
  Figures f;
  std::string body;
  for (size_t i = 0; i < n; ++i) body += line(i);
  DnsProxyConfig c = proxyConfig();
  DnsProxy proxy(c, nullptr);
  proxy.SetCountryLookup([](std::span<const uint8_t>) { return std::string(); });
  if (Error e = proxy.Start()) {
    std::fprintf(stderr, "dns_rules_load: start: %s\n", e.message().c_str());
    std::exit(1);
  }
  malloc_trim(0);
  const long rss0 = rssKiB();
  const size_t heap0 = heapInUse();
  const auto start = Clock::now();
  {
    // What the proxy does with a downloaded body: the parse (after the
    // inline rules' keys), then the installation behind the inline rules.
    std::vector<dnspolicy::DnsPolicy> remote;
    if (n > 0) {
      std::istringstream in(std::move(body));
      auto parsed = dnspolicy::parseRemotePoliciesAfter(Background(), in, proxy.buildLocalPolicies(), c.DefaultGroup,
                                                        false);
      if (!parsed) {
        std::fprintf(stderr, "dns_rules_load: parse: %s\n", parsed.error().message().c_str());
        std::exit(1);
      }
      remote = std::move(*parsed);
    }
    if (Error e = proxy.installRemotePolicies(std::move(remote))) {
      std::fprintf(stderr, "dns_rules_load: install: %s\n", e.message().c_str());
      std::exit(1);
    }
  }
  f.loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  f.rssBytes = static_cast<double>(rssKiB() - rss0) * 1024;
  f.heapBytes = static_cast<double>(heapInUse() - heap0);
  timeLookups(*proxy.engine(), n, f, hitName);
  proxy.Stop();
  return f;
}

Figures snapshotRules(size_t n) {
  return snapshotOf(
      n, [](size_t i) { return "suffix:" + ruleName(i) + " group=remote\n"; },
      [](size_t i) { return "www." + ruleName(i) + "."; });
}

// Keyword rules as a snapshot has them; a name matches one anywhere in it.
Figures snapshotKeywords(size_t n) {
  return snapshotOf(
      n, [](size_t i) { return "keyword:" + keywordOf(i) + " group=remote\n"; },
      [](size_t i) { return "cdn." + keywordOf(i) + "s.example."; });
}

// Runs `measure` in a child process and reads its figures back.
Figures inChild(Figures (*measure)(size_t), size_t n) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Figures f = measure(n);
    (void)!::write(fds[1], &f, sizeof f);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Figures f;
  const bool whole = ::read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "dns_rules_load: a measurement failed\n");
    std::exit(1);
  }
  return f;
}

void report(const char* how, const std::vector<size_t>& counts, Figures (*measure)(size_t)) {
  const Figures none = inChild(measure, 0);
  std::printf("%s (no rules: load %.1f ms, lookup %.0f ns)\n", how, none.loadMs, none.missNs);
  std::printf("  %8s | %9s | %14s | %14s | %12s | %11s | %12s\n", "rules", "load ms*", "RSS bytes/rule",
              "heap bytes/rule", "config B/rule", "lookup hit", "lookup miss");
  for (size_t n : counts) {
    // The best load time of three runs: other work on the machine only
    // ever adds to it. Memory and lookups from the first.
    Figures f = inChild(measure, n);
    for (int again = 0; again < 2; ++again) f.loadMs = std::min(f.loadMs, inChild(measure, n).loadMs);
    const double perRule = (f.rssBytes - none.rssBytes) / static_cast<double>(n);
    const double heapPerRule = (f.heapBytes - none.heapBytes) / static_cast<double>(n);
    std::printf("  %8zu | %9.1f | %14.0f | %14.0f | %12.0f | %8.0f ns | %9.0f ns\n", n, f.loadMs, perRule,
                heapPerRule, f.configBytes, f.hitNs, f.missNs);
  }
}

// A snapshot of `lines` expression rules: its parse and, when it is
// accepted, the installation of its rules. Figures of the child process.
struct RegexpFigures {
  bool accepted = false;
  double parseMs = 0;
  double installMs = 0;
  long peakMiB = 0;
  char error[160] = {};
};

RegexpFigures regexpSnapshot(const std::string& body) {
  RegexpFigures r;
  std::istringstream in(body);
  const auto start = Clock::now();
  auto rules = dnspolicy::ParseRemotePoliciesContext(Background(), in, {}, "", false);
  r.parseMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (rules) {
    r.accepted = true;
    const auto installStart = Clock::now();
    auto matcher = dnspolicy::buildDNSPolicyMatcher(*rules);
    r.installMs = std::chrono::duration<double, std::milli>(Clock::now() - installStart).count();
    if (!matcher) std::snprintf(r.error, sizeof r.error, "%s", matcher.error().message().c_str());
  } else {
    std::snprintf(r.error, sizeof r.error, "%s", rules.error().message().c_str());
  }
  r.peakMiB = peakKiB() / 1024;
  return r;
}

void reportRegexps() {
  struct Case {
    const char* what;
    std::string body;
  };
  auto lines = [](size_t n, const std::string& pattern) {
    std::string body;
    for (size_t i = 0; i < n; ++i) body += "regexp:" + std::to_string(i) + pattern + "\n";
    return body;
  };
  const Case cases[] = {
      {"340 lines of <n>[^.]{1000}x (11.4 KB)", lines(340, "[^.]{1000}x")},
      {"1,024 lines of <n>[^.]{1000}x", lines(1024, "[^.]{1000}x")},
      {"1,024 lines of <n>[^.]{600}x (each just within its own bound)", lines(1024, "[^.]{600}x")},
      {"1,024 lines of <n>[a-z]{130}x (all together within the bound)", lines(1024, "[a-z]{130}x")},
  };
  std::printf("regular expressions of a downloaded snapshot (each case in a fresh process)\n");
  for (const Case& c : cases) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      RegexpFigures r = regexpSnapshot(c.body);
      (void)!::write(fds[1], &r, sizeof r);
      std::_Exit(0);
    }
    ::close(fds[1]);
    RegexpFigures r;
    (void)!::read(fds[0], &r, sizeof r);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    std::printf("  %-62s parse %7.1f ms, %s, peak RSS %ld MiB\n", c.what, r.parseMs,
                r.accepted ? (r.error[0] ? "accepted, set refused" : "accepted and installed") : "refused",
                r.peakMiB);
    if (r.accepted && !r.error[0]) std::printf("  %-62s install %.1f ms\n", "", r.installMs);
    if (r.error[0]) std::printf("  %-62s (%s)\n", "", r.error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts = {100, 10000, 100000};
  std::printf("suffix rules like \"%s\", group remote; lookups through DnsEngine::PolicyDecision\n",
              ruleName(12345).c_str());
  report("inline rules, installed by the proxy's start", counts, inlineRules);
  report("snapshot rules, parsed and installed after the inline ones", counts, snapshotRules);
  std::printf("keyword rules like \"keyword:%s group=remote\" from a snapshot; a hit is a name containing one\n",
              keywordOf(12345).c_str());
  report("snapshot keyword rules", counts, snapshotKeywords);
  std::printf("  (* the best of three runs, each in a fresh process)\n");
  reportRegexps();
  return 0;
}
