#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "fakes/loopback_socket.h"
#include "fakes/netns.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "runtime/format.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

HostPtr wifiHost(const std::function<void(machost::State&)>& edit = {}) {
  machost::State st = *machost::seedScenario("wifi-dhcp");
  if (edit) edit(st);
  return std::make_shared<Host>(std::make_shared<MacHostSimulator>(st));
}

fakes::TinyDnsServer silentServer() {
  return fakes::TinyDnsServer(fakes::openLoopbackSocket(SOCK_DGRAM), std::vector<std::array<uint8_t, 4>>{});
}

NameQuery asking(std::vector<std::string> servers, Duration timeout = 5s) {
  NameQuery q;
  q.servers = std::move(servers);
  q.timeout = timeout;
  return q;
}

TEST(NameLookup, AnswersWithEveryAddressOfTheFirstServerThatKnowsTheName) {
  HostPtr host = wifiHost();
  fakes::TinyDnsServer answering(fakes::openLoopbackSocket(SOCK_DGRAM),
                                 std::vector<std::array<uint8_t, 4>>{{192, 0, 2, 7}, {192, 0, 2, 8}, {192, 0, 2, 7}});
  auto found = host->names().lookup(Background(), "vpn.office.test", asking({answering.addr()}));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (std::vector<std::string>{"192.0.2.7", "192.0.2.8"})) << "every address, without repeats";

  auto literal = host->names().lookup(Background(), "198.51.100.4", asking({answering.addr()}));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"198.51.100.4"});
  auto v6Literal = host->names().lookup(Background(), "2001:db8::1", asking({}));
  ASSERT_TRUE(v6Literal);
  EXPECT_EQ(*v6Literal, std::vector<std::string>{"2001:db8::1"});

  EXPECT_EQ(nameServerAddress("192.168.1.1"), "192.168.1.1:53");
  EXPECT_EQ(nameServerAddress("8.8.8.8:53"), "8.8.8.8:53");
  EXPECT_EQ(nameServerAddress("2001:db8::1"), "[2001:db8::1]:53");
}

// The name server of the row comes after servers that do not answer: one
// that is silent, one whose port is closed, one that refuses. Each is
// passed over within the lookup's limit.
TEST(NameLookup, ServersThatFailOrStaySilentArePassedOver) {
  HostPtr host = wifiHost();
  fakes::TinyDnsServer answering({192, 0, 2, 9});
  fakes::TinyDnsServer silent = silentServer();
  fakes::FailingDnsServer refusing(fakes::FailingDnsServer::Answer::Refused);
  const std::string closed = "127.0.0.1:" + std::to_string(fakes::freeLoopbackPort(SOCK_DGRAM));
  const std::vector<std::vector<std::string>> rows = {
      {silent.addr(), answering.addr()},
      {closed, answering.addr()},
      {refusing.addr(), answering.addr()},
  };
  for (const auto& servers : rows) {
    SCOPED_TRACE(servers.front());
    auto found = host->names().lookup(Background(), "vpn.office.test", asking(servers, 3s));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, std::vector<std::string>{"192.0.2.9"});
  }
  EXPECT_GE(refusing.questions(), 1);
}

TEST(NameLookup, FailuresSayWhatHappened) {
  HostPtr host = wifiHost();
  fakes::FailingDnsServer absent(fakes::FailingDnsServer::Answer::NoSuchName);
  auto none = host->names().lookup(Background(), "gone.office.test", asking({absent.addr()}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "lookup gone.office.test: no such host");
  EXPECT_TRUE(errorIs(none.error(), ErrNoSuchHost));
  EXPECT_FALSE(errorIs(none.error(), ErrNameLookupFailed)) << "the server answered: the name has no address";

  fakes::TinyDnsServer silent = silentServer();
  auto late = host->names().lookup(Background(), "vpn.office.test", asking({silent.addr()}, 300ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().errnum(), ETIMEDOUT) << late.error().message();

  auto bad = host->names().lookup(Background(), "vpn.office.test", asking({"vpn.example:53"}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not an IP address"), std::string::npos) << bad.error().message();

  // An opener that refuses the socket: its reason, not a time-out.
  fakes::TinyDnsServer answering({192, 0, 2, 9});
  NameQuery refused = asking({answering.addr()}, 2s);
  refused.bind = [](int, const sockaddr*, int) {
    return Error::Wrap("selected physical interface en0 is unavailable or changed", Error::FromErrno(ENODEV));
  };
  auto unbound = host->names().lookup(Background(), "vpn.office.test", refused);
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().message().find("selected physical interface en0 is unavailable"), std::string::npos)
      << unbound.error().message();
  EXPECT_FALSE(errorIs(unbound.error(), ErrNameLookupFailed)) << "no server was asked";
  EXPECT_EQ(answering.questions(), 0);
}

// A name server that answers one family at once and never the other: the
// answer in hand is the lookup's, every time, and it comes after a short
// wait for the other family, not at the lookup's limit; whether the limit
// falls where c-ares gives up the silent question (with one server, its
// tries end exactly at the limit: the wake check's 1.5 s) or well after
// it. A name the server says does not exist is an answer too.
TEST(NameLookup, AnAnswerInHandIsTheLookupsWhenTheOtherFamilyIsNeverAnswered) {
  HostPtr host = wifiHost();
  fakes::TinyDnsServer onlyA = fakes::answeringOnly(fakes::kTypeA, {192, 0, 2, 9});
  fakes::TinyDnsServer onlyAAAA =
      fakes::answeringOnly(fakes::kTypeAAAA, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  fakes::TinyDnsServer noSuchName = fakes::answeringOnly(fakes::kTypeA, {});
  struct Row {
    const char* name;
    fakes::TinyDnsServer& server;
    Duration limit;
    int times;
    std::vector<std::string> found;  // empty: "no such host"
  };
  const Row rows[] = {
      {"A only, at c-ares' own limit", onlyA, 1500ms, 20, {"192.0.2.9"}},
      {"A only, long limit", onlyA, 10s, 3, {"192.0.2.9"}},
      {"AAAA only", onlyAAAA, 10s, 3, {"2001:db8::9"}},
      {"no such name over A", noSuchName, 1s, 3, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < row.times; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto found = host->names().lookup(Background(), "vpn.office.test", asking({row.server.addr()}, row.limit));
      const auto took = std::chrono::steady_clock::now() - start;
      if (row.found.empty()) {
        ASSERT_FALSE(found) << "lookup " << i;
        EXPECT_EQ(found.error().message(), "lookup vpn.office.test: no such host");
        EXPECT_TRUE(errorIs(found.error(), ErrNoSuchHost));
        continue;
      }
      ASSERT_TRUE(found) << "lookup " << i << ": " << found.error().message();
      EXPECT_EQ(*found, row.found);
      if (row.limit > 5s) {
        EXPECT_LT(took, row.limit / 2) << "the silent family held the lookup to its limit";
      }
    }
  }
  EXPECT_GE(onlyA.questions(), 2 * 23) << "both families were asked each time";
}

// However the servers asked fail to give an answer to use (each refuses,
// stays silent, fails the question or sends an answer too long for UDP with
// no TCP behind it), the failure says it is the lookup's, what it asked
// (the name and every server, in order) and what the servers did: a
// server's answer is named by its code, never taken for a port where
// nothing listens.
TEST(NameLookup, ServersThatGiveNoAnswerMakeALookupFailureNamingThemAll) {
  HostPtr host = wifiHost();
  using Answer = fakes::FailingDnsServer::Answer;
  struct Row {
    const char* how;
    std::function<std::string()> server;  // starts one, gives its address
    std::string said;                     // the text after "lookup <name>: "
    int errnum;
    const Error* answered;  // the sentinel of the server's code, if it answered one
  };
  std::vector<std::unique_ptr<fakes::FailingDnsServer>> failing;
  std::vector<std::unique_ptr<fakes::TinyDnsServer>> silent;
  auto failingWith = [&](Answer answer) {
    return [&failing, answer] {
      failing.push_back(std::make_unique<fakes::FailingDnsServer>(answer));
      return failing.back()->addr();
    };
  };
  const std::vector<Row> rows = {
      {"refused (nothing listens)", [] { return "127.0.0.1:" + std::to_string(fakes::freeLoopbackPort(SOCK_DGRAM)); },
       "read udp: connection refused", ECONNREFUSED, nullptr},
      {"silent",
       [&] {
         silent.push_back(std::make_unique<fakes::TinyDnsServer>(fakes::openLoopbackSocket(SOCK_DGRAM),
                                                                 std::vector<std::array<uint8_t, 4>>{}));
         return silent.back()->addr();
       },
       "i/o timeout", ETIMEDOUT, nullptr},
      {"SERVFAIL", failingWith(Answer::ServerFailure),
       "the name server answered SERVFAIL (it could not resolve the name)", 0, &ErrNameServerFailure},
      {"REFUSED", failingWith(Answer::Refused), "the name server answered REFUSED (it refused the question)", 0,
       &ErrNameServerRefused},
      {"NOTIMP", failingWith(Answer::NotImplemented),
       "the name server answered NOTIMP (it does not support the question)", 0, &ErrNameServerNotImplemented},
      {"oversized", failingWith(Answer::Oversized), "read udp: connection refused", ECONNREFUSED, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    const size_t started = failing.size();
    const std::string first = row.server(), second = row.server();
    auto failed = host->names().lookup(Background(), "vpn.office.test", asking({first, second}, 1s));
    ASSERT_FALSE(failed);
    const Error& err = failed.error();
    EXPECT_TRUE(errorIs(err, ErrNameLookupFailed)) << err.message();
    EXPECT_FALSE(errorIs(err, ErrNoSuchHost)) << err.message();
    if (row.answered) {
      EXPECT_TRUE(errorIs(err, *row.answered)) << err.message();
    }
    EXPECT_EQ(nameLookupFailureOf(err), (NameLookupFailure{"vpn.office.test", {first, second}}));
    // What one server did is what its failure says. (Of two ports that
    // refuse, c-ares gives up only at its time-out.)
    auto alone = host->names().lookup(Background(), "vpn.office.test", asking({first}, 1s));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(), "lookup vpn.office.test: " + row.said);
    EXPECT_EQ(alone.error().errnum(), row.errnum) << alone.error().message();
    for (const Error* code : {&ErrNameServerFailure, &ErrNameServerRefused, &ErrNameServerNotImplemented})
      EXPECT_EQ(errorIs(alone.error(), *code), code == row.answered) << code->message();
    // Wrapped as a dial wraps it, the facts are still found.
    EXPECT_EQ(nameLookupFailureOf(Errorf("dial tcp: %w", err)).servers, (std::vector<std::string>{first, second}));
    if (failing.size() > started) {
      EXPECT_GE(failing[started]->questions(), 1) << "the first server was asked";
    }
  }
  EXPECT_TRUE(nameLookupFailureOf(Error::New("lookup vpn.office.test: i/o timeout")).empty()) << "found by identity, not text";
}

// A resolver's own listening address is never asked, whether the caller
// or the Mac names it; with nothing else left the lookup fails at once.
// The answer says how long it may be kept: the records' TTL.
TEST(NameLookup, NeverAskedServersAreLeftOutWhoeverNamesThemAndAnswersCarryTheirTTL) {
  fakes::TinyDnsServer own({192, 0, 2, 1});
  fakes::TinyDnsServer other({192, 0, 2, 2});
  HostPtr host = wifiHost([&](machost::State& st) { st.globalDNS = {own.addr()}; });

  NameQuery given = asking({own.addr(), other.addr()});
  given.neverAsk = {own.addr()};
  auto found = host->names().resolve(Background(), "vpn.office.test", given);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->addresses, std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(found->ttl, 60s) << "TinyDnsServer's records live 60 s";

  NameQuery macs = asking({});
  macs.neverAsk = {own.addr()};
  auto none = host->names().lookup(Background(), "vpn.office.test", macs);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errorIs(none.error(), ErrNoSuchHost)) << none.error().message();
  EXPECT_EQ(own.questions(), 0);
  EXPECT_TRUE(host->names().lookup(Background(), "vpn.office.test", asking({}))) << "the Mac's server, not left out";
  EXPECT_GT(own.questions(), 0);
}

// A Mac's resolver reads /etc/hosts before it asks anyone.
TEST(NameLookup, TheHostsFileAnswersBeforeAnyServerIsAsked) {
  HostPtr host = wifiHost();
  fakes::TinyDnsServer silent = silentServer();
  auto found = host->names().lookup(Background(), "localhost", asking({silent.addr()}, 10s));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front(), "127.0.0.1");
  EXPECT_EQ(silent.questions(), 0);

  NameQuery noFile = asking({silent.addr()}, 300ms);
  noFile.hostsFile = false;
  EXPECT_FALSE(host->names().lookup(Background(), "localhost", noFile)) << "only the silent server was left";
}

// The caller's context ends the lookup at once, with the cancellation,
// whatever the servers do: long before the lookup's own limit.
TEST(NameLookup, TheCallersContextEndsItAtOnceWithTheCancellation) {
  HostPtr host = wifiHost();
  fakes::TinyDnsServer silent = silentServer();
  fakes::TinyDnsServer alsoSilent = silentServer();
  auto cancellable = WithCancel(Background());
  std::thread canceller([&] {
    while (silent.questions() == 0) std::this_thread::sleep_for(5ms);
    cancellable.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto found = host->names().lookup(cancellable.ctx, "vpn.office.test", asking({silent.addr(), alsoSilent.addr()}, 60s));
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(found);
  EXPECT_TRUE(errorIs(found.error(), ErrContextCanceled)) << found.error().message();
  EXPECT_LT(took, 30s) << "ended by the cancellation, not by the lookup's limit";

  auto ended = WithCancel(Background());
  ended.cancel();
  auto before = host->names().lookup(ended.ctx, "vpn.office.test", asking({silent.addr()}));
  ASSERT_FALSE(before);
  EXPECT_TRUE(errorIs(before.error(), ErrContextCanceled));
}

// Without servers of its own the lookup asks the Mac's: the resolver of the
// longest matching domain, else the general one (port 53 on addresses of
// this namespace's loopback). A service's resolver scoped to a utun is
// asked through that utun's device, whatever the routes say.
TEST(NameLookup, AsksTheMacsNameServersAndAScopedResolverThroughItsInterface) {
  Error nsErr = testing::runInPrivateNetns([&] {
    ASSERT_TRUE(sh("ip link set lo up && ip addr add 10.53.0.1/32 dev lo && ip addr add 10.53.0.2/32 dev lo"));
    ASSERT_TRUE(sh("ip link add scoped0 type veth peer name scoped0p && ip link set scoped0p up && "
                   "ip link set scoped0 arp off up"));
    auto bound = [](const char* address) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      fakes::LoopbackSocket out;
      out.fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
      out.addr = a;
      out.port = 53;
      return out;
    };
    fakes::TinyDnsServer general(bound("10.53.0.1"), {192, 0, 2, 1});
    fakes::TinyDnsServer corp(bound("10.53.0.2"), {192, 0, 2, 2});
    HostPtr host = wifiHost([](machost::State& st) {
      st.globalDNS = {"10.53.0.1"};
      machost::Resolver r;
      r.domain = "corp.test";
      r.nameservers = {"10.53.0.2"};
      st.extraResolvers.push_back(r);
      const std::string utun = machost::addUtunInterface(st, "scoped0", ::if_nametoindex("scoped0"));
      st.findInterface(utun)->up = true;
    });
    EXPECT_EQ(host->names().lookup(Background(), "www.example.test").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(host->names().lookup(Background(), "files.CORP.test").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"192.0.2.2"});
    auto servers = host->names().serversFor("files.corp.test");
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ(servers->front().address, "10.53.0.2:53");
    EXPECT_EQ(servers->front().interface, "");

    // Scoped to the utun, whose device (a veth) carries nothing anywhere:
    // the question leaves there and no answer comes, though the routes
    // lead to the server.
    host->names().scope("utun0", {"10.53.0.1"});
    servers = host->names().serversFor("www.example.test");
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->front().interface, "utun0");
    const int asked = general.questions();
    NameQuery shortly;
    shortly.timeout = 500ms;
    EXPECT_FALSE(host->names().lookup(Background(), "www.example.test", shortly));
    EXPECT_EQ(general.questions(), asked) << "the scoped question left through the tunnel's device";
    // The utun goes away, and its service's resolver with it.
    ASSERT_FALSE(host->releaseTunnelDevice("utun0"));
    EXPECT_TRUE(host->names().scopedServers("utun0").empty());
    EXPECT_TRUE(host->names().lookup(Background(), "www.example.test"));
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

}  // namespace
}  // namespace tessaro
