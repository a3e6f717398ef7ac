// A session on a default configuration with a live generation on a scripted
// connection, for the session's unit tests.
#pragma once

#include <memory>

#include "base/config.h"
#include "fakes/scripted_conn.h"
#include "runtime/time.h"
#include "tunnel/client.h"

namespace tessaro::testing {

struct SessionHarness {
  explicit SessionHarness(std::shared_ptr<Clock> clk = nullptr, SessionDeps deps = {});

  // Registers, attaches and promotes a new scripted connection.
  std::shared_ptr<fakes::ScriptedConn> promote();
  void markConnected();

  Config config;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Harborline> session;
};

// Unit-test defaults: no PPP engine unless one is given (the call set-up
// ends after SSTP) and an in-memory simulated Mac.
SessionDeps unitSessionDeps(SessionDeps deps = {});
// Leaves the session without a host network (no host restore at teardown).
void withoutHostNetwork(Harborline& s);

// Bytes from a hex text such as "10 01 00 08".
std::vector<uint8_t> hexBytes(std::string_view text);
std::string hexText(const std::vector<uint8_t>& bytes);

}  // namespace tessaro::testing
