// What the session's reconnect worker reaches beyond the session: the thread
// a requested reconnect runs on, and the steps of an attempt that talk to the
// server. The rest of the worker (clean-up, back-off, the waits for the
// physical network and for the server name, giving up) is the session's own
// and works on its host network and its clock.
#pragma once

#include <memory>
#include <string>

#include "runtime/channel.h"
#include "runtime/error.h"

namespace tessaro {

class Harborline;

class ReconnectWorker {
 public:
  virtual ~ReconnectWorker() = default;
  // Called by Harborline::requestReconnect (the keepalive, the route
  // monitor, the write-error handler) once the request was not suppressed
  // by a local shutdown or a decided exit. Returns at once.
  virtual void start(Harborline& session, const std::string& reason) = 0;
  // The connect of one attempt, inside the session's connect lifecycle.
  virtual Error connect(Harborline& session) = 0;
  // The wait for that connect's PPP and network set-up result; `results`
  // is the queue prepared before the connect.
  virtual Error waitForNetworkReady(Harborline& session, const std::shared_ptr<Channel<Error>>& results) = 0;
  // The probe of the new link once it has settled; true when it answered.
  virtual bool checkHealth(Harborline& session) = 0;
};

// The session's own worker: handleReconnect on a thread the session joins,
// connectWithContext on the current connect lifecycle,
// waitForReconnectNetworkReady and verifyConnectionHealth. A test derives
// from it to replace single steps.
class SessionReconnectWorker : public ReconnectWorker {
 public:
  void start(Harborline& session, const std::string& reason) override;
  Error connect(Harborline& session) override;
  Error waitForNetworkReady(Harborline& session, const std::shared_ptr<Channel<Error>>& results) override;
  bool checkHealth(Harborline& session) override;
};

}  // namespace tessaro
