// A controller that holds a network-exit host: the page's exit methods reach
// the host, the VPN's changes reach the engine, and the controller's
// shutdown shuts the host down, keeping a resumable run for the next launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "netexit/exit_host.h"
#include "netexit/exit_test_engine.h"
#include "netexit/exit_test_support.h"

namespace tessaro {
namespace {

using nlohmann::json;

// Calls the controller's network-exit methods by name, as the page does, and checks what reaches
// the exit host and what is left after the shutdown. The helper searches the bound methods and
// passes the arguments on as a JSON array; a name that is not bound comes back as an error instead
// of ending the test. The fixture builds a real host over a test engine, in-memory credentials and
// a store in the scratch directory. A test signs in first if it needs an identity, then makes the
// app with or without that host.
Result<json> call(GUIApp& app, const std::string& name, json args = json::array()) {
  for (auto& m : app.boundMethods()) {
    if (m.name == name) return m.call(args);
  }
  return Fail(Error::New("no method " + name));
}

class ControllerNetworkExit : public ::testing::Test {
 protected:
  // Builds the host but no app, so each test can prepare the store and choose whether the
  // controller gets the host.
  void SetUp() override {
    guiDataDirectoryOverride = dir.path();
    creds = std::make_shared<testsupport::MemoryCredentials>();
    store = testsupport::makeExitStore(dir.path() + "/network-exit.json", creds);
    runtime = std::make_shared<testengine::Runtime>();
    NetworkExitHostOptions o;
    o.store = store;
    o.network = std::make_shared<testengine::Network>();
    // The same value signIn writes into the identity and the bundle, so the stored sign-in matches
    // the hardware the host reports.
    o.hardware = [](const ContextPtr&) -> Result<std::string> { return kHardware; };
    o.sessions = std::make_shared<testengine::Sessions>();
    o.runtime = runtime;
    host = std::make_shared<exitEngineHost>(o);
  }
  void TearDown() override { guiDataDirectoryOverride.clear(); }

  void signIn() {
    // The far expiry keeps the identity valid whenever the test runs. The shared fields must agree
    // with the bundle below.
    exitIdentityRecord id{"alice", "https://api.example", "owner", "device", kHardware, "https://relay.example",
                          *parseRFC3339("2099-01-01T00:00:00Z")};
    exitCredentialBundle bundle{"https://api.example", "owner", "device", kHardware, "sstp", "refresh"};
    ASSERT_TRUE(store->install(Background(), "", false, id, bundle, std::nullopt).ok());
  }
  GUIAppPtr makeApp(bool withHost) {
    GUIAppOptions options;
    options.SessionFactory = [](const Config&) -> Result<GUISessionPtr> {
      return GUISessionPtr(std::make_shared<apptest::FakeSession>());
    };
    // Without the host the option stays unset, which is the case the unsupported test needs.
    if (withHost) options.NetworkExit = host;
    return NewGUIAppWithOptions(options);
  }

  inline static const std::string kHardware = "windows-hw-sha256-" + std::string(64, 'e');
  apptest::Scratch dir;
  std::shared_ptr<testsupport::MemoryCredentials> creds;
  std::shared_ptr<networkExitStore> store;
  std::shared_ptr<testengine::Runtime> runtime;
  // The fixture keeps its own reference, so the host can still be questioned after the controller
  // has shut it down.
  std::shared_ptr<exitEngineHost> host;
};

TEST_F(ControllerNetworkExit, WithoutAHostEveryExitOperationIsUnsupported) {
  auto app = makeApp(false);
  // One call that reads, one that starts and one that writes a file, each with the arguments it
  // takes, so the refusal is not about a wrong argument.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"GetNetworkExitIdentity", json::array()},
           {"StartNetworkExit", json::array({"lan", true})},
           {"ExportNetworkExitDiagnostics", json::array({""})}}) {
    auto got = call(*app, name, args);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().message(), "unsupported_platform") << name;
  }
  // The snapshot is the exception: the call succeeds and carries the reason as a code, without a
  // scope.
  auto snapshot = call(*app, "GetNetworkExitSnapshot");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["code"], "unsupported_platform");
  EXPECT_FALSE(snapshot->contains("scope"));
  EXPECT_TRUE(app->shutdown().ok());
}

TEST_F(ControllerNetworkExit, TheHostServesThePageAndIsShutDownWithTheController) {
  // Comes before the app is made, so the host finds an identity in the store.
  signIn();
  auto app = makeApp(true);
  auto identity = call(*app, "GetNetworkExitIdentity");
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  EXPECT_EQ((*identity)["accountLabel"], "alice");

  // The second argument asks for the run to be resumed, which the check on Requested at the end
  // relies on.
  auto run = call(*app, "StartNetworkExit", json::array({"platform_pool", true}));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(*run, "run-1");
  auto snapshot = call(*app, "GetNetworkExitSnapshot");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["state"], "ready");

  const std::string path = dir.path() + "/diag.json";
  auto written = call(*app, "ExportNetworkExitDiagnostics", json::array({path}));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));

  EXPECT_TRUE(app->shutdown().ok());
  EXPECT_TRUE(host->lifetime()->isDone());
  // Read after the shutdown has returned. With close as the last entry, nothing was asked of the
  // engine after it.
  auto calls = runtime->callLog();
  EXPECT_EQ(calls.back(), "close");
  // Resume was asked for and the run was wanted: the next launch restores it.
  NetworkExitIdentityInfo after;
  // Asked of the store and not of the host, which is done by now: what counts is what a later
  // launch would find.
  ASSERT_TRUE(store->info(Background(), after).ok());
  EXPECT_TRUE(after.Requested);
  app.reset();  // joins the watch thread, which ended with the host
}

}  // namespace
}  // namespace tessaro
