// The control suite's HTTPS test servers listen on 127.0.0.1. The whole
// program runs in a network namespace of its own, made before any test
// starts a thread, so they never listen on the machine's loopback and
// suites running at the same time never meet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/netns.h"

namespace tessaro {
namespace {

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Error err = testing::enterPrivateNetnsWithLoopback()) {
      GTEST_SKIP() << "the control tests run in a private network namespace, which needs root: " << err.message();
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

ino_t networkNamespaceOf(const char* process) {
  struct stat st{};
  if (::stat((std::string("/proc/") + process + "/ns/net").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

TEST(ControlSuite, RunsInANetworkNamespaceOfItsOwn) {
  const ino_t mine = networkNamespaceOf("self");
  ASSERT_NE(mine, 0u);
  EXPECT_NE(mine, networkNamespaceOf("1")) << "the suite runs in the machine's own network namespace";
}

}  // namespace
}  // namespace tessaro
