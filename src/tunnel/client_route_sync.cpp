// Route synchronisation on the session: the renewal session bound to the
// live TLS connection, its route manager started on the tunnel's device, and
// the renewal loop that ends with the advanced session or at teardown.
#include "control/route_sync_manager.h"
#include "control/route_sync_session.h"
#include "tunnel/client.h"

namespace tessaro {

Result<std::unique_ptr<routeSyncSession>> Harborline::prepareRouteSyncLocked(const ConnPtr& conn,
                                                                           const std::string& tunName,
                                                                           Result<std::string> binding) {
  if (!config || !config->RouteSync.enabled) return std::unique_ptr<routeSyncSession>();
  if (!routeSyncManager) return Fail(Error::New("route synchronization manager was not prepared for this session"));
  Config copy = *config;
  copy.RouteSync = copy.RouteSync.normalized(copy.DeviceID);

  RouteSyncTunnel tunnel;
  RouteSyncSessionDeps deps;
  deps.timing = [this](std::string_view phase, MonoTime started) { logNetworkSetupTiming(phase, started); };
  if (conn) {
    tunnel.binding = std::move(binding);
    tunnel.remoteAddress = conn->remoteAddress();
    std::weak_ptr<Conn> weak = conn;
    // Failing closed cuts the tunnel's transport at once; the session's
    // reader sees the connection end and reconnects or ends.
    deps.failClosed = [weak] {
      if (auto c = weak.lock()) c->closeRaw();
    };
  }
  auto session = newRouteSyncSession(Background(), copy, tunnel, routeSyncManager.get(), std::move(deps));
  if (!session) return Fail(session.error());

  if (Error err = routeSyncManager->Start(tunName, config->LocalIP, (*session)->target().protectedAddresses)) {
    (*session)->closeIdleConnections();
    return Fail(err);
  }
  return session;
}

void Harborline::startRouteSyncLocked(std::unique_ptr<routeSyncSession> session) {
  if (!session) return;
  auto loop = WithCancel(Background());
  auto done = std::make_shared<Signal>();
  routeSyncCancel = loop.cancel;
  routeSyncDone = done;
  std::shared_ptr<routeSyncSession> running(std::move(session));
  std::shared_ptr<RouteSyncManager> manager = routeSyncManager;  // the loop applies through it until it ends
  ContextPtr advancedSession = sessionDoneContext.ctx;
  spawn([this, loop, done, running, manager, advancedSession] {
    // The watcher: the end of the advanced session this loop started in
    // (the connection replaced or torn down) ends the loop.
    StopFunc watcher = advancedSession ? AfterFunc(advancedSession, loop.cancel) : StopFunc([] { return false; });
    running->run(loop.ctx, [this](const Error& err) { logWithLevel(LevelWarn, "NET", "自动路由同步: %v", err); });
    watcher();
    loop.cancel();
    done->close();
  });
}

}  // namespace tessaro
