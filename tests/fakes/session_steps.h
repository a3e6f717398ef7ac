// Stand-ins for the session's steps that need a tun device, a server or a
// name service of their own, or that a test watches: a network set-up, an
// SSTP message dispatch and a system resolver that run the test's function,
// and the session's reconnect worker with single steps replaced.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tunnel/client.h"
#include "tunnel/network_setup.h"
#include "tunnel/reconnect_worker.h"
#include "tunnel/system_resolver.h"

namespace tessaro::fakes {

class NetworkSetupBy : public NetworkSetup {
 public:
  using Fn = std::function<Error(Harborline& session, const PppEnginePtr& ppp)>;
  explicit NetworkSetupBy(Fn fn) : fn_(std::move(fn)) {}
  Error configure(Harborline& session, const PppEnginePtr& ppp) override { return fn_(session, ppp); }

 private:
  Fn fn_;
};

inline std::shared_ptr<NetworkSetup> networkSetupBy(NetworkSetupBy::Fn fn) {
  return std::make_shared<NetworkSetupBy>(std::move(fn));
}

// A set-up that creates no device and leaves the host alone: the session is
// connected once PPP is up.
inline std::shared_ptr<NetworkSetup> noNetworkSetup() {
  return networkSetupBy([](Harborline&, const PppEnginePtr&) { return Error{}; });
}

// The session's own reconnect worker, except for the steps the test sets
// (before the session runs them); a step left empty is the session's.
class ScriptedReconnectWorker : public SessionReconnectWorker {
 public:
  std::function<void(Harborline&, const std::string& reason)> onStart;
  std::function<Error(Harborline&)> onConnect;
  std::function<Error(Harborline&, const std::shared_ptr<Channel<Error>>&)> onWaitForNetworkReady;
  std::function<bool(Harborline&)> onCheckHealth;

  void start(Harborline& session, const std::string& reason) override {
    if (onStart) return onStart(session, reason);
    SessionReconnectWorker::start(session, reason);
  }
  Error connect(Harborline& session) override {
    return onConnect ? onConnect(session) : SessionReconnectWorker::connect(session);
  }
  Error waitForNetworkReady(Harborline& session, const std::shared_ptr<Channel<Error>>& results) override {
    return onWaitForNetworkReady ? onWaitForNetworkReady(session, results)
                                 : SessionReconnectWorker::waitForNetworkReady(session, results);
  }
  bool checkHealth(Harborline& session) override {
    return onCheckHealth ? onCheckHealth(session) : SessionReconnectWorker::checkHealth(session);
  }
};

// An SSTP message dispatch that runs the test's function (which may hand
// the message on to pppMessageDispatch()).
class MessageDispatchBy : public SstpMessageDispatch {
 public:
  using Fn = std::function<Error(Harborline& session, const sstpConnSession& generation, uint16_t msgType,
                                 std::span<const uint8_t> body)>;
  explicit MessageDispatchBy(Fn fn) : fn_(std::move(fn)) {}
  Error dispatch(Harborline& session, const sstpConnSession& generation, uint16_t msgType,
                 std::span<const uint8_t> body) override {
    return fn_(session, generation, msgType, body);
  }

 private:
  Fn fn_;
};

inline std::shared_ptr<SstpMessageDispatch> messageDispatchBy(MessageDispatchBy::Fn fn) {
  return std::make_shared<MessageDispatchBy>(std::move(fn));
}

// A system resolver that answers with the test's function.
class SystemResolverBy : public SystemResolver {
 public:
  using Fn = std::function<Result<std::vector<std::string>>(const std::string& host)>;
  explicit SystemResolverBy(Fn fn) : fn_(std::move(fn)) {}
  Result<std::vector<std::string>> lookup(const std::string& host) override { return fn_(host); }

 private:
  Fn fn_;
};

inline std::shared_ptr<SystemResolver> systemResolverBy(SystemResolverBy::Fn fn) {
  return std::make_shared<SystemResolverBy>(std::move(fn));
}

}  // namespace tessaro::fakes
