// The binding table: every page-callable method with a valid call, and with
// missing, mistyped and oversized arguments.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "base/route_plan_limit.h"
#include "fakes/direct_route_list.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using nlohmann::json;

// One row feeds several calls of one method. The texts are compared in full, so a reworded message
// in the binding or in the controller has to be changed here as well.
struct MethodRow {
  std::string name;
  // The positional arguments as one array. Its size is also the argument count that the call with
  // nothing in it must report; an empty array means the method takes none, and that call is left
  // out.
  json valid;            // the arguments of a valid call
  // A text here comes from behind the argument checks: GetProfile with "nope" passes them and
  // answers "GUI profile not found: nope", without the "GetProfile: argument 1" that a refusal by
  // the binding carries.
  std::string validErr;  // "" when the valid call succeeds
  // Run only when validErr is empty; rows that expect an error give nullptr, which makes an empty
  // function.
  std::function<void(const json&)> checkResult;
  // For a method without parameters this is one argument too many, so the count is what gets
  // refused; ReportFrontendActivity gives an unknown member instead.
  json mistyped;         // arguments of the wrong type
  std::string mistypedErr;
};

// The data directory belongs to one test: apps made one after another within a test share it,
// while the next test starts with a new one.
class BoundMethods : public ::testing::Test {
 protected:
  void SetUp() override { guiDataDirectoryOverride = dir.path(); }
  // The override is a global, so left set it would point later tests of the same process at this
  // test's directory. The apps are locals of the test bodies and are gone by now.
  void TearDown() override { guiDataDirectoryOverride.clear(); }

  // A controller whose sessions, network repair and host are all fakes, so that the valid calls of
  // Connect, RepairNetwork and ListPhysicalInterfaces can run without touching the machine's
  // network.
  GUIAppPtr makeApp() {
    GUIAppOptions options;
    options.SessionFactory = [](const Config&) -> Result<GUISessionPtr> {
      return GUISessionPtr(std::make_shared<apptest::FakeSession>());
    };
    // Hands the flag back in the result: the RepairNetwork row passes true and expects dryRun
    // true, which shows that the argument reached the repair.
    options.RepairNetwork = [](bool dry) -> Result<GUIRepairResult> {
      return GUIRepairResult{true, dry, "Network repair preview completed", {"remove route 0.0.0.0/1"}, {}, {}};
    };
    // The ListPhysicalInterfaces row depends on this scenario: it expects en0 first and marked
    // automatic.
    options.Host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("two-services")));
    return NewGUIAppWithOptions(options);
  }
  apptest::Scratch dir;
};

// The order of the rows matters: each runs on a new app but all on one data directory, so
// ListProfiles, which expects an empty list, stands before SaveProfile, which saves "work".
std::vector<MethodRow> rows() {
  // Checks one member and leaves the others open. The checker is used after this function has
  // returned, so it copies the wanted value; the key is a pointer and has to be a string literal.
  auto is = [](const char* key, json want) {
    return [key, want](const json& r) { EXPECT_EQ(r.at(key), want) << r.dump(); };
  };
  auto isNull = [](const json& r) { EXPECT_TRUE(r.is_null()) << r.dump(); };
  // Stricter than a check for emptiness: a null in place of [] fails, so a list method has to
  // answer an array even when it has nothing to list.
  auto isEmptyList = [](const json& r) { EXPECT_EQ(r, json::array()); };
  // Four fields are enough for both SaveProfile and Connect: a field left out is accepted, unlike
  // one that is misspelt.
  const json profile = {{"id", "work"}, {"name", "Work"}, {"server", "vpn.example.test"}, {"username", "alice"}};
  // The whole message of the network exit methods that are refused on this host. It has no method
  // name in front, so a row that expects it also shows that its arguments were accepted.
  const std::string unsupported = "unsupported_platform";
  return {
      {"GetRuntimeInfo", json::array(), "", [](const json& r) {
         // Compared whole, so a member added to the answer fails here too. The limit follows its
         // constant; the version is a literal and has to be raised with the program's.
         EXPECT_EQ(r, (json{{"platform", "darwin"}, {"version", "1.2.27"}, {"directRouteLimit", kMaxDirectRoutes}}));
       }, json::array({1}), "GetRuntimeInfo: expected 0 argument(s), got 1"},
      {"GetState", json::array(), "", [](const json& r) {
         // The whole state of a controller that has not connected yet. The Restored and Unrestored
         // lists of GUIState, empty here, have no member in it.
         EXPECT_EQ(r, (json{{"status", "disconnected"}, {"server", ""}, {"assignedIP", ""}, {"connectedAt", ""},
                            {"bytesIn", 0}, {"bytesOut", 0}, {"message", ""}, {"error", ""}, {"errorCode", ""},
                            {"errorDetails", {{"en", ""}, {"zh-CN", ""}}}, {"cleanupRequired", false},
                            {"reconnect", {{"attempt", 0}, {"limit", 0}, {"step", ""}, {"nextAttemptAt", ""},
                                           {"reason", ""}, {"reasonCode", ""}, {"lastError", ""},
                                           {"lastErrorCode", ""},
                                           {"lastErrorDetails", {{"en", ""}, {"zh-CN", ""}}}}}}));
       }, json::array({"x"}), "GetState: expected 0 argument(s), got 1"},
      {"Connect", json::array({{{"profile", profile}, {"password", "pw"}, {"rememberPassword", false}}}), "", isNull,
       json::array({{{"profile", profile}, {"password", 7}}}),
       "Connect: argument 1 (request): json: cannot unmarshal number into field password of type string"},
      {"Disconnect", json::array(), "", isNull, json::array({true}), "Disconnect: expected 0 argument(s), got 1"},
      {"RepairNetwork", json::array({true}), "", is("dryRun", true), json::array({"yes"}),
       "RepairNetwork: argument 1 (dryRun) must be a boolean"},
      {"StopLocalLANGateway", json::array({"work"}), "local LAN stop requires the same connected VPN session", nullptr,
       json::array({5}), "StopLocalLANGateway: argument 1 (profileID) must be a string"},
      {"LoadProfile", json::array(), "", is("id", "default"), json::array({"x"}),
       "LoadProfile: expected 0 argument(s), got 1"},
      {"GetProfile", json::array({"nope"}), "GUI profile not found: nope", nullptr, json::array({json::object()}),
       "GetProfile: argument 1 (id) must be a string"},
      {"ListProfiles", json::array(), "", isEmptyList, json::array({1}), "ListProfiles: expected 0 argument(s), got 1"},
      {"SaveProfile", json::array({profile}), "", is("credentialAvailable", false),
       json::array({{{"id", "work"}, {"mtu", "1400"}}}),
       "SaveProfile: argument 1 (profile): json: cannot unmarshal string into field mtu of type int64"},
      {"DeleteProfile", json::array({"nope"}), "GUI profile not found: nope", nullptr, json::array({nullptr}),
       "DeleteProfile: argument 1 (id) must be a string"},
      {"ExportLogs", json::array({""}), "no log export path selected", nullptr, json::array({false}),
       "ExportLogs: argument 1 (path) must be a string"},
      {"ImportProfile", json::array({""}), "no configuration selected", nullptr, json::array({json::array()}),
       "ImportProfile: argument 1 (path) must be a string"},
      {"ExportProfile", json::array({"nope", ""}), "GUI profile not found: nope", nullptr, json::array({"nope", 1}),
       "ExportProfile: argument 2 (path) must be a string"},
      {"EnrollProfile",
       json::array({{{"controlURL", ""}, {"account", ""}, {"name", ""}, {"token", ""}, {"host", ""}}}),
       "control-url, account, name, token-file, output and host are required", nullptr,
       json::array({{{"controlURL", "https://x"}, {"account", "a"}, {"name", "n"}, {"token", "t"}, {"host", "h"},
                     {"port", "443"}}}),
       "EnrollProfile: argument 1 (request): json: cannot unmarshal string into field port of type int"},
      {"Quit", json::array(), "", isNull, json::array({1}), "Quit: expected 0 argument(s), got 1"},
      {"GetWindowActivityState", json::array(), "", [](const json& r) {
         EXPECT_EQ(r, (json{{"visible", true}, {"revision", 0}, {"request", 0}, {"nativeStatus", "visible"}}));
       }, json::array({1}), "GetWindowActivityState: expected 0 argument(s), got 1"},
      {"GetRecentLogs", json::array(), "", isEmptyList, json::array({1}),
       "GetRecentLogs: expected 0 argument(s), got 1"},
      {"ReportFrontendActivity", json::array({{{"active", true}, {"stateReads", 3}, {"logRenders", 4}}}), "", isNull,
       json::array({{{"active", true}, {"extra", 1}}}),
       "ReportFrontendActivity: argument 1 (activity): json: unknown field \"extra\""},
      {"ReportGatewayRoutes", json::array({profile}),
       "save the registered device profile before querying or reporting routes", nullptr, json::array({"work"}),
       "ReportGatewayRoutes: argument 1 (profile) must be an object"},
      {"ListGatewayRoutes", json::array({profile}),
       "save the registered device profile before querying or reporting routes", nullptr, json::array({1}),
       "ListGatewayRoutes: argument 1 (profile) must be an object"},
      {"LANPairPublicKey", json::array(), "", [](const json& r) {
         // The Ed25519 public key, created on first use: 32 bytes in padded base64.
         ASSERT_TRUE(r.is_string());
         // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups,
         // so 44 characters with the padding.
         EXPECT_EQ(r.get<std::string>().size(), 44u);
       }, json::array({1}), "LANPairPublicKey: expected 0 argument(s), got 1"},
      {"ListPhysicalInterfaces", json::array(), "", [](const json& r) {
         ASSERT_TRUE(r.is_array());
         // Must end the checker when it fails, since r[0] of an empty constant array is undefined.
         // It leaves only this lambda; the test itself goes on with the row's other calls.
         ASSERT_FALSE(r.empty());
         EXPECT_EQ(r[0].at("name"), "en0");
         EXPECT_EQ(r[0].at("automatic"), true);
       }, json::array({1}), "ListPhysicalInterfaces: expected 0 argument(s), got 1"},
      {"GetNetworkExitInfo", json::array(), "", [](const json& r) { EXPECT_TRUE(r.is_object()); }, json::array({1}),
       "GetNetworkExitInfo: expected 0 argument(s), got 1"},
      {"CheckNetworkExit", json::array(), "", [](const json& r) { EXPECT_TRUE(r.is_object()); }, json::array({1}),
       "CheckNetworkExit: expected 0 argument(s), got 1"},
      {"GetNetworkExitIdentity", json::array(), unsupported, nullptr, json::array({1}),
       "GetNetworkExitIdentity: expected 0 argument(s), got 1"},
      {"LoginNetworkExit", json::array({{{"account", "a"}}}), unsupported, nullptr, json::array({"a"}),
       "LoginNetworkExit: argument 1 (request) must be an object"},
      {"RefreshNetworkExitIdentity", json::array(), unsupported, nullptr, json::array({1}),
       "RefreshNetworkExitIdentity: expected 0 argument(s), got 1"},
      {"LogoutNetworkExit", json::array(), unsupported, nullptr, json::array({1}),
       "LogoutNetworkExit: expected 0 argument(s), got 1"},
      {"GetNetworkExitSnapshot", json::array(), "", [](const json& r) { EXPECT_TRUE(r.is_object()); },
       json::array({1}), "GetNetworkExitSnapshot: expected 0 argument(s), got 1"},
      {"StartNetworkExit", json::array({"platform_pool", false}), unsupported, nullptr, json::array({"platform_pool", 1}),
       "StartNetworkExit: argument 2 (resumeOnLaunch) must be a boolean"},
      {"StopNetworkExit", json::array(), unsupported, nullptr, json::array({1}),
       "StopNetworkExit: expected 0 argument(s), got 1"},
      {"SetNetworkExitResumeOnLaunch", json::array({true}), unsupported, nullptr, json::array({"on"}),
       "SetNetworkExitResumeOnLaunch: argument 1 (enabled) must be a boolean"},
      {"ExportNetworkExitDiagnostics", json::array({"/tmp/x"}), unsupported, nullptr, json::array({2}),
       "ExportNetworkExitDiagnostics: argument 1 (path) must be a string"},
  };
}

TEST_F(BoundMethods, EveryMethodChecksItsArguments) {
  const auto table = rows();
  // Counted apart from the comparison of names below, because the sets there would swallow a row
  // listed twice.
  ASSERT_EQ(table.size(), 34u);
  std::set<std::string> bound;
  {
    // In a scope of its own, so this controller is gone before the first row's app opens the same
    // data directory.
    auto app = makeApp();
    for (const auto& m : app->boundMethods()) bound.insert(m.name);
  }
  std::set<std::string> listed;
  for (const auto& r : table) listed.insert(r.name);
  // Works both ways: a method bound without a row fails as well as a row whose method is not
  // bound.
  EXPECT_EQ(bound, listed) << "the table binds exactly the 34 methods";

  // As long as the limit by itself, so the quotes and brackets around it already put the smallest
  // call that holds it over.
  const std::string big(kMaxGUICallArgumentBytes, 'x');
  // Refused whole, in the window's language (that of the profile it opens
  // with: none is saved here, so the default's, Chinese), with the size in
  // MiB rounded up and the limit.
  const std::string tooBigText = Translator("zh").Translate("gui.call_too_large", "17.1", 17.0);
  // Ties the constant to the figures in the text above: the smallest oversized call is 17 MiB and
  // 4 bytes, which rounded up to a tenth gives 17.1. Another limit needs other figures there.
  ASSERT_EQ(kMaxGUICallArgumentBytes, 17u << 20);
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // New for each row, so that a connection or a Quit of the row before does not show in this
    // one's result.
    auto app = makeApp();
    std::map<std::string, GUIBoundMethod> methods;
    for (auto& m : app->boundMethods()) methods[m.name] = m;
    auto& call = methods.at(row.name).call;

    // First of the calls, on an app nothing has used yet: GetState and GetWindowActivityState are
    // compared with the values of a fresh controller.
    auto valid = call(row.valid);
    if (row.validErr.empty()) {
      ASSERT_TRUE(valid) << valid.error().message();
      if (row.checkResult) row.checkResult(*valid);
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message(), row.validErr);
    }

    auto mistyped = call(row.mistyped);
    ASSERT_FALSE(mistyped);
    EXPECT_EQ(mistyped.error().message(), row.mistypedErr);

    // For a method without parameters the empty array is the valid call, made above already.
    if (!row.valid.empty()) {
      auto missing = call(json::array());
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().message(),
                row.name + ": expected " + std::to_string(row.valid.size()) + " argument(s), got 0");
    }
    auto notArray = call(json::object());
    ASSERT_FALSE(notArray);
    EXPECT_EQ(notArray.error().message(), row.name + ": arguments must be a JSON array");

    // This call also has one argument too many, yet the size is what must be reported: the size
    // check comes before the count, and its text does not name the method.
    json oversized = row.valid;
    oversized.push_back(big);
    auto tooBig = call(oversized);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().message(), tooBigText);
  }
}

// The page's calls carry what a connection can route: a profile with as
// many of the longest direct routes as that (more than the binding once
// took in one call) is saved and connected through the binding; one route
// more is refused by the save, in the profile's language, naming the limit.
TEST_F(BoundMethods, AProfileWithAsManyDirectRoutesAsAConnectionCanRouteIsSavedAndConnected) {
  auto app = makeApp();
  std::map<std::string, GUIBoundMethod> methods;
  for (auto& m : app->boundMethods()) methods[m.name] = m;
  // One route more than the limit, the last set aside: the same list then serves the save that
  // must pass and the one that must be refused.
  std::vector<std::string> routes = fakes::longestDirectRoutes(kMaxDirectRoutes + 1);
  const std::string oneMore = routes.back();
  routes.pop_back();
  // A split tunnel installs none of its direct routes: only the count
  // limit, not this host's route journal, applies to it.
  json profile = {{"id", "work"}, {"name", "Work"}, {"server", "vpn.example.test"}, {"username", "alice"},
                  {"language", "en"}, {"setDefaultRoute", false}, {"excludeRoutes", routes}};

  auto saved = methods.at("SaveProfile").call(json::array({profile}));
  ASSERT_TRUE(saved) << saved.error().message();
  // The answer still has the full count, so no route was merged or dropped on the way through the
  // binding.
  ASSERT_EQ(saved->at("excludeRoutes").size(), kMaxDirectRoutes);
  // Sends back the profile as the save answered it, not as it was typed, so the binding has to
  // accept the members it adds itself, such as credentialAvailable.
  auto connected =
      methods.at("Connect").call(json::array({{{"profile", *saved}, {"password", "pw"}, {"rememberPassword", false}}}));
  EXPECT_TRUE(connected) << connected.error().message();

  profile["excludeRoutes"].push_back(oneMore);
  // The saved profile stays English throughout, so the Chinese round shows that the refusal
  // follows the language of the profile being saved.
  for (const char* language : {"en", "zh-CN"}) {
    profile["language"] = language;
    auto refused = methods.at("SaveProfile").call(json::array({profile}));
    ASSERT_FALSE(refused) << language;
    EXPECT_EQ(refused.error().message(), Translator(language).Translate("gui.profile_direct_routes_too_many",
                                                                        kMaxDirectRoutes + 1, kMaxDirectRoutes));
  }
  // The refused saves used the same id, so a partial write would show here as a longer list; order
  // and content are compared too.
  EXPECT_EQ(app->GetProfile("work")->ExcludeRoutes, routes) << "the profile saved before is kept";
}

TEST_F(BoundMethods, RecordsRefuseUnknownMembersAndLongTexts) {
  auto app = makeApp();
  std::map<std::string, GUIBoundMethod> methods;
  for (auto& m : app->boundMethods()) methods[m.name] = m;
  // A misspelt member is refused by name; dropped silently, it would leave the profile saved
  // without the server the user typed.
  auto r = methods.at("SaveProfile").call(json::array({{{"id", "x"}, {"serverr", "typo"}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SaveProfile: argument 1 (profile): json: unknown field \"serverr\"");
  r = methods.at("Connect").call(json::array({{{"password", "p"}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Connect: argument 1 (request): json: missing field \"profile\"");
  // The page's adapter spreads the profile's fields beside the request's own
  // members: those are accepted, the members themselves stay strict.
  const json profile = {{"id", "work"}, {"name", "Work"}, {"server", "vpn.example.test"}, {"username", "alice"}};
  // Starts as a flat copy of the profile, then gets the same profile nested under its own member
  // as well.
  json pageRequest = profile;
  // Not among the four fields of the nested profile: a profile field is accepted beside the
  // request's members even when the nested profile lacks it.
  pageRequest["autoReconnect"] = true;
  pageRequest["profile"] = profile;
  pageRequest["password"] = "pw";
  pageRequest["rememberPassword"] = false;
  r = methods.at("Connect").call(json::array({pageRequest}));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  pageRequest["rememberPassword"] = "yes";
  r = methods.at("Connect").call(json::array({pageRequest}));
  ASSERT_FALSE(r);
  // Looks only for the member's name, so the wording around it is free to change.
  EXPECT_NE(r.error().message().find("rememberPassword"), std::string::npos) << r.error().message();
  // A single text has a limit of its own: 5000 bytes exceed 4096 but are far below the 17 MiB
  // allowed for the whole call.
  r = methods.at("GetProfile").call(json::array({std::string(5000, 'a')}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GetProfile: argument 1 (id) exceeds 4096 bytes");
  json deep = json::array();
  // Forty wraps around the first array make 41 levels, past the 32 allowed.
  for (int i = 0; i < 40; ++i) deep = json::array({deep});
  // Passed as the argument list itself, it holds exactly one argument, so the count is right. That
  // argument is an array where a string is due, yet the depth is reported: it is checked before
  // the type.
  r = methods.at("GetProfile").call(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GetProfile: arguments nest deeper than 32 levels");
}

}  // namespace
}  // namespace tessaro
