// The system's roots, read once for every caller: a caller whose context
// ends while the read runs leaves at once with its context's error, and
// every caller afterwards gets the one store read, which a copy for a
// profile's own CA leaves as it was.
#include "base/system_trust.h"

#include <openssl/x509.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

int objectsIn(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(SystemTrustStore, IsReadOnceAndAWaitEndsWithItsContext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  SystemTrustStore roots([&]() -> Result<SharedTrustStore> {
    ++reads;
    released.wait();
    return loadSystemTrustStore();
  });
  roots.prefetch();

  auto waiting = WithCancel(Background());
  auto early = std::async(std::launch::async, [&] { return roots.roots(waiting.ctx); });
  waiting.cancel();
  ASSERT_EQ(early.wait_for(60s), std::future_status::ready) << "the wait outlived its context";
  auto cancelled = early.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errorIs(cancelled.error(), ErrContextCanceled)) << cancelled.error().message();

  release.set_value();
  auto first = roots.roots(Background());
  auto second = roots.roots(Background());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get()) << "one store for every caller";
  EXPECT_EQ(reads.load(), 1);
}

TEST(SystemTrustStore, ACopyTakesTheSystemsCertificatesAndLeavesThemAlone) {
  auto system = loadSystemTrustStore();
  ASSERT_TRUE(system) << system.error().message();
  const int before = objectsIn(system->get());
  auto copy = copyTrustStore(system->get());
  ASSERT_TRUE(copy) << copy.error().message();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> own(*copy, X509_STORE_free);
  EXPECT_EQ(objectsIn(own.get()), before);

  // A certificate of the profile's joins the copy alone.
  std::unique_ptr<X509, decltype(&X509_free)> extra(X509_new(), X509_free);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(extra.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("a profile's own CA"), -1, -1, 0);
  ASSERT_EQ(X509_STORE_add_cert(own.get(), extra.get()), 1);
  EXPECT_EQ(objectsIn(own.get()), before + 1);
  EXPECT_EQ(objectsIn(system->get()), before);
}

}  // namespace
}  // namespace tessaro
