// The network set-up after PPP, as a seam of the session: the program's own
// set-up creates the tun device and the relay and then changes the host
// (advanced managers, or routes, DNS proxy and DNS); a test that has no tun
// device to give hands the session a set-up of its own.
#pragma once

#include <memory>

#include "runtime/error.h"
#include "tunnel/session_engine.h"

namespace tessaro {

class Harborline;

class NetworkSetup {
 public:
  virtual ~NetworkSetup() = default;
  // Called once per connection generation on the session's PPP-and-set-up
  // thread, after `ppp` finished negotiating, with the session's set-up
  // lock held while the session is connected and `ppp` is its engine. An
  // error makes the caller tear the connection down (abnormally) and
  // report the error as the connect's result.
  virtual Error configure(Harborline& session, const PppEnginePtr& ppp) = 0;
};

// This program's set-up: Harborline::setupNetworkConfiguration.
std::shared_ptr<NetworkSetup> hostNetworkSetup();

}  // namespace tessaro
