// The HTTPS connect and SSTP call set-up against a scripted in-process
// server: what each answer of the server leads to, and cancellation at every
// phase.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "app/gui_error_code.h"
#include "base/system_trust.h"
#include "base/tls_trust.h"
#include "fakes/loopback_socket.h"
#include "fakes/sstp_test_server.h"
#include "tunnel/session_helper.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using fakes::SstpPeer;
using fakes::SstpTestServer;
using testing::hexText;

// The rows pass the accepted word, a longer value around it, a foreign word and an empty one; for
// the empty one the client is expected to report a missing header.
std::string head(const std::string& word) { return SstpPeer::httpOk(word); }

// What the server saw of one connection.
struct Seen {
  // The script fills this while the test body runs Connect, so both sides take the lock for
  // packets and requestHead alike.
  std::mutex mu;
  std::string requestHead;
  std::vector<SstpPeer::Packet> packets;
  void add(const SstpPeer::Packet& p) {
    std::lock_guard lock(mu);
    packets.push_back(p);
  }
};

// One table case. The error is compared as a whole message, so a change of wording in the client
// breaks the row.
struct ConnectRow {
  std::string name;
  std::function<void(SstpPeer&, Seen&)> script;
  std::string error;  // exact text of the connect's error, "" for success
};

// Reads the request and the first Call Connect Request.
bool readRequest(SstpPeer& peer, Seen& seen) {
  std::string h = peer.readRequestHead();
  {
    // Held for the assignment alone: the blocking read above runs without the lock.
    std::lock_guard lock(seen.mu);
    seen.requestHead = h;
  }
  return !h.empty();
}

// A packet is recorded before its type is checked, so a false return can still leave the
// unexpected packet in seen. Control type 1 is the Call Connect Request.
bool readCallConnect(SstpPeer& peer, Seen& seen) {
  auto p = peer.readPacket();
  if (!p) return false;
  seen.add(*p);
  return p->control && p->type == 1;
}

// Rows that expect a refusal end here too. The client then has no Call Connected to send, so the
// first read may yield nothing, and that is accepted.
void finishCall(SstpPeer& peer, Seen& seen) {
  if (auto p = peer.readPacket()) seen.add(*p);  // Call Connected
  std::vector<uint8_t> rest(1);
  peer.readExact(rest.data(), 1);  // hold the connection until the client ends it
}

class ConnectAgainstScriptedServer : public ::testing::TestWithParam<ConnectRow> {};

// Member order matters. The server is built before the harness, whose configuration callback
// points at it, and destruction runs the other way: harness, server, then seen, which the script
// writes to. Both callbacks capture this, so the object must stay where it was built.
struct ConnectRun {
  // Passing the same roots to two runs makes them share one trust store; the default leaves it
  // null.
  explicit ConnectRun(std::function<void(SstpPeer&, Seen&)> script, std::shared_ptr<SystemTrustStore> roots = nullptr)
      : server([this, script](SstpPeer& peer) { script(peer, seen); }),
        h(SessionDeps{.trustStore = std::move(roots)}, [this](Config& config) {
          // Fills the configuration before the test body runs; tests that need another CA file or
          // port overwrite those fields afterwards.
          server.pointAt(config);
          config.Timeout = 5;
        }) {}
  Seen seen;
  SstpTestServer server;
  testing::SessionHarness h;
};

TEST_P(ConnectAgainstScriptedServer, EndsAsTheServerAnswerDecides) {
  ConnectRun run(GetParam().script);
  Error err = run.h.session->Connect();
  EXPECT_EQ(err.message(), GetParam().error);
  auto snap = run.h.session->CoreSnapshot();
  if (GetParam().error.empty()) {
    EXPECT_TRUE(run.h.session->IsConnected());
    // A successful Connect ends with the SSTP call set up; the status shows that authentication is
    // still ahead.
    EXPECT_EQ(snap.Status, "authenticating");
    EXPECT_TRUE(run.h.session->hasActiveHeartbeat());
  } else {
    EXPECT_FALSE(run.h.session->IsConnected());
    EXPECT_EQ(snap.Status, "error");
    // The snapshot has to carry the very text that Connect returned, prefix included.
    EXPECT_EQ(snap.Error, GetParam().error);
    // After a failure even the pair the session itself hands out must not count as a live
    // connection.
    EXPECT_FALSE(run.h.session->isConnSessionCurrent(run.h.session->currentConnSession()));
    EXPECT_FALSE(run.h.session->hasActiveHeartbeat());
  }
  run.h.session.reset();  // ends every thread and closes the connection
}

// Other tests take front() as a script that leads to a successful connect, so the first row has to
// stay one. Each call builds a fresh table.
std::vector<ConnectRow> connectRows() {
  // The scripts capture this by value because they run long after the function has returned.
  const std::string kWord = fakes::kTestIdentityWord;
  return {
      {"AckInTheSameWriteAsTheHttpResponse",
       [kWord](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         const std::string response = head(kWord);
         auto bytes = std::vector<uint8_t>(response.begin(), response.end());
         auto ack = SstpPeer::control(2);
         bytes.insert(bytes.end(), ack.begin(), ack.end());
         // Response and Ack arrive together, so the client's HTTP read may already hold the Ack.
         // It must go on from the same buffered bytes: a fresh read from the connection would wait
         // for an Ack that has been consumed.
         peer.write(bytes);
         // The result is ignored because the answer has already been sent.
         readCallConnect(peer, seen);
         finishCall(peer, seen);
       },
       ""},
      {"NakThenAckAfterTheResendWithTheProtocolAttribute",
       [kWord](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         peer.write(head(kWord));
         if (!readCallConnect(peer, seen)) return;
         // The attribute's length field, 00 0c, counts all twelve bytes listed here, its own
         // four-byte header included.
         peer.write(SstpPeer::control(3, {0x00, 0x02, 0x00, 0x0c, 0, 0, 0, 1, 0, 0, 0, 4}, 1));
         // A first Nak does not end the call: the client asks again. Any type 1 packet passes
         // here; the exact bytes of both requests are checked in the ConnectRequest test.
         if (!readCallConnect(peer, seen)) return;
         peer.write(SstpPeer::control(2));
         finishCall(peer, seen);
       },
       ""},
      {"IdentityWordInsideALongerValueIsAccepted",
       [kWord](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         // Shows that the identity check looks for the word inside the value and does not ask for
         // equality.
         peer.write(head("edge-" + kWord + "-07"));
         if (!readCallConnect(peer, seen)) return;
         peer.write(SstpPeer::control(2));
         finishCall(peer, seen);
       },
       ""},
      {"GarbageBeforeTheAckIsResynchronised",
       [kWord](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         peer.write(head(kWord));
         if (!readCallConnect(peer, seen)) return;
         // Neither byte is the SSTP version 0x10, so the client has to drop both and find the
         // Ack's header at the third byte.
         auto bytes = std::vector<uint8_t>{0xff, 0xee};
         auto ack = SstpPeer::control(2);
         bytes.insert(bytes.end(), ack.begin(), ack.end());
         peer.write(bytes);
         finishCall(peer, seen);
       },
       ""},
      {"NakAlsoAfterTheResend",
       [kWord](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         peer.write(head(kWord));
         // The exchange is request, Nak, request, Nak. The client resends once, so the second Nak
         // is final and gives the error below.
         for (int i = 0; i < 2; ++i) {
           if (!readCallConnect(peer, seen)) return;
           peer.write(SstpPeer::control(3));
         }
         finishCall(peer, seen);
       },
       "SSTP handshake failed: Server rejected connection (CALL_CONNECT_NAK)"},
      {"WrongMessageType",
       [kWord](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         peer.write(head(kWord));
         if (!readCallConnect(peer, seen)) return;
         // Type 6 is a well-formed control message, but it answers no connect request; the error
         // names the type in decimal.
         peer.write(SstpPeer::control(6));
         finishCall(peer, seen);
       },
       "SSTP handshake failed: Unexpected SSTP message type: 6"},
      {"HeaderWithoutVersionByteBeforeTheAck",
       [kWord](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         peer.write(head(kWord));
         if (!readCallConnect(peer, seen)) return;
         // Four bytes make a complete SSTP header, here with version 0. Unlike the two stray bytes
         // of the resynchronising row, this is reported as a protocol error and not skipped.
         peer.write(std::vector<uint8_t>{0, 0, 0, 0});
         finishCall(peer, seen);
       },
       "SSTP handshake failed: PROTOCOL_ERROR: invalid SSTP version 0"},
      {"ServerClosesAfterTheHttpResponse",
       [kWord](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         peer.write(head(kWord));
         // Reading the request first places the close after the HTTP exchange, which is the moment
         // the expected message names.
         readCallConnect(peer, seen);
         peer.closeTls();
       },
       "SSTP handshake failed: the server closed the connection after the HTTP exchange"},
      {"Status403",
       [](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         // The connect fails in the HTTP phase, hence the "HTTPS connection failed" prefix. No
         // SSTP packet is expected, so the script ends without finishCall.
         peer.write(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
       },
       "HTTPS connection failed: HTTP response error: 403 Forbidden"},
      {"MissingIdentityHeader",
       [](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         peer.write(head(""));
       },
       "HTTPS connection failed: Connection refused: Server identity verification failed: missing server info "
       "header"},
      {"WrongIdentityHeader",
       [](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         peer.write(head("harbornode"));
       },
       "HTTPS connection failed: Connection refused: Server identity verification failed: not an authorized "
       "server"},
      {"MalformedStatusLine",
       [](SstpPeer& peer, Seen& seen) {
         if (!readRequest(peer, seen)) return;
         // The error quotes the text before the first space, "SSTP/9", as the version that could
         // not be parsed.
         peer.write(std::string("SSTP/9 hello\r\n\r\n"));
       },
       "HTTPS connection failed: malformed HTTP version \"SSTP/9\""},
  };
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConnectAgainstScriptedServer, ::testing::ValuesIn(connectRows()),
                         [](const auto& info) { return info.param.name; });

TEST(ConnectRequest, IsSentExactlyAsSpecifiedWithAWellFormedCorrelationId) {
  ConnectRun run([](SstpPeer& peer, Seen& seen) {
    if (!readRequest(peer, seen)) return;
    peer.write(head(fakes::kTestIdentityWord));
    if (!readCallConnect(peer, seen)) return;
    // The Nak is there to make the client send the second form of its request, so that one run
    // captures both.
    peer.write(SstpPeer::control(3));
    if (!readCallConnect(peer, seen)) return;
    peer.write(SstpPeer::control(2));
    finishCall(peer, seen);
  });
  ASSERT_FALSE(run.h.session->Connect());
  run.h.session.reset();
  // The script may still be adding packets on the server's side, so the reads below take the lock
  // as well.
  std::lock_guard lock(run.seen.mu);
  const std::string& req = run.seen.requestHead;
  const std::string port = std::to_string(run.server.port());
  const std::string prefix =
      "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n"
      "Host: localhost:" + port + "\r\nContent-Length: 0\r\nConnection: keep-alive\r\nSSTPCORRELATIONID: {";
  // Must be an ASSERT: with a request shorter than the prefix, the substr calls below would throw.
  ASSERT_EQ(req.substr(0, prefix.size()), prefix);
  // An identifier has 36 characters: 32 hex digits and four hyphens.
  const std::string id = req.substr(prefix.size(), 36);
  // Compares everything after the identifier, so an added, missing or reordered header fails the
  // test.
  EXPECT_EQ(req.substr(prefix.size() + 36), "}\r\nX-VPN-Client-Info: Harborline/1.0.0\r\n\r\n");
  for (size_t i = 0; i < id.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 8+5=13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-');
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
  }
  // Bare request, Nak, request with the protocol attribute, Call Connected.
  ASSERT_GE(run.seen.packets.size(), 3u);
  // Version 0x10, control flag 01, total length 8, message type 1 and no attributes.
  EXPECT_EQ(hexText(run.seen.packets[0].raw), "10 01 00 08 00 01 00 00");
  // The length is 0x0e = 14: the eight bytes of the bare request, now with an attribute count of
  // 1, and a six-byte attribute.
  EXPECT_EQ(hexText(run.seen.packets[1].raw), "10 01 00 0e 00 01 00 01 00 01 00 06 00 01");
  EXPECT_EQ(hexText(run.seen.packets[2].raw), "10 01 00 08 00 04 00 00");
}

TEST(GenerateUUID, DoesNotRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(generateUUID());
  // The set drops duplicates, so a single repeated identifier would leave fewer than 1000 entries.
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(Connect, FailsVerificationAgainstAnotherCertificate) {
  // The script does nothing because the connect fails on the certificate, before any request is
  // sent.
  ConnectRun run([](SstpPeer&, Seen&) {});
  fakes::TestCertificate other;
  run.h.config.CACertFile = other.certPath();
  Error err = run.h.session->Connect();
  // rfind with position 0 can match at the very start alone, so this tests the prefix; the address
  // that follows varies from run to run.
  EXPECT_EQ(err.message().rfind("HTTPS connection failed: dial tcp ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
  // The sentinel must still be found under the added text, since callers tell the failed phase by
  // it.
  EXPECT_TRUE(errorIs(err, sstpHTTPSConnectError));
}

// The system's roots are one store for the process; a profile's CA file
// joins a copy of them for its own connect: a later connect without that
// file does not trust the server it vouched for.
TEST(Connect, AProfilesCAIsTrustedForItsOwnConnectOnly) {
  auto roots = std::make_shared<SystemTrustStore>();
  {
    // This connect has to succeed, or the refusal below would prove nothing about the shared
    // store. A CA added to the store itself, not to a copy, would still be there for the second
    // connect.
    ConnectRun withCA(connectRows().front().script, roots);
    EXPECT_FALSE(withCA.h.session->Connect());
    withCA.h.session.reset();
  }
  ConnectRun withoutCA(connectRows().front().script, roots);
  withoutCA.h.config.CACertFile.clear();
  Error err = withoutCA.h.session->Connect();
  EXPECT_NE(err.message().find("failed to verify certificate"), std::string::npos) << err.message();
  EXPECT_TRUE(errorIs(err, sstpHTTPSConnectError));
}

TEST(Connect, CAFileWithoutCertificatesIsRefused) {
  ConnectRun run([](SstpPeer&, Seen&) {});
  fakes::TestCertificate other;
  // The key file exists and can be read, so the refusal comes from its content and not from
  // opening it.
  run.h.config.CACertFile = other.keyPath();
  EXPECT_EQ(run.h.session->Connect().message(), "HTTPS connection failed: VPN CA file contains no certificates");
}

// The CA file is read whole within 4 MiB, twenty times a system bundle: one
// at the limit is trusted, and a longer one, or a device that never ends,
// is refused with the reason instead of being read into memory.
TEST(Connect, TheVPNCAFileIsReadWithinItsLimit) {
  const ConnectRow connects = connectRows().front();
  // The process id keeps test processes that run at the same time out of each other's files.
  const std::string dir = ::testing::TempDir() + "tessaro-ca-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  struct Row {
    const char* name;
    std::string path;
    size_t size;  // the server's certificate, then blank lines up to this size; 0 for none
    std::string error;
  } rows[] = {
      {"BundleAtTheLimit", dir + "/at-limit.pem", kMaxCAFileBytes, ""},
      {"PastTheLimit", dir + "/past-limit.pem", kMaxCAFileBytes + 1,
       "HTTPS connection failed: read VPN CA: read " + dir + "/past-limit.pem: file exceeds 4194304 bytes"},
      {"DeviceThatNeverEnds", "/dev/zero", 0,
       "HTTPS connection failed: read VPN CA: /dev/zero is not a regular file (a character device)"},
      {"Missing", dir + "/absent.pem", 0,
       "HTTPS connection failed: read VPN CA: open " + dir + "/absent.pem: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectRun run(connects.script);
    // Rows of size 0 name a path that must be used as it is: a device, or a file that has to be
    // absent.
    if (row.size > 0) {
      std::ifstream in(run.h.config.CACertFile);
      std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Otherwise the resize would cut the certificate short and the row would fail for another
      // reason.
      ASSERT_LT(pem.size(), row.size);
      // Newlines after the certificate change the size but not the content. 4194304 bytes are
      // accepted, and one more is refused.
      pem.resize(row.size, '\n');
      // The temporary stream is closed at the end of the statement, so the whole file is on disk
      // before Connect opens it.
      std::ofstream(row.path) << pem;
    }
    run.h.config.CACertFile = row.path;
    EXPECT_EQ(run.h.session->Connect().message(), row.error);
    EXPECT_EQ(run.h.session->IsConnected(), row.error.empty());
    run.h.session.reset();
  }
  std::filesystem::remove_all(dir);
}

// ---- cancellation ----

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Waits until the process has as many threads and descriptors as before.
bool settlesTo(size_t threads, size_t fds) {
  // Ended threads and closed sockets can take a moment to leave /proc, so this polls 200 times, 10
  // ms apart, for about two seconds.
  for (int i = 0; i < 200; ++i) {
    // Both counts must match in the same round, and exactly: fewer than the baseline is a mismatch
    // too.
    if (countEntries("/proc/self/task") == threads && countEntries("/proc/self/fd") == fds) return true;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "threads " << countEntries("/proc/self/task") << " (was " << threads << "), fds "
                << countEntries("/proc/self/fd") << " (was " << fds << ")";
  return false;
}

// How far the connect has got when the cancel arrives. The server script and the cancelling thread
// both branch on it.
enum class Phase { TlsHandshake, HttpResponse, CallConnect, AfterAck };

struct CancelRow {
  std::string name;
  Phase phase;
  std::string error;  // what the cancelled connect returns ("ADDRESS": the server's host and port)
};

class CancelledConnect : public ::testing::TestWithParam<CancelRow> {};

TEST_P(CancelledConnect, LeavesNoThreadNoSocketAndNoLiveConnection) {
  const Phase phase = GetParam().phase;
  // Declared before the run, so these outlive the server whose script refers to them.
  std::promise<void> reached;
  auto reachedFuture = reached.get_future();
  std::atomic<bool> signalled{false};
  auto signal = [&] {
    // Setting a promise twice throws, so the exchange lets the first caller through alone.
    if (!signalled.exchange(true)) reached.set_value();
  };
  // A warm-up connect first, so that lazily started process-wide threads
  // (the context timer) are already counted in the baseline.
  {
    ConnectRun warm([](SstpPeer& peer, Seen& seen) {
      if (!readRequest(peer, seen)) return;
      peer.write(head(fakes::kTestIdentityWord));
      if (!readCallConnect(peer, seen)) return;
      peer.write(SstpPeer::control(2));
      finishCall(peer, seen);
    });
    ASSERT_FALSE(warm.h.session->Connect());
  }
  // Optional so that the test can end it explicitly, and emplaced because ConnectRun must not
  // move.
  std::optional<ConnectRun> run;
  run.emplace([&](SstpPeer& peer, Seen& seen) {
    if (phase == Phase::HttpResponse) {
      // The request is read and left unanswered, which keeps the client waiting for the HTTP
      // response.
      readRequest(peer, seen);
      signal();
    } else if (phase == Phase::CallConnect || phase == Phase::AfterAck) {
      if (!readRequest(peer, seen)) return;
      peer.write(head(fakes::kTestIdentityWord));
      if (!readCallConnect(peer, seen)) return;
      if (phase == Phase::AfterAck) {
        peer.write(SstpPeer::control(2));
        // Waiting for Call Connected brings the cancel as close as possible to the point where
        // Connect succeeds.
        if (auto p = peer.readPacket()) seen.add(*p);
      }
      signal();
    }
    uint8_t b;
    peer.readExact(&b, 1);  // until the client goes away
  });
  if (phase == Phase::TlsHandshake) {
    // A listener that accepts TCP but never speaks TLS.
    run->h.config.ServerPort = 0;
  }
  fakes::LoopbackSocket rawListener;
  if (phase == Phase::TlsHandshake) {
    // The kernel completes TCP connections from the backlog before anyone accepts them, so the
    // client gets as far as sending its TLS hello.
    rawListener = fakes::openLoopbackSocket(SOCK_STREAM, {.backlog = 4});
    run->h.config.ServerPort = rawListener.port;
    // The session keeps the port in a field of its own besides the configuration, so both are
    // redirected. The expected address below is built from this field.
    run->h.session->serverPort = run->h.config.ServerPort;
  }
  // Taken once harness, server and listener exist, but before the cancelling thread and the
  // connect, so what is left over later belongs to the connect.
  const size_t threads = countEntries("/proc/self/task");
  const size_t fds = countEntries("/proc/self/fd");

  auto session = run->h.session;
  // Owned outside the thread so that the accepted connection stays open until Connect has
  // returned. Closing it earlier would look to the client like a server that hung up.
  UniqueFd handshakePeer;
  std::thread canceller([&] {
    if (phase == Phase::TlsHandshake) {
      // The handshake is under way once the client's hello waits at the
      // listener's end.
      pollfd listening{rawListener.fd.get(), POLLIN, 0};
      // The ten-second limit lets the cancel below run even if no client arrives, so the test
      // fails instead of hanging.
      if (::poll(&listening, 1, 10000) == 1) {
        handshakePeer = UniqueFd(::accept4(rawListener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        pollfd hello{handshakePeer.get(), POLLIN, 0};
        if (handshakePeer) (void)::poll(&hello, 1, 10000);
      }
    } else {
      reachedFuture.wait_for(5s);
    }
    // The context is cancelled before the connection is closed: when a blocked read fails on the
    // closed connection, the cancellation is already there to be reported as the cause.
    session->cancelConnectLifecycle();
    session->cancelConnectIO();
  });
  Error err = session->Connect();
  canceller.join();
  // This descriptor is the test's own and would spoil the comparison with the baseline.
  handshakePeer.reset();
  if (phase == Phase::AfterAck) {
    // The connect may win the race and commit; a later teardown ends it.
    if (!err) {
      // The cancel came too late to stop this session, so it is ended by hand: the checks below on
      // connection, heartbeat and threads hold for this outcome too.
      session->disconnectConnSession(session->currentConnSession(), false);
      session->stopSstpEchoKeepAlive();
      session->stopPerformanceMonitor();  // the commit started it
    }
  } else {
    // The connection the cancel closed under the step is no cause of its
    // own: the card tells a stopped connect, not a server that hung up.
    std::string want = GetParam().error;
    // The port is chosen at run time, so the seven letters of the placeholder are replaced by the
    // real host and port.
    if (const size_t at = want.find("ADDRESS"); at != std::string::npos)
      want.replace(at, 7, joinHostPort(session->serverHost, static_cast<uint16_t>(session->serverPort)));
    EXPECT_EQ(err.message(), want);
    EXPECT_TRUE(errorIs(err, ErrContextCanceled)) << err.message();
    EXPECT_EQ(guiErrorCode(err), "cancelled") << err.message();
  }
  EXPECT_FALSE(session->isConnSessionCurrent(session->currentConnSession()));
  EXPECT_FALSE(session->hasActiveHeartbeat());
  // Checked while the session still exists, to show that the cancelled connect cleaned up after
  // itself and did not leave it to the destructor.
  EXPECT_TRUE(settlesTo(threads, fds));
  session.reset();
  run.reset();
  rawListener.fd.reset();
}

// The empty error of the last row does not demand success: that phase may end either way, and its
// text is not compared.
INSTANTIATE_TEST_SUITE_P(Phases, CancelledConnect,
                         ::testing::Values(CancelRow{"DuringTheTlsHandshake", Phase::TlsHandshake,
                                                     "HTTPS connection failed: dial tcp ADDRESS: context canceled"},
                                           CancelRow{"WaitingForTheHttpResponse", Phase::HttpResponse,
                                                     "HTTPS connection failed: context canceled"},
                                           CancelRow{"WaitingForTheCallConnectAnswer", Phase::CallConnect,
                                                     "SSTP handshake failed: context canceled"},
                                           CancelRow{"AfterTheAck", Phase::AfterAck, ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
