// The tunnel's TLS connection reads ahead: records that arrived together
// are pulled off the socket at once, and the ones held back in the TLS
// layer are read without waiting for the socket to become readable again
// (it never does here: the server sends nothing more).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>

#include "fakes/sstp_test_server.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

TEST(TlsReadAhead, RecordsHeldInTheTlsLayerAreReadWithoutMoreBytesOnTheSocket) {
  constexpr int kRecords = 20;
  const std::vector<uint8_t> packet = fakes::SstpPeer::data({0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x00, 0x14});
  std::atomic<bool> allWritten{false}, testDone{false};
  fakes::SstpTestServer server([&](fakes::SstpPeer& peer) {
    for (int i = 0; i < kRecords; ++i) peer.write(packet);
    allWritten = true;
    // Nothing more until the client is done: the connection stays open and silent.
    while (!testDone) std::this_thread::sleep_for(5ms);
  });

  TlsClientSettings settings;
  settings.ctx.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  settings.serverName = "127.0.0.1";
  settings.verify = false;
  auto dialed = dialTLS(Background(), "127.0.0.1", server.port(), settings, 5s);
  ASSERT_TRUE(dialed) << dialed.error().message();
  ConnPtr conn = *dialed;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!allWritten && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(allWritten);
  // Loopback delivers as it sends: every record is in the client's socket now.
  ASSERT_FALSE(conn->setReadDeadline(std::chrono::steady_clock::now() + 5s));

  std::vector<uint8_t> got;
  std::vector<uint8_t> buffer(4096);
  bool heldBack = false;
  while (got.size() < packet.size() * kRecords) {
    auto n = conn->read(buffer);
    ASSERT_TRUE(n) << "after " << got.size() << " bytes: " << n.error().message();
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    if (got.size() == packet.size())
      conn->withTLS([&](SSL* ssl) { heldBack = ssl != nullptr && SSL_has_pending(ssl) == 1; });
  }
  EXPECT_TRUE(heldBack) << "the first read took more than one record off the socket";
  std::vector<uint8_t> want;
  for (int i = 0; i < kRecords; ++i) want.insert(want.end(), packet.begin(), packet.end());
  EXPECT_EQ(got, want);
  testDone = true;
  conn->close();
}

}  // namespace
}  // namespace tessaro
