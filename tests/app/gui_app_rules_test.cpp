// The rules around the lifecycle: the configuration a profile gives, the
// profile edits and their credentials, the stop of LAN sharing, the network
// repair (over the simulated Mac), the window activity record and the
// shutdown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "base/process_state.h"
#include "fakes/log_file_lines.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using apptest::eventually;
using apptest::FakeSession;

// Checks the rules the controller applies around a connection: which profiles it accepts, what
// happens to a saved password, when gateway changes and repairs are allowed, and how window
// changes and shutdown are ordered. The profile made here is the valid starting point that the
// tests bend one field at a time. The fixture runs the real repair over a simulated Mac instead of
// a canned answer, and uses fake sessions for the connection. Several rules depend on whether a
// session is up, so tests connect and wait for connected before they check a refusal.
GUIProfile connectable() {
  GUIProfile p = DefaultGUIProfile();
  p.Server = "vpn.example.test";
  p.Username = "alice";
  return p;
}

TEST(ConfigFromGUIProfile, ChecksRangesAndFillsTheConfiguration) {
  // An empty error text means the edit must be accepted.
  struct Row {
    const char* name;
    std::function<void(GUIProfile&)> edit;
    const char* error;
  };
  // The rows sit on both sides of the limits: 575 and 576, 65535 and 65536, -1 and 0, 300 and 301.
  for (const Row& row : std::vector<Row>{
           {"mtu575", [](GUIProfile& p) { p.MTU = 575; }, "MTU must be between 576 and 65535"},
           {"mtu65536", [](GUIProfile& p) { p.MTU = 65536; }, "MTU must be between 576 and 65535"},
           {"mtu576", [](GUIProfile& p) { p.MTU = 576; }, ""},
           {"mtu65535", [](GUIProfile& p) { p.MTU = 65535; }, ""},
           {"metric-1", [](GUIProfile& p) { p.RouteMetric = -1; }, "route metric must be between 0 and 65535"},
           {"metric65536", [](GUIProfile& p) { p.RouteMetric = 65536; }, "route metric must be between 0 and 65535"},
           {"metric0", [](GUIProfile& p) { p.RouteMetric = 0; }, ""},
           {"delay301", [](GUIProfile& p) { p.ReconnectDelay = 301; }, "reconnect delay must be 1\u2013300 seconds"},
           {"delay300", [](GUIProfile& p) { p.ReconnectDelay = 300; }, ""},
           {"tries101off", [](GUIProfile& p) {
              // The range is checked even with reconnecting off, although the count would then be
              // replaced by 0.
              p.MaxReconnectTries = 101;
              p.AutoReconnect = false;
            }, "reconnect attempts must be 0\u2013100"},
       }) {
    GUIProfile p = connectable();
    row.edit(p);
    auto c = configFromGUIProfile(p, "pw");
    // Looks at the first character, which is the terminating zero for an empty text.
    if (*row.error) {
      ASSERT_FALSE(c) << row.name;
      EXPECT_EQ(c.error().message(), row.error) << row.name;
    } else {
      EXPECT_TRUE(c) << row.name << ": " << c.error().message();
    }
  }
  GUIProfile p = connectable();
  // With reconnecting off the 7 attempts must come out as 0.
  p.AutoReconnect = false;
  p.MaxReconnectTries = 7;
  p.LogLevel = "";
  // Spaces and capitals are ignored and the script part is dropped, giving zh. Languages other
  // than the known ones fall back to en, as the checks below show.
  p.Language = " ZH-Hans ";
  auto c = configFromGUIProfile(p, "pw");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->MaxReconnectTries, 0);
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->Language, "zh");
  EXPECT_EQ(c->Password, "pw");
  EXPECT_EQ(c->LogFile, guiCoreLogPath());
  EXPECT_EQ(guiLanguageToCore("fr"), "en");
  EXPECT_EQ(guiLanguageToCore(""), "en");
  EXPECT_EQ(formatGUIEndpoint("  host.test ", 8443), "host.test:8443");

  // A base configuration keeps its override flag while the DNS list matches.
  GUIBaseConfig base{DefaultConfig()};
  // The profile lists the same single address, so the false flag of the base survives. Changing
  // .53 to .54 makes the list the user's own and turns the override on.
  base.config.DNS = {"10.0.0.53"};
  base.config.OverrideServerDNS = false;
  p.BaseConfig = base;
  p.DNSServers = {"10.0.0.53"};
  c = configFromGUIProfile(p, "pw");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->OverrideServerDNS);
  p.DNSServers = {"10.0.0.54"};
  EXPECT_TRUE(configFromGUIProfile(p, "pw")->OverrideServerDNS);
}

// Like the lifecycle fixture, but with a host over the simulator and no canned repair. Only the
// latest session is kept, because these tests use one at a time.
class GUIAppRules : public ::testing::Test {
 protected:
  void SetUp() override {
    guiDataDirectoryOverride = dir.path();
    // Both path overrides outlive a test, so they are set before the app exists and undone in
    // TearDown only after it is gone.
    setLockFilePath(dir.path() + "/state/harborline.lock");
    GUIAppOptions options;
    options.SessionFactory = [this](const Config&) -> Result<GUISessionPtr> {
      auto s = std::make_shared<FakeSession>();
      s->blockConnect = blockConnect;
      // The factory writes last on the app's thread while the test polls it through lastSession.
      std::lock_guard lock(lastMu);
      last = s;
      return GUISessionPtr(s);
    };
    options.Host = fakes::hostOver(sim);
    app = NewGUIAppWithOptions(options);
  }
  void TearDown() override {
    app.reset();
    guiDataDirectoryOverride.clear();
    setLockFilePath("");
  }
  // Returns once the attempt is accepted, not once it is connected, so callers wait for the status
  // themselves. A failed ASSERT in here leaves only this helper, and the calling test goes on.
  void connect(const GUIProfile& p) {
    GUIConnectRequest r;
    r.Profile = p;
    r.Password = "pw";
    r.RememberPassword = true;
    Error err = app->Connect(r);
    ASSERT_FALSE(err) << err.message();
  }
  apptest::Scratch dir;
  std::shared_ptr<MacHostSimulator> sim = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  // The latest session the factory made (on the app's thread).
  std::shared_ptr<FakeSession> lastSession() {
    std::lock_guard lock(lastMu);
    return last;
  }
  std::mutex lastMu;
  std::shared_ptr<FakeSession> last;
  bool blockConnect = false;
  GUIAppPtr app;
};

TEST_F(GUIAppRules, SavingFollowsTheProfilesIdentityForItsPassword) {
  GUIProfile p = connectable();
  p.RememberPassword = true;
  ASSERT_TRUE(app->SaveProfile(p));
  // It is this connect, with remember set, that stores the password. The save before it only
  // stored the profile.
  connect(p);
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  auto same = app->SaveProfile(p);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->CredentialAvailable) << "an unchanged save keeps the password; ordinary edits work while connected";

  GUIProfile moved = p;
  moved.Server = "other.example.test";
  auto saved = app->SaveProfile(moved);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->CredentialAvailable);
  // Going back to the old server is one more change of identity, and the password dropped by the
  // first change is not brought back.
  auto back = app->SaveProfile(p);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->CredentialAvailable) << "the old server's password went with the change";
}

// The page saves the form before every Connect. A save that changes
// nothing neither rewrites the file nor says it saved; a change does both.
TEST_F(GUIAppRules, ASaveThatChangesNothingWritesAndLogsNothing) {
  // The test names the store's file itself so that it can examine it on disk.
  const std::string path = dir.path() + "/profiles/gui-profiles.json";
  GUIAppOptions options;
  options.ProfileStore = NewFileGUIProfileStore(path);
  options.SessionFactory = [](const Config&) -> Result<GUISessionPtr> { return GUISessionPtr(std::make_shared<FakeSession>()); };
  options.Host = fakes::hostOver(sim);
  // Replaces the fixture's app by one that uses this store. TearDown then resets the new one.
  app = NewGUIAppWithOptions(options);
  auto saves = [&] {
    int n = 0;
    for (const auto& e : app->GetRecentLogs()) n += e.Message == "GUI profile saved";
    return n;
  };
  // A file replaced by a new one changes its inode, and one written in place its modification
  // time, so the pair notices both. The time is put into one number of nanoseconds: 2 seconds and
  // 5 nanoseconds give 2000000005.
  auto fileIdentity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::pair{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L};
  };

  GUIProfile p = connectable();
  p.RememberPassword = true;
  auto first = app->SaveProfile(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(saves(), 1);
  const auto written = fileIdentity();
  for (int i = 0; i < 3; ++i) {
    auto shown = app->GetProfile(first->ID);  // what the page holds, credentialAvailable and all
    ASSERT_TRUE(shown);
    // The profile goes back with the fields the controller filled in, such as CredentialAvailable.
    // These must not count as a change.
    auto again = app->SaveProfile(*shown);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Server, "vpn.example.test");
    // Connecting with a remembered password must leave the profile file alone as well.
    connect(*shown);
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
    ASSERT_FALSE(app->Disconnect());
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
  }
  EXPECT_EQ(saves(), 1) << "three Connects, nothing changed";
  EXPECT_EQ(fileIdentity(), written) << "the file was not rewritten";

  GUIProfile renamed = p;
  renamed.Name = "Office";
  auto changed = app->SaveProfile(renamed);
  ASSERT_TRUE(changed);
  // One save from the start and one for the new name; the three rounds between added none.
  EXPECT_EQ(saves(), 2);
  EXPECT_NE(fileIdentity(), written);
  auto stored = app->GetProfile(p.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "Office");
}

TEST_F(GUIAppRules, GatewayModesMoveOnlyForward) {
  GUIProfile p = connectable();
  p.ID = "gw";
  // The restricted gateway excludes the default route, so it is off both in the profile and in its
  // base configuration. Otherwise the save would be refused before the mode is looked at.
  p.SetDefaultRoute = false;
  GUIBaseConfig base{DefaultConfig()};
  base.config.SetDefaultRoute = false;
  base.config.Gateway.enabled = true;
  // Saved as nat and read back as nat_services: the controller raises the mode when a gateway is
  // newly enabled.
  base.config.Gateway.mode = "nat";
  base.config.Gateway.lan_interface = "en0";
  base.config.Gateway.published_cidrs = {"192.168.50.0/24"};
  base.config.Gateway.allowed_sources = {"10.8.0.0/24"};
  p.BaseConfig = base;
  auto saved = app->SaveProfile(p);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(saved->BaseConfig);
  EXPECT_EQ(saved->BaseConfig->config.Gateway.mode, "nat_services") << "a newly enabled gateway is service-restricted";

  // Starts from the stored, already raised profile, so this save is a step back and not a first
  // enabling.
  GUIProfile legacy = *saved;
  legacy.BaseConfig->config.Gateway.mode = "nat";
  EXPECT_EQ(app->SaveProfile(legacy).error().message(),
            "a service-restricted gateway profile cannot return to legacy gateway mode");

  GUIProfile routed = *saved;
  routed.SetDefaultRoute = true;
  EXPECT_EQ(app->SaveProfile(routed).error().message(),
            "the service-restricted LAN gateway requires default route, userspace routing and route sync to be "
            "disabled");

  // Protected profiles are tied to the disconnected state.
  connect(connectable());
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  // Refused although nothing in it changed, while an ordinary profile can be saved during a
  // connection, as the test of saved passwords shows.
  EXPECT_EQ(app->SaveProfile(*saved).error().message(), "disconnect the VPN before changing profiles");
  EXPECT_EQ(app->DeleteProfile("gw").message(), "disconnect the VPN before changing profiles");
  // The connection runs on the default profile, so gw exists but is not the active one.
  EXPECT_EQ(app->StopLocalLANGateway("gw").error().message(), "local LAN stop requires the active profile");
}

TEST_F(GUIAppRules, StopOfLANSharingNeedsAProtectedActiveProfile) {
  EXPECT_EQ(app->StopLocalLANGateway("default").error().message(),
            "local LAN stop requires the same connected VPN session");
  connect(connectable());
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  // The spaces are trimmed. Otherwise the answer would be that the active profile is required, and
  // the gateway check would not be reached.
  EXPECT_EQ(app->StopLocalLANGateway(" default ").error().message(), "the active profile is not a protected LAN gateway");
  EXPECT_EQ(app->RepairNetwork(true).error().message(), "network repair requires a disconnected VPN");
}

TEST_F(GUIAppRules, RepairPreviewRunsOverTheHostAndChangesNothing) {
  // Compares the simulator's whole state as text. The commands it answered must be left out,
  // because even a preview that only reads adds to them.
  auto hostState = [&] {
    Json j = machost::toJson(*sim->state());
    j.erase("calls");  // the record of commands the simulator answered
    return j.dump();
  };
  const std::string before = hostState();
  auto preview = app->RepairNetwork(true);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_TRUE(preview->Success);
  EXPECT_TRUE(preview->DryRun);
  EXPECT_EQ(preview->Message, "Network repair preview completed");
  EXPECT_EQ(hostState(), before);
  EXPECT_FALSE(std::filesystem::exists(networkStatePath(kStartupRecoveryMarkerFile))) << "a dry run writes no marker";

  auto repaired = app->RepairNetwork(false);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(repaired->Message, "Network repair completed");
  // A repair that went through leaves no marker behind either.
  EXPECT_FALSE(std::filesystem::exists(networkStatePath(kStartupRecoveryMarkerFile)));
}

// Without an injected host the repair and the interface list work on the
// host the program manages (the simulated Mac in its state file), never on
// this machine's own tools.
TEST(GUIAppDefaultHost, RepairAndInterfacesUseTheManagedHost) {
  apptest::Scratch dir;
  guiDataDirectoryOverride = dir.path();
  setLockFilePath(dir.path() + "/state/harborline.lock");
  // The variable set below points the managed host at this file, and it has to be in place before
  // the app is made without a host.
  const std::string hostFile = dir.file("simulated-mac.json");
  ::setenv("TESSARO_MACHOST_STATE", hostFile.c_str(), 1);
  GUIAppPtr app = NewGUIAppWithOptions(GUIAppOptions{});

  auto preview = app->RepairNetwork(true);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_TRUE(preview->Success);
  auto repaired = app->RepairNetwork(false);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_TRUE(std::filesystem::exists(hostFile)) << "the repair asked the simulated Mac";

  auto interfaces = app->ListPhysicalInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message();
  bool wifi = false;
  // Ors over the whole list, so en0 may stand anywhere among the interfaces.
  for (const auto& i : *interfaces) wifi = wifi || i.name == "en0";
  EXPECT_TRUE(wifi) << "the simulated Mac's Wi-Fi interface is listed";

  // The app ends while the overrides still hold, so nothing it does on the way out touches the
  // ordinary paths.
  app.reset();
  ::unsetenv("TESSARO_MACHOST_STATE");
  guiDataDirectoryOverride.clear();
  setLockFilePath("");
}

TEST_F(GUIAppRules, WindowActivityHideThenShow) {
  ASSERT_FALSE(initializeGUIActivityLogging());
  // The state holds visibility, revision, request and status. A begin raises both numbers, a
  // completion only the revision: the hide goes from revision 1 to 2 under request 1, and the show
  // takes revision 3 under request 2.
  auto [hide, hidden] = app->beginWindowActivity(false);
  EXPECT_EQ(hide, 1u);
  EXPECT_EQ(hidden, (GUIWindowActivityState{false, 1, 1, "suspending"}));
  auto done = app->completeWindowActivity(hide, false, "hidden-unsupported");
  EXPECT_TRUE(done.second);
  EXPECT_EQ(done.first, (GUIWindowActivityState{false, 2, 1, "hidden-unsupported"}));
  // Visibility stays false while the show is pending. It changes when the request is completed.
  auto [show, showing] = app->beginWindowActivity(true);
  EXPECT_EQ(showing, (GUIWindowActivityState{false, 3, 2, "resuming"}));
  // Request 1 was overtaken by request 2, so its late answer must not make the window visible.
  EXPECT_FALSE(app->completeWindowActivity(hide, true, "visible").second) << "a stale request is ignored";
  // The window does end up visible, but this reason is turned into the status visible-failed.
  done = app->completeWindowActivity(show, true, "stale-visible-restored");
  EXPECT_EQ(done.first, (GUIWindowActivityState{true, 4, 2, "visible-failed"}));
  EXPECT_FALSE(app->observeNativeWindowActivity(true).second) << "no change, no revision step";
  EXPECT_EQ(app->GetWindowActivityState().Revision, 4u);

  // The first number is 2^53 - 1, the second 2^53. Only the first is recorded, hence the count of
  // one below.
  app->ReportFrontendActivity({true, 9007199254740991ULL, 0});
  app->ReportFrontendActivity({true, 9007199254740992ULL, 0});
  // The reports are traces: the activity log file keeps them, the
  // window's log shows none.
  int frontend = 0;
  for (const auto& line : testing::logFileMessages(guiActivityLogPath()))
    if (line.rfind("gui_frontend_activity", 0) == 0) ++frontend;
  EXPECT_EQ(frontend, 1);
  for (const auto& e : app->GetRecentLogs()) EXPECT_EQ(e.Message.rfind("gui_", 0), std::string::npos) << e.Message;
}

TEST_F(GUIAppRules, ShutdownWhileConnectingCancelsAndTakesTheSessionDown) {
  // Must be set before connect, because the factory copies it into the session.
  blockConnect = true;
  connect(connectable());
  ASSERT_TRUE(eventually([&] { return lastSession() != nullptr; }));
  // Makes sure the shutdown meets a connect that is really under way, not one still waiting to
  // start.
  ASSERT_TRUE(eventually([&] {
    auto c = lastSession()->callList();
    return std::find(c.begin(), c.end(), "connect") != c.end();
  }));
  // Two shutdowns at once: both must return without an error, whichever of them does the work.
  std::thread other([&] { EXPECT_FALSE(app->shutdown()); });
  EXPECT_FALSE(app->shutdown());
  // Joined before the call list is read, so both shutdowns are over by then.
  other.join();
  auto calls = lastSession()->callList();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "cancel"), calls.end());
  // Matches by prefix, so a plain disconnect and one marked as abnormal both count.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("disconnect", 0) == 0; }))
      << "the cancelled attempt's session is taken down";
  EXPECT_EQ(app->GetState().Message, "Shutting down and restoring network settings...");
  // The profile and password are valid, so the refusal can only come from the shutdown.
  EXPECT_EQ(app->Connect(GUIConnectRequest{connectable(), "pw", false}).message(), "GUI controller is shut down");
  EXPECT_EQ(app->StopLocalLANGateway("default").error().message(), "GUI controller is shut down");
  EXPECT_EQ(app->RepairNetwork(true).error().message(), "GUI controller is shut down");
}

}  // namespace
}  // namespace tessaro
