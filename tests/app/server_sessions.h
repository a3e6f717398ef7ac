// The program's session adapter against a test SSTP server, on an in-memory
// Mac, with the host network and the waits between attempts taken out and
// the first echo early; each session made also shows the test all its core
// events.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/gui_data.h"
#include "app/gui_records.h"
#include "app/gui_session.h"
#include "fakes/session_steps.h"
#include "fakes/short_waits_clock.h"
#include "fakes/sstp_test_server.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/lifecycle_fakes.h"

namespace tessaro::apptest {

class ObservedSession : public sstpGUISession {
 public:
  using sstpGUISession::sstpGUISession;
  void SetGUIEventSink(CoreEventSink sink) override {
    // The record outlives this object: the tunnel session's threads, joined
    // only by the base's destructor, may still report.
    sstpGUISession::SetGUIEventSink([seen = seen_, sink](const CoreEvent& e) {
      {
        std::lock_guard lock(seen->mu);
        seen->events.push_back(e);
      }
      if (sink) sink(e);
    });
  }
  // The events of `kind` ("state" or "log"), also those the controller no
  // longer takes once it has let the session go.
  std::vector<CoreEvent> events(const std::string& kind) {
    std::lock_guard lock(seen_->mu);
    std::vector<CoreEvent> out;
    for (const auto& e : seen_->events)
      if (e.Kind == kind) out.push_back(e);
    return out;
  }

 private:
  struct Seen {
    std::mutex mu;
    std::vector<CoreEvent> events;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// A connect to the test server at `port` on loopback, in English, with the
// scripted server's password and, when `autoReconnect`, two attempts.
inline GUIConnectRequest serverRequest(uint16_t port, bool autoReconnect = false) {
  GUIConnectRequest r;
  r.Profile = DefaultGUIProfile();
  r.Profile.Server = "127.0.0.1";
  r.Profile.Port = port;
  r.Profile.Username = "alice";
  r.Profile.AutoReconnect = autoReconnect;
  r.Profile.MaxReconnectTries = 2;
  r.Profile.Language = "en";
  r.Password = "s3cret-pass";
  return r;
}

class ServerSessions {
 public:
  explicit ServerSessions(const fakes::SstpTestServer& server) : server_(server) {}

  GUISessionFactory factory() {
    return [this](const Config& config) -> Result<GUISessionPtr> {
      if (Error err = prepareGUILogDirectory(config.LogFile)) return Fail(err);
      Config verified = config;
      verified.CACertFile = server_.certPath();
      verified.VerifyCert = true;
      // The Mac's own host route to the loopback server would stand in the
      // way of a default route; no routes are set up here anyway.
      verified.SetDefaultRoute = false;
      auto mac = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
      auto session = std::make_shared<ObservedSession>(
          verified, SessionDeps{.clock = std::make_shared<fakes::ShortWaitsClock>(),
                                .host = fakes::hostOver(mac),
                                .networkHost = testing::networkHostWithGateway(),
                                .networkSetup = fakes::noNetworkSetup(),
                                .fallbackNameServers = std::vector<std::string>{},
                                .echoInterval = std::chrono::milliseconds(200)});
      std::lock_guard lock(mu_);
      made_.push_back(session);
      return GUISessionPtr(session);
    };
  }
  std::shared_ptr<ObservedSession> last() {
    std::lock_guard lock(mu_);
    return made_.empty() ? nullptr : made_.back();
  }

 private:
  const fakes::SstpTestServer& server_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ObservedSession>> made_;
};

}  // namespace tessaro::apptest
