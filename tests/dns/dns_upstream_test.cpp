/*
 * Drives a pool of DNS upstream servers over UDP, TCP, TLS and HTTPS and checks the exact answers,
 * error texts, counters and socket bindings that come back. The usual route is a local server with
 * one handler per transport, an UpstreamServer pointing at it and added to a pool, a Query under a
 * deadline, and a comparison with the answer rebuilt from the same query. Tests of health counting
 * and of answer validation swap the transport through SetExchange instead, so nothing is dialled.
 * The trust tests hand the pool a held root store in place of the system's, and one of them starts
 * this test program again in a mount namespace where the CA file is a FIFO.
 */
#include "dns/dnspolicy/dns_upstream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>

#include "base/tls_trust.h"
#include "control/tls_fixture.h"
#include "dns/local_dns_servers.h"
#include "dns/message_builder.h"
#include "fakes/child_test.h"
#include "fakes/special_file.h"
#include "fakes/sstp_test_server.h"

namespace tessaro::dnspolicy {
namespace {

using dnstest::Msg;

// Repeats the query's ID, name and type, so a test can call it again with the same query and
// compare the pool's response byte for byte. `req` must hold a readable question, because the
// parse result is dereferenced directly. An empty `records` gives an answer that carries the
// question alone.
Msg answerTo(const Msg& req, std::vector<dnstest::Record> records = {dnstest::A(1, 2, 3, 4)}) {
  auto q = parseDnsQuestion(req);
  return dnstest::response(dnstest::id16(req), q->question.Name, 0, records, q->question.QType);
}

// Byte 2 is the upper half of the DNS flags, and 0x02 in it is the truncation bit. The message
// comes in by value, so the caller's copy keeps its flags.
Msg withTC(Msg m) {
  m[2] |= 0x02;
  return m;
}

// Only builds the server; the caller still has to add it to a pool. Tests set further fields, such
// as Control and NameServers, on the returned object. The default group is the one the group
// lookups below ask for.
UpstreamServerPtr server(const std::string& addr, UpstreamProto proto, const std::string& group = "cn",
                         const std::string& bind = "") {
  auto s = std::make_shared<UpstreamServer>();
  s->Addr = addr;
  s->Proto = proto;
  s->Group = group;
  s->BindAddr = bind;
  return s;
}

// The deadline counts from this call, not from the start of the query, so tests call it in the
// argument list of Query and each attempt in a loop gets its full time.
ContextPtr within(Duration d) {
  static std::vector<CancelFunc> keep;  // cancels are harmless to keep; contexts end by deadline
  auto [ctx, cancel] = WithTimeout(Background(), d);
  keep.push_back(cancel);
  return ctx;
}

// A store a test holds in place of the system's roots: the certificates of
// `caFile`, or none.
Result<SharedTrustStore> heldStoreOf(const std::string& caFile) {
  // X509_STORE_free is the deleter, so the store is released with the last shared owner.
  SharedTrustStore store(X509_STORE_new(), X509_STORE_free);
  // An empty store is a valid result, not an error: a pool holding it trusts no certificate, which
  // is how the refusal tests are set up.
  if (caFile.empty()) return store;
  auto certs = loadCACertificates(caFile);
  if (!certs) return Fail(certs.error());
  // The store takes its own reference to each certificate, so it stays valid after `certs` is
  // destroyed on return.
  for (const auto& c : *certs) X509_STORE_add_cert(store.get(), c.get());
  return store;
}

// Matching is case sensitive and only certain spellings count: "tls" means DoT while "TLS" matches
// nothing. A word that matches nothing, the empty one included, falls back to udp rather than
// failing.
TEST(UpstreamProtoWords, ParseProtoMatchesExactly) {
  const std::pair<const char*, UpstreamProto> rows[] = {
      {"", UpstreamProto::udp},    {"UDP", UpstreamProto::udp}, {"Tcp", UpstreamProto::udp},
      {"TLS", UpstreamProto::udp}, {"TCP", UpstreamProto::tcp}, {"tls", UpstreamProto::dot},
      {"DoT", UpstreamProto::dot}, {"https", UpstreamProto::doh}, {"DOH", UpstreamProto::doh}};
  for (auto [word, want] : rows) EXPECT_EQ(ParseProto(word), want) << word;
  // The cast makes a value that none of the protocols above has, to reach the fallback name.
  EXPECT_EQ(upstreamProtoString(static_cast<UpstreamProto>(9)), "unknown");
}

// The UDP handler answers with the truncation bit and no records, the TCP handler with the full
// answer, so a response that carries the A record can only have come from the retry.
TEST(UpstreamUDP, AnswersAndRetriesTruncatedAnswersOverTCP) {
  dnstest::LocalDnsServers srv([](const Msg& req, const std::string&) { return withTC(answerTo(req, {})); },
                               [](const Msg& req, const std::string&) { return dnstest::framed(answerTo(req)); });
  UpstreamPool pool;
  auto s = server(srv.addr(), UpstreamProto::udp);
  pool.AddServer(s);
  Msg req = dnstest::query(0x5151, "big.example");
  UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(3)), s, req);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response, answerTo(req));
  EXPECT_EQ(srv.udpRequests(), 1);
  EXPECT_EQ(srv.streamRequests(), 1);
  // Both exchanges belong to one Query: the statistics show one query, no failure, and the
  // configured protocol rather than the one that delivered the answer.
  UpstreamStat st = s->Stats();
  EXPECT_EQ(st.TotalQuery, 1u);
  EXPECT_EQ(st.TotalFail, 0u);
  EXPECT_EQ(st.Proto, "udp");
  EXPECT_GT(st.LastRTT.count(), 0);
}

// Every spelling a dialer reads as the server's address (IPv4-mapped, short
// and numeric forms, blanks, no host at all for this machine) reaches it,
// over UDP and TCP alike, without a name lookup.
TEST(UpstreamAddress, EverySpellingOfTheServersAddressReachesIt) {
  dnstest::LocalDnsServers srv([](const Msg& req, const std::string&) { return std::optional<Msg>(answerTo(req)); },
                               [](const Msg& req, const std::string&) { return dnstest::framed(answerTo(req)); });
  const std::string port = std::to_string(srv.port());
  const std::vector<std::string> spellings = {"[::ffff:127.0.0.1]:" + port, "127.1:" + port, "2130706433:" + port,
                                              " 127.0.0.1 : " + port + " ", ":" + port};
  for (const std::string& addr : spellings) {
    for (UpstreamProto proto : {UpstreamProto::udp, UpstreamProto::tcp}) {
      SCOPED_TRACE(addr + " over " + upstreamProtoString(proto));
      // A new pool and server for each pair keep one spelling's outcome from affecting the next.
      UpstreamPool pool;
      auto s = server(addr, proto);
      pool.AddServer(s);
      const Msg req = dnstest::query(0x2121, "spelled.example");
      UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(3)), s, req);
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.response, answerTo(req));
    }
  }
  // Five spellings, each asked once per transport, make five requests on either side. A higher
  // stream count would mean a UDP answer had been retried over TCP.
  EXPECT_EQ(srv.udpRequests(), static_cast<int>(spellings.size()));
  EXPECT_EQ(srv.streamRequests(), static_cast<int>(spellings.size()));
}

// An answer longer than the proxy reads over UDP is not passed on cut: it
// counts as truncated and is asked again over TCP.
TEST(UpstreamUDP, AnAnswerLongerThanTheReadIsAskedAgainOverTCP) {
  // An A record takes at least 15 bytes even with the shortest name, so 400 of them make 6000
  // bytes or more.
  const std::vector<dnstest::Record> many(400, dnstest::A(1, 2, 3, 4));
  // The long answer does not carry the truncation bit, so its length alone has to cause the retry.
  // The TCP side returns the short answer, which tells the two apart.
  dnstest::LocalDnsServers srv([&](const Msg& req, const std::string&) { return answerTo(req, many); },
                               [](const Msg& req, const std::string&) { return dnstest::framed(answerTo(req)); });
  UpstreamPool pool;
  auto s = server(srv.addr(), UpstreamProto::udp);
  pool.AddServer(s);
  Msg req = dnstest::query(0x5152, "huge.example");
  // Guards the premise: if the read limit were raised above this answer's size, the test would
  // stop here instead of passing or failing for another reason.
  ASSERT_GT(answerTo(req, many).size(), UpstreamPool::kMaxResponse);
  UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(3)), s, req);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response, answerTo(req));
  EXPECT_EQ(srv.streamRequests(), 1);
}

// TCP is the last resort for truncation, so a truncated answer there has no further fallback: it
// becomes an error and counts as a failure.
TEST(UpstreamTCP, TruncatedTCPAnswerFails) {
  dnstest::LocalDnsServers srv(nullptr, [](const Msg& req, const std::string&) {
    return dnstest::framed(withTC(answerTo(req)));
  });
  UpstreamPool pool;
  auto s = server(srv.addr(), UpstreamProto::tcp);
  pool.AddServer(s);
  UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(3)), s, dnstest::query(1, "a.b"));
  EXPECT_EQ(r.err.message(), "upstream returned a truncated DNS response over tcp");
  EXPECT_EQ(s->Stats().TotalFail, 1u);
}

// A DNS message over TCP follows a two-byte length. Zero and anything above 4096 are refused with
// the length in the error, while 4096 itself is still accepted.
TEST(UpstreamTCP, LengthPrefixBounds) {
  struct Row {
    size_t length;
    bool ok;
  };
  for (Row row : {Row{0, false}, Row{4097, false}, Row{4096, true}}) {
    dnstest::LocalDnsServers srv(nullptr, [&](const Msg&, const std::string&) {
      // The body is all zeros, not a DNS answer. The 4096 row still succeeds, so this path judges
      // the length and not the content.
      Msg body(row.length, 0);
      // The prefix is big-endian and the cast keeps the low eight bits: 4097 is sent as 0x10 0x01,
      // 4096 as 0x10 0x00.
      Msg out = {static_cast<uint8_t>(row.length >> 8), static_cast<uint8_t>(row.length)};
      out.insert(out.end(), body.begin(), body.end());
      return std::optional<Msg>(out);
    });
    UpstreamPool pool;
    auto s = server(srv.addr(), UpstreamProto::tcp);
    pool.AddServer(s);
    UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(3)), s, dnstest::query(1, "a.b"));
    if (row.ok) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.response.size(), 4096u);
    } else {
      EXPECT_EQ(r.err.message(), "tcp invalid response length: " + std::to_string(row.length));
    }
  }
}

// Each query runs into its own 100 ms deadline. Health turns at the third failure in a row, and
// only GetHealthyServers leaves the server out then.
TEST(UpstreamUDP, SilentServerTimesOutAndThreeFailuresMakeItUnhealthy) {
  // With no handler for either transport, the server takes the datagram and never answers, which
  // gives a read timeout instead of a refused connection.
  dnstest::LocalDnsServers silent(nullptr, nullptr);
  UpstreamPool pool;
  auto bad = server(silent.addr(), UpstreamProto::udp);
  // Never queried, so it has no failures and remains the only healthy server of the group; its
  // address does not matter.
  auto good = server("127.0.0.1:9", UpstreamProto::udp);
  pool.AddServer(bad);
  pool.AddServer(good);
  for (int i = 0; i < 3; ++i) {
    UpstreamQueryResult r = pool.Query(within(std::chrono::milliseconds(100)), bad, dnstest::query(1, "a.b"));
    EXPECT_TRUE(r.err.message().starts_with("udp read: ")) << r.err.message();
    // Still healthy after the first and second failures (i = 0 and 1), unhealthy after the third
    // (i = 2).
    EXPECT_EQ(bad->healthy(), i < 2);
  }
  EXPECT_EQ(pool.GetHealthyServers("cn"), (std::vector<UpstreamServerPtr>{good}));
  EXPECT_EQ(pool.GetServers("cn").size(), 2u) << "health never changes which servers the engine asks";
  UpstreamStat st = bad->Stats();
  EXPECT_EQ(st.TotalQuery, 3u);
  EXPECT_EQ(st.TotalFail, 3u);
  // No query succeeded, so there is no round trip to average and the result is zero.
  EXPECT_EQ(st.AvgRTT, Duration::zero());
}

// With no healthy server left, GetHealthyServers returns the whole group instead of nothing, so
// callers still have someone to ask. That is what gives a failed server the chance to recover.
TEST(UpstreamPoolHealth, AllUnhealthyMeansAllAndOneSuccessHeals) {
  UpstreamPool pool;
  int fail = 3;
  pool.SetExchange([&](const ContextPtr&, const UpstreamSettings&, ByteView req) -> Result<ByteBuf> {
    // The counter is read before it is lowered: calls one to three see 3, 2 and 1 and fail, the
    // fourth sees 0 and succeeds.
    if (fail-- > 0) return Fail(Error::New("refused"));
    return answerTo(Msg(req.begin(), req.end()));
  });
  auto s = server("10.0.0.1:53", UpstreamProto::udp);
  pool.AddServer(s);
  for (int i = 0; i < 3; ++i) pool.Query(Background(), s, dnstest::query(1, "a.b"));
  EXPECT_FALSE(s->healthy());
  // The one server is unhealthy, so a count of 1 shows the fallback to the full group.
  EXPECT_EQ(pool.GetHealthyServers("cn").size(), 1u);
  EXPECT_FALSE(pool.Query(Background(), s, dnstest::query(1, "a.b")).err);
  EXPECT_TRUE(s->healthy());
}

// A bind address has to name one concrete local address: the wildcards of both families are
// refused just like text that is no address. A valid one must show up as the peer address the
// server sees.
TEST(UpstreamBinding, BindAddressIsCheckedAndUsedAndTheHookSeesTheSocket) {
  std::string seenPeer;
  // The handler runs on the server's side while the test waits, so the recorded peer is written
  // and read under this lock.
  std::mutex seenMu;
  dnstest::LocalDnsServers srv(
      [&](const Msg& req, const std::string& peer) {
        std::lock_guard lock(seenMu);
        seenPeer = peer;
        return std::optional<Msg>(answerTo(req));
      },
      nullptr);
  UpstreamPool pool;
  for (const char* bad : {"0.0.0.0", "::", "not-an-ip"}) {
    auto s = server(srv.addr(), UpstreamProto::udp, "cn", bad);
    pool.AddServer(s);
    EXPECT_EQ(pool.Query(within(std::chrono::seconds(1)), s, dnstest::query(1, "a.b")).err.message(),
              "invalid DNS upstream bind address")
        << bad;
  }
  auto s = server(srv.addr(), UpstreamProto::udp, "cn", "127.0.0.1");
  std::vector<std::string> hooked;
  // Called with the network, the destination and the open descriptor before anything is sent.
  // Returning an empty Error lets the dial go on.
  s->Control = [&](const std::string& network, const std::string& address, int fd) {
    hooked.push_back(network + " " + address + (fd >= 0 ? " fd" : ""));
    return Error();
  };
  pool.AddServer(s);
  UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(2)), s, dnstest::query(1, "a.b"));
  ASSERT_FALSE(r.err) << r.err.message();
  {
    std::lock_guard lock(seenMu);
    EXPECT_EQ(seenPeer, "127.0.0.1");
  }
  // Named with the socket's family, as the physical interface's hook
  // (which refuses anything but IPv4) expects.
  EXPECT_EQ(hooked, (std::vector<std::string>{"udp4 " + srv.addr() + " fd"}));

  // Replaces the hook on a server already in the pool; the next query has to use the new one. Its
  // error ends the dial, and its text is kept behind the "udp dial" prefix and the address.
  s->Control = [](const std::string&, const std::string&, int) { return Error::New("interface gone"); };
  EXPECT_EQ(pool.Query(within(std::chrono::seconds(1)), s, dnstest::query(1, "a.b")).err.message(),
            "udp dial " + srv.addr() + ": interface gone");
}

// Rebinding a group changes only those of its servers that already have a bind address, so an
// unbound server is not tied to an interface by accident, and other groups keep theirs.
TEST(UpstreamPoolServers, RebindAndServerIPs) {
  UpstreamPool pool;
  auto boundGlobal = server("8.8.8.8:53", UpstreamProto::udp, "global", "10.0.0.2");
  auto unboundGlobal = server("[2001:db8::1]:53", UpstreamProto::tcp, "global");
  auto cnA = server("223.5.5.5:53", UpstreamProto::udp, "cn", "192.168.1.9");
  auto cnB = server("223.5.5.5:53", UpstreamProto::dot, "cn");
  auto cnDoh = server("https://1.12.12.12/dns-query", UpstreamProto::doh, "cn");
  auto cnName = server("dns.example:53", UpstreamProto::udp, "cn");
  // An address without a port is accepted too, and appears in the list of IPs below.
  auto cnNoPort = server("114.114.114.114", UpstreamProto::udp, "cn");
  for (const auto& s : {boundGlobal, unboundGlobal, cnA, cnB, cnDoh, cnName, cnNoPort}) pool.AddServer(s);
  pool.UpdateGroupBindAddr("global", "10.0.0.77");
  EXPECT_EQ(boundGlobal->snapshot().BindAddr, "10.0.0.77");
  EXPECT_EQ(unboundGlobal->snapshot().BindAddr, "");
  EXPECT_EQ(cnA->snapshot().BindAddr, "192.168.1.9");
  // A DNS over HTTPS server given by the address in its URL is listed by it.
  EXPECT_EQ(pool.GetServerIPs("cn"), (std::vector<std::string>{"223.5.5.5", "1.12.12.12", "114.114.114.114"}));
  // An empty group name means all groups; the IPv6 address is listed without its brackets.
  EXPECT_EQ(pool.GetServerIPs(""),
            (std::vector<std::string>{"8.8.8.8", "2001:db8::1", "223.5.5.5", "1.12.12.12", "114.114.114.114"}));
  EXPECT_EQ(pool.ServerCount(), 7u);
  EXPECT_EQ(pool.AllStats().size(), 7u);
}

// ---- structural answer check of a replacement transport ----

struct ValidateCase {
  std::string label;
  std::function<Msg(const Msg& query)> answer;
  bool ok;
};

// GoogleTest finds this by argument-dependent lookup and prints the label; without it a failing
// case would be shown as raw bytes of the struct.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.label; }

// The first two rows must pass, and the others each break one property of a good answer. Offsets
// follow the 12-byte DNS header: ID in bytes 0 and 1, flags in 2 and 3, answer count in 6 and 7.
std::vector<ValidateCase> validateCases() {
  return {
      {"WellFormed", [](const Msg& q) { return answerTo(q); }, true},
      {"NameInOtherCase",
       [](const Msg& q) { return dnstest::response(dnstest::id16(q), "WWW.Example", 0, {dnstest::A(1, 1, 1, 1)}); },
       true},
      {"OtherID",
       [](const Msg& q) {
         Msg m = answerTo(q);
         // Flips the lowest bit of the ID: 0x7777 becomes 0x7776.
         m[1] ^= 1;
         return m;
       },
       false},
      {"NoQR",
       [](const Msg& q) {
         Msg m = answerTo(q);
         // Clears the top bit of the flags, which marks a message as a response.
         m[2] &= 0x7F;
         return m;
       },
       false},
      {"OtherOpcode",
       [](const Msg& q) {
         Msg m = answerTo(q);
         // 0x08 is the lowest bit of the opcode field, so the opcode becomes 1 instead of the
         // query's 0.
         m[2] |= 0x08;
         return m;
       },
       false},
      {"OtherQuestion", [](const Msg& q) { return dnstest::response(dnstest::id16(q), "other.example", 0, {}); }, false},
      {"OtherType", [](const Msg& q) { return dnstest::response(dnstest::id16(q), "www.example", 0, {}, 28); }, false},
      {"MoreRecordsDeclared",
       [](const Msg& q) {
         Msg m = answerTo(q);
         // The header now declares two answers while the message carries one, so parsing runs out
         // of bytes.
         m[7] = 2;
         return m;
       },
       false},
      {"TrailingBytes",
       [](const Msg& q) {
         Msg m = answerTo(q);
         // One byte beyond the last record: the message must end exactly where its declared
         // records end.
         m.push_back(0);
         return m;
       },
       false},
      {"Short", [](const Msg& q) { return Msg(q.begin(), q.begin() + 11); }, false},
  };
}

// Adds nothing to GoogleTest's base; the type exists so that the table can be run as separate,
// named cases.
class ReplacementTransport : public ::testing::TestWithParam<ValidateCase> {};

// Whatever the defect, a rejected answer gives the same error text, so callers cannot tell from it
// which check failed.
TEST_P(ReplacementTransport, AnswersAreCheckedAgainstTheQuery) {
  const ValidateCase& c = GetParam();
  Msg query = dnstest::query(0x7777, "www.example");
  UpstreamPool pool;
  // The replacement ignores what it is given and answers from the captured `query`, so the address
  // below is never dialled.
  pool.SetExchange([&](const ContextPtr&, const UpstreamSettings&, ByteView) -> Result<ByteBuf> { return c.answer(query); });
  auto s = server("x:53", UpstreamProto::udp);
  pool.AddServer(s);
  UpstreamQueryResult r = pool.Query(Background(), s, query);
  if (c.ok) {
    EXPECT_FALSE(r.err) << r.err.message();
  } else {
    EXPECT_EQ(r.err.message(), "invalid_dns_response");
  }
}

// The labels become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReplacementTransport, ::testing::ValuesIn(validateCases()),
                         [](const auto& info) { return info.param.label; });

// A stray datagram must neither be returned nor end the wait. The first half lets the real answer
// follow a forged one; the second sends nothing but a wrong answer and so has to end in a timeout.
TEST(UpstreamUDP, DatagramsForAnotherQueryAreDroppedWhileWaiting) {
  Msg req = dnstest::query(0x9999, "a.b");
  auto forged = [](const Msg& q, const std::string&) {
    Msg m = answerTo(q, {dnstest::A(6, 6, 6, 6)});
    // The low byte is inverted: 0x9999 becomes 0x9966.
    m[1] ^= 0xFF;  // another ID
    return std::optional<Msg>(m);
  };
  dnstest::LocalDnsServers srv([](const Msg& q, const std::string&) { return std::optional<Msg>(answerTo(q)); },
                               nullptr, "", "", forged);
  UpstreamPool pool;
  auto s = server(srv.addr(), UpstreamProto::udp);
  pool.AddServer(s);
  UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(2)), s, req);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response, answerTo(req));

  // This one carries the right ID, so only the question can give it away.
  auto otherQuestion = [](const Msg& q, const std::string&) {
    return std::optional<Msg>(dnstest::response(dnstest::id16(q), "evil.example", 0, {dnstest::A(6, 6, 6, 6)}));
  };
  dnstest::LocalDnsServers onlyForged(otherQuestion, nullptr);
  auto s2 = server(onlyForged.addr(), UpstreamProto::udp);
  pool.AddServer(s2);
  r = pool.Query(within(std::chrono::milliseconds(200)), s2, req);
  // The error is the read timeout and not a complaint about the answer, which shows the datagram
  // was dropped and the wait went on.
  EXPECT_TRUE(r.err.message().starts_with("udp read: ")) << r.err.message();
}

// An answer to `q` whose question (type A, class IN) names `name` through a
// compression pointer to the bytes right after it.
Msg questionBehindPointer(const Msg& q, std::string_view name) {
  Msg m = dnstest::header(dnstest::id16(q), 0x8180, 1, 0);
  // The question starts at offset 12 with a pointer to offset 18, then type 1 and class 1. These
  // six bytes end at 18, just where the name is written next.
  m.insert(m.end(), {0xC0, 18, 0, 1, 0, 1});
  dnstest::putName(m, name);
  return m;
}

// Over UDP a datagram is the answer only when it repeats the query's
// question: the name in any letter case (also behind a compression
// pointer), the same type and class. One without a single readable
// question is left for the engine to judge. Anything else is dropped and
// the wait goes on until the deadline.
TEST(UpstreamUDP, AnswerMustRepeatTheQuestion) {
  struct Case {
    const char* label;
    // A plain function pointer, so the answers in the table cannot capture anything and must work
    // from the query alone.
    Msg (*answer)(const Msg& q);
    bool accepted;
  };
  // The query is www.example A IN: its name ends at offset 25.
  const Case cases[] = {
      {"SameBytes", [](const Msg& q) { return answerTo(q, {}); }, true},
      {"OtherLetterCase",
       [](const Msg& q) {
         Msg m = answerTo(q, {});
         // The header fills bytes 0 to 11 and byte 12 is the length of "www", so 13 is its first
         // letter and 18 the second letter of "example". Flipping 0x20 changes the case of an
         // ASCII letter.
         m[13] ^= 0x20;  // "Www"
         m[18] ^= 0x20;  // "eXample"
         return m;
       },
       true},
      {"NameBehindPointer", [](const Msg& q) { return questionBehindPointer(q, "WWW.example"); }, true},
      {"NoQuestion", [](const Msg& q) { return dnstest::header(dnstest::id16(q), 0x8180, 0, 0); }, true},
      {"OtherType", [](const Msg& q) { return dnstest::response(dnstest::id16(q), "www.example", 0, {}, 28); }, false},
      {"OtherClass",
       [](const Msg& q) {
         Msg m = answerTo(q, {});
         // With the name ending at 25, the type lies in bytes 25 and 26 and the class in 27 and
         // 28; this sets the class to 3 instead of 1.
         m[28] = 3;
         return m;
       },
       false},
      {"OtherNameSameLength", [](const Msg& q) { return dnstest::response(dnstest::id16(q), "www.examplf", 0, {}); }, false},
      {"LongerName", [](const Msg& q) { return dnstest::response(dnstest::id16(q), "www.example.a", 0, {}); }, false},
      {"OtherNameBehindPointer", [](const Msg& q) { return questionBehindPointer(q, "www.examplf"); }, false},
  };
  const Msg req = dnstest::query(0x4242, "www.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Msg sent = c.answer(req);
    dnstest::LocalDnsServers srv([&](const Msg&, const std::string&) { return std::optional<Msg>(sent); }, nullptr);
    UpstreamPool pool;
    auto s = server(srv.addr(), UpstreamProto::udp);
    pool.AddServer(s);
    // A rejected case has to sit out its whole deadline, so that one is short. An accepted one
    // returns as soon as the answer arrives and can afford a generous limit.
    UpstreamQueryResult r = pool.Query(within(std::chrono::milliseconds(c.accepted ? 2000 : 200)), s, req);
    if (c.accepted) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.response, sent);
    } else {
      EXPECT_TRUE(r.err.message().starts_with("udp read: ")) << r.err.message();
    }
  }
}

// Unlike UDP and the replacement transport, the built-in TCP path does not compare the answer with
// the query: another ID and another name still come back without error.
TEST(UpstreamTCP, BuiltInStreamTransportsPassMismatchedAnswersUnchecked) {
  dnstest::LocalDnsServers srv(nullptr, [](const Msg&, const std::string&) {
    return std::optional<Msg>(dnstest::framed(dnstest::response(0x0001, "unrelated.example", 0, {})));
  });
  UpstreamPool pool;
  auto s = server(srv.addr(), UpstreamProto::tcp);
  pool.AddServer(s);
  UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(2)), s, dnstest::query(0x9999, "a.b"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(dnstest::id16(r.response), 0x0001);
  // Calls the validator directly. A query one byte short of a header is reported as a bad
  // response, while a full header whose declared question is absent, as below, is reported as a
  // bad query.
  EXPECT_EQ(ValidateResponse(Msg(11, 0), r.response).message(), "invalid_dns_response");
  Msg badQuery = dnstest::header(1, 0, 1, 0);
  EXPECT_EQ(ValidateResponse(badQuery, dnstest::response(1, "a", 0, {})).message(), "invalid_dns_query");
}

// ---- DNS over TLS and over HTTPS against local servers ----

TEST(UpstreamDoT, VerifiesTheServerAndExchangesFramedMessages) {
  fakes::TestCertificate cert;
  dnstest::LocalDnsServers srv(
      nullptr, [](const Msg& req, const std::string&) { return dnstest::framed(answerTo(req)); }, cert.certPath(),
      cert.keyPath());
  Msg req = dnstest::query(0x0D07, "tls.example");

  UpstreamPool trusting;
  // The certificate is self-signed, so the file the server presents also serves as the CA that
  // vouches for it.
  trusting.SetExtraCAFile(cert.certPath());
  auto s = server(srv.addr(), UpstreamProto::dot);
  trusting.AddServer(s);
  UpstreamQueryResult ok = trusting.Query(within(std::chrono::seconds(30)), s, req);
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.response, answerTo(req));

  UpstreamPool strict;  // system roots only: the self-signed server is refused
  auto s2 = server(srv.addr(), UpstreamProto::dot);
  strict.AddServer(s2);
  UpstreamQueryResult refused = strict.Query(within(std::chrono::seconds(5)), s2, req);
  EXPECT_TRUE(refused.err.message().starts_with("dot tls handshake: ")) << refused.err.message();
}

// A pool verifies DoT servers against the roots the process holds, read
// once for all pools: a held store that trusts the test CA lets the local
// server through with no extra CA file, a second pool's first exchange
// reads nothing again, and a held store without it refuses the server.
TEST(UpstreamDoT, VerifiesAgainstTheRootsTheProcessHoldsReadOnceForAllPools) {
  fakes::TestCertificate cert;
  dnstest::LocalDnsServers srv(
      nullptr, [](const Msg& req, const std::string&) { return dnstest::framed(answerTo(req)); }, cert.certPath(),
      cert.keyPath());
  Msg req = dnstest::query(0x0D08, "held.example");
  std::atomic<int> reads{0};
  // The loader counts its own runs. The counter is atomic, so it holds whichever thread the loader
  // is called on.
  auto held = std::make_shared<SystemTrustStore>([&] {
    ++reads;
    return heldStoreOf(cert.certPath());
  });

  for (int pools = 0; pools < 2; ++pools) {
    // The first argument is the log callback, left out here; the second is the root store, shared
    // by both pools. A pool that loaded its own roots would raise the count to 2.
    UpstreamPool pool(nullptr, held);
    auto s = server(srv.addr(), UpstreamProto::dot);
    pool.AddServer(s);
    UpstreamQueryResult ok = pool.Query(within(std::chrono::seconds(30)), s, req);
    ASSERT_FALSE(ok.err) << ok.err.message();
    EXPECT_EQ(ok.response, answerTo(req));
  }
  EXPECT_EQ(reads.load(), 1) << "the roots are read once, never in a query's path";

  // A store that loads successfully but is empty, so the refusal comes from missing trust and not
  // from a failed load.
  UpstreamPool strict(nullptr, std::make_shared<SystemTrustStore>([] { return heldStoreOf(""); }));
  auto s = server(srv.addr(), UpstreamProto::dot);
  strict.AddServer(s);
  UpstreamQueryResult refused = strict.Query(within(std::chrono::seconds(30)), s, req);
  EXPECT_TRUE(refused.err.message().starts_with("dot tls handshake: ")) << refused.err.message();
}

// An HTTPS server on a free loopback port that answers DNS queries posted to one path. Tests steer
// it through the public fields and read back what the last request carried. The handler uses
// `status` and `padTo` without a lock, so they may only be changed between requests.
class DoHServer {
 public:
  explicit DoHServer(const fakes::TestCertificate& cert) : DoHServer(cert.certPath(), cert.keyPath()) {}
  DoHServer(const std::string& certPath, const std::string& keyPath) : server_(certPath.c_str(), keyPath.c_str()) {
    server_.Post("/dns-query", [this](const httplib::Request& req, httplib::Response& res) {
      contentType = req.get_header_value("Content-Type");
      accept = req.get_header_value("Accept");
      // Counted before the status is looked at, so a request answered with an error counts too.
      // One refused during the TLS handshake never gets here.
      ++requests;
      if (status != 200) {
        res.status = status;
        return;
      }
      Msg q(req.body.begin(), req.body.end());
      Msg body = answerTo(q);
      // Pads after a complete answer and never shortens one; the filler byte lets a test see where
      // the body was cut.
      if (padTo > body.size()) body.resize(padTo, 0xEE);
      res.set_content(std::string(body.begin(), body.end()), "application/dns-message");
    });
    // Binding comes before the thread starts, so the port is known once construction ends. The
    // wait below then holds the constructor until the server is running.
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DoHServer() {
    // Stopping makes the listening call return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }

  int port = 0;
  std::atomic<int> requests{0};
  int status = 200;
  size_t padTo = 0;
  std::string contentType, accept;

 private:
  httplib::SSLServer server_;
  std::thread thread_;
};

TEST(UpstreamDoH, PostsWireFormatAndCutsLongBodies) {
  fakes::TestCertificate cert;
  DoHServer doh(cert);
  UpstreamPool pool;
  pool.SetExtraCAFile(cert.certPath());
  auto s = server("https://127.0.0.1:" + std::to_string(doh.port) + "/dns-query", UpstreamProto::doh);
  pool.AddServer(s);
  Msg req = dnstest::query(0xD0D0, "web.example");

  // Generous: a sanitized TLS handshake on a loaded machine takes seconds.
  UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(30)), s, req);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response, answerTo(req));
  EXPECT_EQ(doh.contentType, "application/dns-message");
  EXPECT_EQ(doh.accept, "application/dns-message");

  // The body grows to 5000 bytes and the pool keeps the first 4096 without an error: the real
  // answer in front, filler at the end. Extra bytes after the answer are not rejected on this
  // path.
  doh.padTo = 5000;
  r = pool.Query(within(std::chrono::seconds(30)), s, req);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.response.size(), 4096u);
  Msg full = answerTo(req);
  EXPECT_EQ(Msg(r.response.begin(), r.response.begin() + static_cast<long>(full.size())), full);
  EXPECT_EQ(r.response.back(), 0xEE);

  // The padding is still set, but a status other than 200 returns before a body is made, and the
  // pool reports the status.
  doh.status = 503;
  EXPECT_EQ(pool.Query(within(std::chrono::seconds(30)), s, req).err.message(), "doh status: 503");
}

// A pool verifies DoH servers against the roots the process holds, read
// once, as DoT's: a held store that trusts the test CA lets the local
// server through with no extra CA file, query after query and pool after
// pool, and a held store without it refuses the server.
TEST(UpstreamDoH, VerifiesAgainstTheRootsTheProcessHoldsReadOnce) {
  fakes::TestCertificate cert;
  DoHServer doh(cert);
  const std::string url = "https://127.0.0.1:" + std::to_string(doh.port) + "/dns-query";
  Msg req = dnstest::query(0xD0D1, "held.example");
  std::atomic<int> reads{0};
  auto held = std::make_shared<SystemTrustStore>([&] {
    ++reads;
    return heldStoreOf(cert.certPath());
  });
  for (int pools = 0; pools < 2; ++pools) {
    UpstreamPool pool(nullptr, held);
    auto s = server(url, UpstreamProto::doh);
    pool.AddServer(s);
    // The second query of a pool shows that a later transfer does not load the roots again either.
    for (int queries = 0; queries < 2; ++queries) {
      UpstreamQueryResult ok = pool.Query(within(std::chrono::seconds(30)), s, req);
      ASSERT_FALSE(ok.err) << ok.err.message();
      EXPECT_EQ(ok.response, answerTo(req));
    }
  }
  EXPECT_EQ(reads.load(), 1) << "the roots are read once, never in a query's path";

  UpstreamPool strict(nullptr, std::make_shared<SystemTrustStore>([] { return heldStoreOf(""); }));
  auto s = server(url, UpstreamProto::doh);
  strict.AddServer(s);
  UpstreamQueryResult refused = strict.Query(within(std::chrono::seconds(30)), s, req);
  EXPECT_TRUE(refused.err.message().starts_with("doh request: ")) << refused.err.message();
  // Two pools with two queries each make four requests. The fifth query failed verification, so
  // its POST never reached the handler.
  EXPECT_EQ(doh.requests.load(), 4) << "the refused server was sent nothing";
}

// ---- a process whose system CA file is a FIFO

// Where libcurl, left to itself, reads the system's roots for every
// transfer (its built-in CA file) and where the process's roots come from
// (SSL_CERT_FILE): a FIFO at both, nobody ever writing to it.
constexpr const char* kLibcurlCAFile = "/etc/ssl/certs/ca-certificates.crt";

// Runs only in the process started by the test below; in an ordinary run the CA file is no FIFO
// and the checks would prove nothing.
TEST(UpstreamDoHChild, QueriesWithTheHeldRootsAndRefusesWithoutThem) {
  if (!std::getenv("TESSARO_DOH_TRUST_CHILD")) GTEST_SKIP() << "started by UpstreamDoH.AFifoAsTheSystemCAFile... only";
  struct stat st {};
  // Confirms that the mount took effect before any query is made. stat does not open the file, so
  // it cannot block on the FIFO.
  ASSERT_EQ(::stat(kLibcurlCAFile, &st), 0);
  ASSERT_TRUE(S_ISFIFO(st.st_mode)) << "libcurl's own CA file is the FIFO in this process";

  fakes::TestCertificate cert;
  DoHServer doh(cert);
  auto s = server("https://127.0.0.1:" + std::to_string(doh.port) + "/dns-query", UpstreamProto::doh);
  Msg req = dnstest::query(0xD0D2, "fifo.example");

  // The held store supplies the roots, so this query has no reason to open the CA file and must
  // complete.
  UpstreamPool trusting(nullptr, std::make_shared<SystemTrustStore>([&] { return heldStoreOf(cert.certPath()); }));
  trusting.AddServer(s);
  UpstreamQueryResult ok = trusting.Query(within(std::chrono::seconds(60)), s, req);
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.response, answerTo(req));

  // The process's own roots: the FIFO refused, nothing trusts the server.
  UpstreamPool system;
  auto s2 = server("https://127.0.0.1:" + std::to_string(doh.port) + "/dns-query", UpstreamProto::doh);
  system.AddServer(s2);
  UpstreamQueryResult refused = system.Query(within(std::chrono::seconds(60)), s2, req);
  EXPECT_TRUE(refused.err.message().starts_with("doh request: ")) << refused.err.message();
  // Only the first query was posted; the second ended while the server's certificate was being
  // verified.
  EXPECT_EQ(doh.requests.load(), 1) << "the refused server was sent nothing";
}

// The DoH client in a process whose system CA file, where libcurl would
// open it and where SSL_CERT_FILE names it, is a FIFO (a private mount
// namespace puts it over the real bundle): a query through a held store
// completes, one through the process's roots fails verification, and
// neither waits on the FIFO.
TEST(UpstreamDoH, AFifoAsTheSystemCAFileHoldsNoQuery) {
  // The child is this same program with the variable set, so this guard keeps it from starting
  // children of its own.
  if (std::getenv("TESSARO_DOH_TRUST_CHILD")) GTEST_SKIP() << "the child runs UpstreamDoHChild only";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  tessaro::testing::ScratchDir dir;
  const std::string fifo = dir.path() + "/ca-certificates.crt";
  // The helper returns an error value that is empty on success, hence the negative check.
  ASSERT_FALSE(tessaro::testing::makeSpecialFile(fifo, tessaro::testing::SpecialFile::kFifo));
  // `sh -c` takes the first word after its script as $0, here the FIFO, and the rest as $@, the
  // test command. The FIFO is bound over the CA file, and exec then replaces the shell so that the
  // child's exit status is the test's. Private propagation keeps the mount inside the namespace.
  fakes::ChildTestRun child = fakes::runChildTest(
      "UpstreamDoHChild.*", {"SSL_CERT_FILE=" + fifo, "TESSARO_DOH_TRUST_CHILD=1"},
      {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
       std::string("mount --bind \"$0\" ") + kLibcurlCAFile + " && exec \"$@\"", fifo});
  ASSERT_TRUE(child.exited) << "a query waited on the FIFO: " << child.output;
  EXPECT_TRUE(child.passed()) << child.output;
  // The log line shows that the child met the FIFO and turned it down, which a passing result
  // alone would not prove.
  EXPECT_NE(child.output.find("system CA file not used: " + fifo + " is not a regular file (a FIFO)"),
            std::string::npos)
      << child.output;
}

// The event loop's exchanges share each server's settings, worked out once:
// a rebind must still reach the next exchange.
TEST(UpstreamPoolServers, ARebindReachesTheNextEventLoopExchange) {
  // The handler notes each query's source address under this lock; that address is the evidence of
  // which binding was used.
  std::mutex mu;
  std::vector<std::string> sources;
  dnstest::LocalDnsServers srv(
      [&](const Msg& req, const std::string& peer) -> std::optional<Msg> {
        std::lock_guard lock(mu);
        sources.push_back(peer);
        return answerTo(req);
      },
      nullptr);
  UpstreamPool pool;
  auto s = server(srv.addr(), UpstreamProto::udp, "global", "127.0.0.1");
  pool.AddServer(s);
  // One exchange as an event loop runs it: startUDP sends, the caller waits on the descriptor,
  // receive reads, finishUDP turns the bytes into a result. The ASSERT macros leave only this
  // lambda, which must therefore return nothing; the test itself goes on.
  auto ask = [&] {
    const ContextPtr ctx = within(std::chrono::seconds(5));
    Msg req = dnstest::query(7, "a.example");
    auto started = pool.startUDP(ctx, s, req);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(started->exchange) << "an address literal is sent to at once";
    auto& ex = started->exchange;
    pollfd p{ex->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    auto got = ex->receive(req);
    // Two checks: the outer one for a read error, the inner one that a datagram was accepted,
    // since a read may succeed and yield none.
    ASSERT_TRUE(got && *got);
    UpstreamQueryResult r = pool.finishUDP(ctx, s, *ex, std::move(*got), req);
    EXPECT_FALSE(r.err) << r.err.message();
  };
  ask();
  pool.UpdateGroupBindAddr("global", "127.0.0.2");
  ask();
  std::lock_guard lock(mu);
  EXPECT_EQ(sources, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

// curl never resolves a name: a server given by name is found by the
// pool's own lookup, for a bound server through its own binding (the
// lookup's socket and the connection both pass its hook, from its address)
// as for an unbound one; a server given by address needs no lookup.
TEST(UpstreamDoH, AServerGivenByNameIsFoundByItsOwnLookupBoundOrNot) {
  // The certificate is issued for doh.test, a name only the local name server below can resolve,
  // so reaching the DoH server proves that this server was asked.
  tessaro::testing::ScratchDir dir;
  const auto cert = tessaro::testing::makeTestCertificate(dir.path(), "doh", {"doh.test"});
  DoHServer doh(cert.certPath, cert.keyPath);
  dnstest::LocalDnsServers names(
      [](const Msg& req, const std::string&) { return std::optional<Msg>(answerTo(req, {dnstest::A(127, 0, 0, 1)})); },
      nullptr);
  UpstreamPool pool;
  pool.SetExtraCAFile(cert.certPath);
  const std::string port = std::to_string(doh.port);
  std::mutex hookedMu;
  std::vector<std::string> hooked;
  auto hook = [&](const std::string& network, const std::string& address, int) {
    std::lock_guard lock(hookedMu);
    hooked.push_back(network + " " + address);
    return Error();
  };
  auto hookedNow = [&] {
    std::lock_guard lock(hookedMu);
    // Takes the recorded calls and leaves the list empty, so each check sees only what happened
    // since the one before.
    return std::exchange(hooked, {});
  };
  Msg req = dnstest::query(1, "a.example");

  auto boundByName = server("https://doh.test:" + port + "/dns-query", UpstreamProto::doh, "cn", "127.0.0.1");
  boundByName->NameServers = {names.addr()};
  boundByName->Control = hook;
  pool.AddServer(boundByName);
  UpstreamQueryResult r = pool.Query(within(std::chrono::seconds(30)), boundByName, req);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(doh.requests.load(), 1);
  EXPECT_EQ(names.udpRequests(), 1) << "one question (A: the binding is IPv4)";
  // Order matters: first the lookup's UDP socket, then the TCP connection to the address it found.
  EXPECT_EQ(hookedNow(), (std::vector<std::string>{"udp4 " + names.addr(), "tcp4 127.0.0.1:" + port}));

  auto unbound = server("https://doh.test:" + port + "/dns-query", UpstreamProto::doh, "cn");
  unbound->NameServers = {names.addr()};
  pool.AddServer(unbound);
  r = pool.Query(within(std::chrono::seconds(30)), unbound, req);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(doh.requests.load(), 2);
  // The exact number of lookups for an unbound server is left open, so it is saved here as the
  // baseline for the last check.
  const int asked = names.udpRequests();
  EXPECT_GT(asked, 1) << "the unbound server's name was looked up too";

  auto boundByIP = server("https://127.0.0.1:" + port + "/dns-query", UpstreamProto::doh, "cn", "127.0.0.1");
  boundByIP->Control = hook;
  pool.AddServer(boundByIP);
  r = pool.Query(within(std::chrono::seconds(30)), boundByIP, req);
  EXPECT_FALSE(r.err) << r.err.message();
  // With an address in the URL the hook sees the connection alone, with no lookup socket before
  // it.
  EXPECT_EQ(hookedNow(), (std::vector<std::string>{"tcp4 127.0.0.1:" + port}));
  EXPECT_EQ(names.udpRequests(), asked) << "an address is not looked up";
}

// One check probes every server in the pool, whatever its group or protocol, counts in the
// statistics like a normal query and writes one log line per server.
TEST(UpstreamHealthCheck, ProbesEveryServerWithARootNSQuery) {
  std::vector<Msg> probes;
  std::mutex mu;
  dnstest::LocalDnsServers srv(
      [&](const Msg& req, const std::string&) {
        std::lock_guard lock(mu);
        probes.push_back(req);
        return std::optional<Msg>(dnstest::response(dnstest::id16(req), ".", 0, {}, 2));
      },
      nullptr);
  std::vector<std::string> logs;
  std::mutex logMu;
  UpstreamPool pool([&](const std::string& l) {
    std::lock_guard lock(logMu);
    logs.push_back(l);
  });
  auto good = server(srv.addr(), UpstreamProto::udp);
  // Nothing is expected to listen on this port, so the dial fails and supplies the failing log
  // line.
  auto bad = server("127.0.0.1:1", UpstreamProto::tcp, "global");
  pool.AddServer(good);
  pool.AddServer(bad);
  pool.HealthCheck(Background());
  std::unique_lock probesLock(mu);
  ASSERT_EQ(probes.size(), 1u);
  const Msg p = probes[0];
  // Released once the probe is copied, so the handler is not held up by the checks that follow.
  probesLock.unlock();
  // 12 bytes of header, one zero byte for the root name, two for the type and two for the class
  // make 17.
  ASSERT_EQ(p.size(), 17u);
  // Compared from byte 2 on because the ID varies. The rest is recursion desired, one question,
  // the root name, type 2 (NS) and class 1 (IN).
  EXPECT_EQ(Msg(p.begin() + 2, p.end()), (Msg{0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
  EXPECT_LT(dnstest::id16(p), 65535);
  ASSERT_EQ(logs.size(), 2u);
  // Looks for a prefix in either line, because the order of the two results is not part of the
  // check and the round trip and system error at the end vary.
  auto has = [&](const std::string& prefix) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(has("HealthCheck: " + srv.addr() + " (udp) OK, rtt=")) << logs[0] << "\n" << logs[1];
  EXPECT_TRUE(has("HealthCheck: 127.0.0.1:1 (tcp) FAIL: tcp dial 127.0.0.1:1: ")) << logs[0] << "\n" << logs[1];
  EXPECT_EQ(good->Stats().TotalQuery, 1u);
  EXPECT_EQ(bad->Stats().TotalFail, 1u);
}

}  // namespace
}  // namespace tessaro::dnspolicy
