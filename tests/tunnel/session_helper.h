// A session on a default configuration with a live generation on a scripted
// connection, for the session's unit tests.
#pragma once

#include <functional>
#include <memory>

#include "base/config.h"
#include "fakes/scripted_conn.h"
#include "runtime/time.h"
#include "tunnel/client.h"

namespace tessaro::testing {

struct SessionHarness {
  // The session as the program builds it from `deps` (see unitSessionDeps)
  // and the unit-test configuration, which `configure` may change first.
  explicit SessionHarness(SessionDeps deps = {}, const std::function<void(Config&)>& configure = {});
  // The same on `clock` (the system clock when null).
  explicit SessionHarness(std::shared_ptr<Clock> clock, SessionDeps deps = {},
                          const std::function<void(Config&)>& configure = {});

  // Registers, attaches and promotes a new scripted connection.
  std::shared_ptr<fakes::ScriptedConn> promote();
  void markConnected();

  Config config;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Harborline> session;
};

// Unit-test defaults: no PPP engine unless one is given (the call set-up
// ends after SSTP), an in-memory simulated Mac and no fallback name servers.
SessionDeps unitSessionDeps(SessionDeps deps = {});

// Bytes from a hex text such as "10 01 00 08".
std::vector<uint8_t> hexBytes(std::string_view text);
std::string hexText(const std::vector<uint8_t>& bytes);

}  // namespace tessaro::testing
