// The one way the program's libcurl clients trust a server: a handle made
// by TrustedCurl verifies against the store it is given and nothing else
// (libcurl's own CA file and directory are never used, even after a reset),
// leaves that shared store as it was, and checks the host name; the store
// a client is given is the process's, or a copy of it that a CA file
// extends.
#include "base/curl_trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/tls_fixture.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

int objectsIn(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }
unsigned long flagsOf(X509_STORE* store) { return X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(store)); }

SharedTrustStore storeOf(const TrustRoots& certs) {
  SharedTrustStore store(X509_STORE_new(), X509_STORE_free);
  for (const auto& cert : certs) X509_STORE_add_cert(store.get(), cert.get());
  return store;
}

TrustRoots certsOf(const testing::TestCertificate& cert) {
  auto roots = loadCACertificates(cert.certPath);
  EXPECT_TRUE(roots) << roots.error().message();
  return roots ? *roots : TrustRoots{};
}

size_t ignoreBody(char*, size_t size, size_t n, void*) { return size * n; }

// One GET of `url` on the handle; curl's result and the status.
std::pair<CURLcode, long> get(CURL* handle, const std::string& url) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, ignoreBody);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return {rc, status};
}

class TrustedCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server_.start();
  }
  testing::ScratchDir dir_;
  testing::TestCertificate cert_ = testing::makeTestCertificate(dir_.path());
  testing::TestHTTPSServer server_{cert_};
};

TEST_F(TrustedCurlTest, VerifiesAgainstTheGivenRootsAloneAndLeavesThemAsTheyAre) {
  const SharedTrustStore trusting = storeOf(certsOf(cert_));
  const auto other = testing::makeTestCertificate(dir_.path(), "other");
  struct Row {
    const char* name;
    SharedTrustStore roots;
    std::string host;
    CURLcode want;
  };
  const std::vector<Row> rows = {
      {"the server's CA held", trusting, "127.0.0.1", CURLE_OK},
      // The CA is there, the name is not on the certificate.
      {"another host name", trusting, "other.test", CURLE_PEER_FAILED_VERIFICATION},
      {"another CA held", storeOf(certsOf(other)), "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
      {"nothing held", nullptr, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
  };
  const int objects = objectsIn(trusting.get());
  const unsigned long flags = flagsOf(trusting.get());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TrustedCurl curl(row.roots);
    ASSERT_NE(curl.get(), nullptr);
    const std::string pin = row.host + ":" + std::to_string(server_.port()) + ":127.0.0.1";
    curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve);
    auto [rc, status] = get(curl.get(), "https://" + row.host + ":" + std::to_string(server_.port()) + "/");
    curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(resolve);
    EXPECT_EQ(rc, row.want) << curl_easy_strerror(rc);
    if (row.want == CURLE_OK) {
      EXPECT_EQ(status, 200);
    }
  }
  // libcurl sets its chain flags on the store it fills for each connection;
  // the shared one must not be that store.
  EXPECT_EQ(objectsIn(trusting.get()), objects);
  EXPECT_EQ(flagsOf(trusting.get()), flags);
}

// A handle used again: curl_easy_reset would bring back libcurl's own CA
// file; reset() keeps the roots the handle was given.
TEST_F(TrustedCurlTest, AResetHandleKeepsItsRoots) {
  TrustedCurl curl(storeOf(certsOf(cert_)));
  ASSERT_NE(curl.get(), nullptr);
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    if (use > 0) curl.reset();
    ASSERT_NE(curl.get(), nullptr);
    auto [rc, status] = get(curl.get(), server_.base() + "/");
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(status, 200);
  }
}

TEST(ClientTrustStore, SharesTheProcessRootsAndCopiesThemForACAFile) {
  testing::ScratchDir dir;
  const auto system = testing::makeTestCertificate(dir.path(), "system");
  const auto profile = testing::makeTestCertificate(dir.path(), "profile");
  const SharedTrustStore systemStore = storeOf(certsOf(system));
  auto held = std::make_shared<SystemTrustStore>([&]() -> Result<SharedTrustStore> { return systemStore; });

  auto shared = clientTrustStore(Background(), {}, held);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->get(), systemStore.get()) << "no CA file: the process's roots themselves";

  auto extended = clientTrustStore(Background(), certsOf(profile), held);
  ASSERT_TRUE(extended) << extended.error().message();
  EXPECT_NE(extended->get(), systemStore.get());
  EXPECT_EQ(objectsIn(extended->get()), 2) << "the system's root and the CA file's";
  EXPECT_EQ(objectsIn(systemStore.get()), 1) << "the process's roots stay as they are";

  auto alone = clientTrustStore(Background(), certsOf(profile), nullptr);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(objectsIn(alone->get()), 1);

  auto unreadable = std::make_shared<SystemTrustStore>(
      []() -> Result<SharedTrustStore> { return Fail(Error::New("tls: cannot create the system trust store")); });
  auto fallback = clientTrustStore(Background(), certsOf(profile), unreadable);
  ASSERT_TRUE(fallback) << "no system roots: the CA file's alone, " << fallback.error().message();
  EXPECT_EQ(objectsIn(fallback->get()), 1);
}

TEST(ClientTrustStore, AWaitForTheRootsEndsWithItsContext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<SystemTrustStore>([&]() -> Result<SharedTrustStore> {
    released.wait();
    return SharedTrustStore(X509_STORE_new(), X509_STORE_free);
  });
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }  // the store's reader is joined after this
  } releaseAtEnd{release};
  auto waiting = WithCancel(Background());
  auto early = std::async(std::launch::async, [&] { return clientTrustStore(waiting.ctx, {}, held); });
  waiting.cancel();
  ASSERT_EQ(early.wait_for(60s), std::future_status::ready) << "the wait outlived its context";
  auto cancelled = early.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errorIs(cancelled.error(), ErrContextCanceled)) << cancelled.error().message();
}

}  // namespace
}  // namespace tessaro
