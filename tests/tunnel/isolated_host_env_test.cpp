// Every session these tests build works on a private simulated Mac and
// state directory, never on the user's.
#include <gtest/gtest.h>

#include "fakes/isolated_host_state.h"

namespace {
[[maybe_unused]] const bool isolated = !tessaro::fakes::isolatedHostStateDir().empty();
}  // namespace
