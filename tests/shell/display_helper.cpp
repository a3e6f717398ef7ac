// Gives the shell tests a private X display and D-Bus session when the run
// has none; both are stopped when the tests end.
#include <gtest/gtest.h>

#include "shell/private_display.h"

namespace {

class PrivateDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { display_.start(); }
  void TearDown() override { display_.stop(); }

 private:
  tessaro::testing::PrivateDisplay display_;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplayEnvironment);

}  // namespace
