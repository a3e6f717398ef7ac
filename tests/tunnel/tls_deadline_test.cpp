// A read deadline changed while a read already waits on the tunnel's TLS
// connection, as the commit of a connection clears the connect deadline
// under the frame reader: the waiting read takes the change at once.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "fakes/eventually.h"
#include "fakes/sstp_test_server.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// True while thread `tid` of this process sits in poll(): a read that is
// waiting for the socket.
bool waitingInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;  // "running"
  return number == SYS_poll || number == SYS_ppoll;
}

struct DeadlineRow {
  std::string name;
  Duration first;                  // the deadline the read starts with, from now
  std::optional<Duration> second;  // what it is changed to, from then; nullopt clears it
  bool timesOut;                   // else the read waits on until the server's answer
};

void PrintTo(const DeadlineRow& row, std::ostream* os) { *os << row.name; }

class ReadDeadlineChange : public ::testing::TestWithParam<DeadlineRow> {};

TEST_P(ReadDeadlineChange, ReachesTheReadAlreadyWaiting) {
  const DeadlineRow& row = GetParam();
  // Says "hi", then nothing until the client writes a byte; that byte gets
  // "pong".
  fakes::SstpTestServer server([](fakes::SstpPeer& peer) {
    peer.write(std::string("hi"));
    uint8_t b;
    if (!peer.readExact(&b, 1)) return;
    peer.write(std::string("pong"));
    peer.readExact(&b, 1);  // until the client goes away
  });
  TlsClientSettings settings;
  settings.ctx.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  settings.serverName = "127.0.0.1";
  settings.verify = false;
  auto dialed = dialTLS(Background(), "127.0.0.1", server.port(), settings, 30s);
  ASSERT_TRUE(dialed) << dialed.error().message();
  ConnPtr conn = *dialed;
  // What the server sent after the handshake (its session tickets too) is
  // read: from now on only the client's byte wakes the server.
  std::vector<uint8_t> hi(2);
  for (size_t got = 0; got < hi.size();) {
    auto n = conn->read(std::span(hi).subspan(got));
    ASSERT_TRUE(n) << n.error().message();
    got += *n;
  }
  ASSERT_EQ(std::string(hi.begin(), hi.end()), "hi");

  const MonoTime firstDeadline = std::chrono::steady_clock::now() + row.first;
  ASSERT_FALSE(conn->setReadDeadline(firstDeadline));
  std::promise<pid_t> readerTid;
  auto reading = std::async(std::launch::async, [&]() -> Result<std::string> {
    readerTid.set_value(::gettid());
    std::vector<uint8_t> buffer(64);
    auto n = conn->read(buffer);
    if (!n) return Fail(n.error());
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  });
  // However the test leaves, the read ends before its future is waited for.
  struct CloseFirst {
    Conn& conn;
    ~CloseFirst() { conn.closeRaw(); }
  } closeFirst{*conn};
  const pid_t tid = readerTid.get_future().get();
  ASSERT_TRUE(fakes::eventually([&] { return waitingInPoll(tid); }, 30s)) << "the read never waited";

  ASSERT_FALSE(conn->setReadDeadline(row.second ? std::optional(std::chrono::steady_clock::now() + *row.second)
                                                : std::nullopt));
  if (row.timesOut) {
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "the read waited for its first deadline";
    auto got = reading.get();
    ASSERT_FALSE(got) << "read " << *got;
    EXPECT_TRUE(errorIs(got.error(), ErrIOTimeout)) << got.error().message();
  } else {
    EXPECT_EQ(reading.wait_until(firstDeadline + 500ms), std::future_status::timeout)
        << "the read ended at the deadline it started with";
    const uint8_t ask = 1;
    ASSERT_TRUE(conn->write({&ask, 1}));
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    auto got = reading.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "pong");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadDeadlineChange,
    ::testing::Values(DeadlineRow{"MovedIntoThePastEndsTheReadAtOnce", 60s, -1s, true},
                      DeadlineRow{"MovedNearerEndsTheReadThen", 60s, 200ms, true},
                      DeadlineRow{"MovedFurtherLetsTheReadWaitOn", 3s, 60s, false},
                      DeadlineRow{"ClearedLetsTheReadWaitOn", 3s, std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
