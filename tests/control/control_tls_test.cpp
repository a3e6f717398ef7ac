/*
 * Checks how a CA file becomes the extra roots for enrollment, and how a TLS session yields the
 * binding string for route synchronization. The enrollment cases write PEM files into a scratch
 * directory and compare the number of roots or the exact refusal. The binding cases join a client
 * and a server through memory within one thread, so no socket is needed. A binding can be had only
 * once the handshake is done, so those tests call handshake() first, except the one that asks too
 * early on purpose.
 */
#include "control/control_tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/tls_trust.h"
#include "control/tls_fixture.h"

namespace tessaro {
namespace {

using testing::ScratchDir;

class EnrollmentTLSTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(EnrollmentTLSTest, EmptyPathGivesSystemRootsAndTLS12Minimum) {
  auto settings = enrollmentTLS("");
  ASSERT_TRUE(settings) << settings.error().message();
  // An empty path is not an error: no file is read and nothing is added to the system's roots.
  EXPECT_TRUE(settings->extraRoots.empty());
  EXPECT_NE(settings->minVersion, 0);
}

TEST_F(EnrollmentTLSTest, MissingFileCannotBeRead) {
  auto settings = enrollmentTLS(dir.file("absent.pem"));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), "cannot read the CA certificate file");
}

// Read whole within 4 MiB, twenty times a system bundle: a file at the
// limit is read, a longer one or a device that never ends is refused with
// the reason.
TEST_F(EnrollmentTLSTest, TheFileIsReadWithinItsLimit) {
  auto cert = testing::makeTestCertificate(dir.path());
  std::string bundle = cert.certPem;
  // Pads the certificate with newlines to exactly 4194304 bytes. Blank lines after the block hold
  // no PEM data, so one root is still found; the next file is a single byte longer and is refused.
  bundle.resize(kMaxCAFileBytes, '\n');
  testing::writeFile(dir.file("at-limit.pem"), bundle);
  auto settings = enrollmentTLS(dir.file("at-limit.pem"));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->extraRoots.size(), 1u);

  testing::writeFile(dir.file("past-limit.pem"), bundle + "\n");
  // The device is refused for its kind, so its endless content never has to be measured against
  // the limit.
  const std::pair<std::string, std::string> refusals[] = {
      {dir.file("past-limit.pem"), "read " + dir.file("past-limit.pem") + ": file exceeds 4194304 bytes"},
      {"/dev/zero", "/dev/zero is not a regular file (a character device)"}};
  for (const auto& [path, why] : refusals) {
    auto refused = enrollmentTLS(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message(), "cannot read the CA certificate file: " + why);
  }
}

TEST_F(EnrollmentTLSTest, FilesWithoutACertificateAreRefused) {
  auto cert = testing::makeTestCertificate(dir.path());
  // The frame lines are right and AAAA is valid base64, but the bytes form no certificate. The key
  // in the list below covers the other case: a sound PEM block of the wrong type.
  const std::string brokenCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  for (const std::string& text : {std::string(), cert.keyPem, brokenCert, std::string("not pem at all\n")}) {
    testing::writeFile(dir.file("ca.pem"), text);
    auto settings = enrollmentTLS(dir.file("ca.pem"));
    ASSERT_FALSE(settings) << text;
    EXPECT_EQ(settings.error().message(), "CA certificate file contains no valid certificates");
  }
}

TEST_F(EnrollmentTLSTest, KeepsValidCertificatesAmongBrokenAndForeignBlocks) {
  auto a = testing::makeTestCertificate(dir.path(), "a");
  auto b = testing::makeTestCertificate(dir.path(), "b");
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The broken block comes first, so reading must go on after a failure. The key and the stray
  // line are passed over, and only the certificates of a and b are counted.
  testing::writeFile(dir.file("ca.pem"), broken + a.keyPem + a.certPem + "junk\n" + b.certPem);
  auto settings = enrollmentTLS(dir.file("ca.pem"));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->extraRoots.size(), 2u);
}

// A client and a server SSL joined by an in-memory BIO pair.
class TLSPair {
 public:
  // Only the client's highest version is capped, which is enough to settle what both sides agree
  // on. The client is given no roots, as an OpenSSL context does not verify its peer unless told
  // to.
  TLSPair(const testing::TestCertificate& cert, int maxVersion, bool noExtendedMasterSecret = false) {
    serverCtx_ = SSL_CTX_new(TLS_server_method());
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_chain_file(serverCtx_, cert.certPath.c_str());
    SSL_CTX_use_PrivateKey_file(serverCtx_, cert.keyPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_max_proto_version(clientCtx_, maxVersion);
    if (noExtendedMasterSecret) {
      SSL_CTX_set_options(clientCtx_, SSL_OP_NO_EXTENDED_MASTER_SECRET);
      SSL_CTX_set_options(serverCtx_, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    }
    client = SSL_new(clientCtx_);
    server = SSL_new(serverCtx_);
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    // Passing one BIO as both reader and writer hands over a single reference, which SSL_free
    // releases. That is why the destructor frees no BIO.
    SSL_set_bio(client, cb, cb);
    SSL_set_bio(server, sb, sb);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
  }
  // Each call goes as far as it can until it needs bytes from the other side, so early failures
  // are expected and ignored. A side that has finished keeps returning 1 while the other catches
  // up. The bound of 20 rounds ends a handshake that cannot succeed.
  bool handshake() {
    for (int i = 0; i < 20; ++i) {
      int c = SSL_do_handshake(client);
      int s = SSL_do_handshake(server);
      if (c == 1 && s == 1) return true;
    }
    ERR_print_errors_fp(stderr);
    return false;
  }
  ~TLSPair() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientCtx_);
    SSL_CTX_free(serverCtx_);
  }
  SSL* client = nullptr;
  SSL* server = nullptr;

 private:
  SSL_CTX* clientCtx_ = nullptr;
  SSL_CTX* serverCtx_ = nullptr;
};

class RouteBindingTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Must stay below `dir`: members are initialized in order of declaration, and this one uses the
  // directory's path.
  testing::TestCertificate cert = testing::makeTestCertificate(dir.path());
};

TEST_F(RouteBindingTest, RefusesAMissingConnectionAndAnUnfinishedHandshake) {
  auto none = vpncore::RouteBinding(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "route sync requires a current TLS tunnel");
  TLSPair pair(cert, TLS1_3_VERSION);
  auto early = vpncore::RouteBinding(pair.client);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "route sync requires a completed TLS handshake");
}

TEST_F(RouteBindingTest, BothEndsOfOneSessionAgreeAndANewSessionDiffers) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    TLSPair first(cert, version);
    ASSERT_TRUE(first.handshake());
    auto client = vpncore::RouteBinding(first.client);
    auto again = vpncore::RouteBinding(first.client);
    auto server = vpncore::RouteBinding(first.server);
    ASSERT_TRUE(client && again && server);
    // 64 lower-case hex digits stand for 32 bytes.
    EXPECT_EQ(client->size(), 64u);
    EXPECT_EQ(client->find_first_not_of("0123456789abcdef"), std::string::npos) << *client;
    EXPECT_EQ(*client, *again);
    EXPECT_EQ(*client, *server);

    // Same certificate and same version, so a different binding can only come from the new
    // session.
    TLSPair second(cert, version);
    ASSERT_TRUE(second.handshake());
    auto next = vpncore::RouteBinding(second.client);
    ASSERT_TRUE(next);
    EXPECT_NE(*client, *next);
  }
}

TEST_F(RouteBindingTest, RefusesTLS12WithoutExtendedMasterSecret) {
  // The handshake itself succeeds, and the refusal is left to RouteBinding. Without the extended
  // master secret, TLS 1.2 does not tie its master secret to the whole handshake, so a value
  // derived from it need not identify one session.
  TLSPair pair(cert, TLS1_2_VERSION, true);
  ASSERT_TRUE(pair.handshake());
  auto binding = vpncore::RouteBinding(pair.client);
  ASSERT_FALSE(binding);
  EXPECT_EQ(binding.error().message(), "TLS tunnel cannot bind route synchronization");
}

}  // namespace
}  // namespace tessaro
