// Keeps a test program away from the user's own state: the simulated Mac's
// state file and the state directory (lock, baseline snapshot, route
// journal) move into a fresh private directory for the whole process.
#pragma once

#include <string>

namespace tessaro::fakes {

// The private directory; created (and the environment and lock path set)
// on the first call. Child processes started later inherit the state file.
const std::string& isolatedHostStateDir();

}  // namespace tessaro::fakes
