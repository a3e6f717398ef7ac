// Configuration import and export, device enrolment against a local HTTPS
// control API, and the log export.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/gui_profile_store.h"
#include "app/scratch_dir.h"
#include "base/configdocument/configdocument.h"
#include "base/route_plan_limit.h"
#include "hostnet/route_journal.h"
#include "control/tls_fixture.h"
#include "fakes/direct_route_list.h"
#include "fakes/local_http.h"
#include "fakes/loopback_socket.h"
#include "runtime/format.h"

namespace tessaro {
namespace {

using apptest::slurp;
using apptest::spit;

constexpr const char* kDeviceID = "0123456789abcdef0123456789abcdef";

std::string enrolAnswer() {
  return std::string(R"({"device":{"id":")") + kDeviceID +
         R"(","account_id":"acct","name":"laptop","role":"client","username":"device_)" + kDeviceID +
         R"(","fixed_ip":"10.20.0.7","client_version":"1.2.27","credential_version":1,"created_at":1700000000},"credentials":{"username":"device_)" +
         kDeviceID + R"(","password":"issued-secret"}})";
}

mode_t modeOf(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class GUIAppFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    guiDataDirectoryOverride = dir.path() + "/data";
    ASSERT_FALSE(initializeGUIActivityLogging());
    GUIAppOptions options;
    options.ProfileStore = NewFileGUIProfileStore(dir.path() + "/data/gui-profiles.json");
    options.SessionFactory = [](const Config&) -> Result<GUISessionPtr> {
      return GUISessionPtr(std::make_shared<apptest::FakeSession>());
    };
    app = NewGUIAppWithOptions(options);
  }
  void TearDown() override {
    app.reset();
    guiDataDirectoryOverride.clear();
  }
  size_t profileCount() {
    auto list = app->ListProfiles();
    return list ? list->size() : 0;
  }
  apptest::Scratch dir;
  GUIAppPtr app;
};

TEST_F(GUIAppFiles, ImportsADocumentAndExportsItWithoutThePassword) {
  const std::string path = dir.file("office.vpn.yaml");
  spit(path,
       "server_host: vpn.example.test\nserver_port: 8443\nusername: bob\npassword: doc-secret\n"
       "ca_cert_file: certs/ca.pem\nmax_reconnect_tries: 0\n");
  auto imported = app->ImportProfile(path);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->Name, "office.vpn");
  EXPECT_EQ(imported->Server, "vpn.example.test");
  EXPECT_EQ(imported->Port, 8443);
  EXPECT_EQ(imported->CACertFile, dir.path() + "/certs/ca.pem");
  EXPECT_FALSE(imported->AutoReconnect);
  EXPECT_TRUE(imported->RememberPassword);
  EXPECT_TRUE(imported->CredentialAvailable);
  EXPECT_EQ(slurp(dir.path() + "/data/gui-profiles.json").find("doc-secret"), std::string::npos);

  const std::string out = dir.file("export.json");
  auto exported = app->ExportProfile(imported->ID, out);
  ASSERT_TRUE(exported) << exported.error().message();
  const std::string text = slurp(out);
  EXPECT_NE(text.find("\"password\": \"\""), std::string::npos);
  EXPECT_EQ(text.find("doc-secret"), std::string::npos);
  EXPECT_NE(text.find("\"server_port\": 8443"), std::string::npos);
  EXPECT_EQ(modeOf(out), 0600u) << "a new export is a private file";

  // The save dialog offers the display name.
  std::string offered;
  GUIFileDialogs dialogs;
  dialogs.SaveConfig = [&](const std::string& name) -> Result<std::string> {
    offered = name;
    return std::string();
  };
  app->setFileDialogs(dialogs);
  EXPECT_EQ(app->ExportProfile(imported->ID, "").error().message(), "no export path selected");
  EXPECT_EQ(offered, "office.vpn.json");
}

TEST_F(GUIAppFiles, RefusesABadDocumentAndKeepsTheSavedProfiles) {
  ASSERT_TRUE(app->SaveProfile(DefaultGUIProfile()));
  const std::string before = slurp(dir.path() + "/data/gui-profiles.json");
  struct Row {
    std::string name, text;
  };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (const Row& row : std::vector<Row>{{"bad.json", "{\"server_port\": \"x\"}"},
                                         {"deep.json", "{\"dns\": " + deep + "}"},
                                         {"huge.yaml", "server_host: " + std::string(configdocument::kMaxDocumentBytes, 'a') + "\n"},
                                         {"alias.yaml", "a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                                                        "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                                                        "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"}}) {
    spit(dir.file(row.name), row.text);
    auto r = app->ImportProfile(dir.file(row.name));
    EXPECT_FALSE(r) << row.name;
  }
  EXPECT_FALSE(app->ImportProfile(dir.file("missing.json")));
  EXPECT_EQ(slurp(dir.path() + "/data/gui-profiles.json"), before);
  EXPECT_EQ(profileCount(), 1u);
}

// A document the import refuses is described in the language of the window
// (that of the profile it opens with), whichever language the process's
// own translator writes.
TEST_F(GUIAppFiles, AnImportRefusalReadsInTheWindowsLanguage) {
  spit(dir.file("torn.json"), "{\"server_host\": \"vpn.exa");
  struct Row {
    const char* language;
    std::string parseOpening, readOpening;
  };
  for (const Row& row : {Row{"en", "Failed to parse config file: ", "Failed to read config file " + dir.file("gone.json")},
                         Row{"zh-CN", "解析配置文件失败: ", "无法读取配置文件 " + dir.file("gone.json")}}) {
    SCOPED_TRACE(row.language);
    GUIProfile shown = DefaultGUIProfile();
    shown.Language = row.language;
    ASSERT_TRUE(app->SaveProfile(shown));
    auto torn = app->ImportProfile(dir.file("torn.json"));
    ASSERT_FALSE(torn);
    EXPECT_EQ(torn.error().message().rfind(row.parseOpening, 0), 0u) << torn.error().message();
    EXPECT_NE(torn.error().message().find(dir.file("torn.json")), std::string::npos) << torn.error().message();
    auto missing = app->ImportProfile(dir.file("gone.json"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind(row.readOpening, 0), 0u) << missing.error().message();
  }
  EXPECT_EQ(profileCount(), 1u);
}

TEST_F(GUIAppFiles, ImportLeavesTheDirectRouteListForTheConnect) {
  fakes::LocalHTTP http({{"/direct.txt", fakes::LocalHTTP::ok("203.0.113.0/24\n")}});
  const std::string path = dir.file("feed.json");
  spit(path, R"({"server_host":"vpn.example.test","username":"bob","exclude_routes_url":")" +
                 http.url("127.0.0.1", "/direct.txt") + R"("})");
  auto imported = app->ImportProfile(path);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(http.requests(), 0);
}

TEST_F(GUIAppFiles, ExportOfAnOutOfRangeProfileWritesNothing) {
  GUIProfile p = DefaultGUIProfile();
  p.ID = "bad";
  p.MTU = 100;
  ASSERT_TRUE(app->SaveProfile(p));
  auto r = app->ExportProfile("bad", dir.file("bad.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MTU must be between 576 and 65535");
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad.json")));
}

// A document whose DNS proxy would ask itself is imported as it stands (an
// import does not validate), but neither exported nor connected: both
// validate the configuration, and the refusal names the field.
TEST_F(GUIAppFiles, AProfileWhoseProxyWouldAskItselfIsNeitherExportedNorConnected) {
  const std::string path = dir.file("itself.json");
  spit(path, R"({"server_host":"vpn.example.test","username":"bob","dns_proxy":{"enabled":true,)"
             R"("listen":"127.0.0.1:53","remote_upstreams":[{"addr":"127.0.0.1:53","proto":"udp","weight":5}]}})");
  auto imported = app->ImportProfile(path);
  ASSERT_TRUE(imported) << imported.error().message();
  const std::string refusal =
      "dns_proxy.remote_upstreams entry 1: 127.0.0.1:53 is the proxy's own listen address (dns_proxy.listen "
      "127.0.0.1:53): the proxy would ask itself";
  auto exported = app->ExportProfile(imported->ID, dir.file("out.json"));
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), refusal);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.json")));

  GUIConnectRequest connect;
  connect.Profile = *imported;
  connect.Password = "pw";
  EXPECT_EQ(app->Connect(connect).message(), refusal);
  EXPECT_EQ(app->GetState().Status, "disconnected");
}

// A save the profiles file cannot hold (its reader would refuse the file)
// is told in the window's language, and loses nothing: the profile and the
// password saved before stay, though the refused form said to forget it.
TEST_F(GUIAppFiles, AProfileTheFileCannotHoldIsRefusedInTheWindowsLanguageKeepingWhatWasSaved) {
  const std::string path = dir.file("office.yaml");
  spit(path, "server_host: vpn.example.test\nusername: bob\npassword: doc-secret\n");
  auto imported = app->ImportProfile(path);
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_TRUE(imported->CredentialAvailable);
  const std::string before = slurp(dir.path() + "/data/gui-profiles.json");
  struct Row {
    const char* language;
    const char* opening;
  };
  for (const Row& row : {Row{"zh-CN", "连接配置未保存：已保存的配置将占用 16.1 MiB"},
                         Row{"en", "Profile not saved: the saved profiles would take 16.1 MiB"}}) {
    SCOPED_TRACE(row.language);
    GUIProfile form = *imported;
    form.Language = row.language;
    form.RememberPassword = false;
    form.Name = std::string(kMaxGUIProfilesFileBytes, 'n');
    auto saved = app->SaveProfile(form);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(errorIs(saved.error(), ErrGUIProfilesTooLarge));
    EXPECT_EQ(saved.error().message().rfind(row.opening, 0), 0u) << saved.error().message();
    EXPECT_EQ(slurp(dir.path() + "/data/gui-profiles.json"), before);
    auto kept = app->GetProfile(imported->ID);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_TRUE(kept->CredentialAvailable) << "the password saved before is kept";
  }
}

// An import the profiles file has no room for is refused in the language
// of the window (that of the profile it opens with), with nothing saved.
TEST_F(GUIAppFiles, AnImportTheProfilesFileHasNoRoomForIsRefused) {
  const std::string profiles = dir.path() + "/data/gui-profiles.json";
  GUIProfile filler = DefaultGUIProfile();
  filler.Name = "n";
  ASSERT_TRUE(app->SaveProfile(filler));
  // 100 bytes short of the limit: less than any imported profile takes.
  filler.Name = std::string(1 + kMaxGUIProfilesFileBytes - slurp(profiles).size() - 100, 'n');
  ASSERT_TRUE(app->SaveProfile(filler));
  const std::string before = slurp(profiles);
  ASSERT_EQ(before.size(), kMaxGUIProfilesFileBytes - 100);

  const std::string path = dir.file("office.yaml");
  spit(path, "server_host: vpn.example.test\nusername: bob\npassword: doc-secret\n");
  auto imported = app->ImportProfile(path);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(errorIs(imported.error(), ErrGUIProfilesTooLarge));
  EXPECT_EQ(imported.error().message().rfind("连接配置未保存：已保存的配置将占用 16.1 MiB", 0), 0u)
      << imported.error().message();
  EXPECT_EQ(slurp(profiles), before);
  EXPECT_EQ(profileCount(), 1u);
}

// An export the import would refuse (longer than it reads) is not
// written, the file at its name stays as it was, and the refusal says so
// in the window's language.
TEST_F(GUIAppFiles, AnExportTheImportWouldRefuseIsNotWritten) {
  GUIProfile profile = DefaultGUIProfile();
  profile.ID = "long";
  profile.Server = "vpn.example.test";
  profile.Username = std::string(configdocument::kMaxDocumentBytes, 'u');
  profile.Language = "en";
  ASSERT_TRUE(app->SaveProfile(profile));
  const std::string out = dir.file("long.json");
  spit(out, "keep me");
  auto exported = app->ExportProfile("long", out);
  ASSERT_FALSE(exported);
  EXPECT_TRUE(errorIs(exported.error(), ErrConfigTooLarge));
  const std::string limitMiB = std::to_string(configdocument::kMaxDocumentBytes >> 20);
  EXPECT_EQ(exported.error().message(),
            "Configuration not saved: " + out + " would take " + limitMiB + ".1 MiB, more than the " + limitMiB +
                " MiB a configuration file may hold. Shorten the direct-route list; the file there is unchanged.");
  EXPECT_EQ(slurp(out), "keep me");
}

// Profiles as large as the direct-route limit: each suite its own process
// and time, as their lists take minutes to save under the sanitizers.
class GUIAppLargestProfile : public GUIAppFiles {};
class GUIAppRoutePlanOnThisMac : public GUIAppFiles {};

// The direct-route list of a configuration goes as far as a connection can
// route: a profile with as many of the longest routes as that is exported
// and imported again (under a YAML name, whose reader counts its nodes);
// a file with one route more is read but not saved, the refusal in the
// window's language naming the limit.
TEST_F(GUIAppLargestProfile, AsManyDirectRoutesAsAConnectionCanRouteAreExportedAndImportedAndOneMoreIsRefused) {
  const std::vector<std::string> routes = fakes::longestDirectRoutes(kMaxDirectRoutes + 1);
  GUIProfile profile = DefaultGUIProfile();
  profile.Server = "vpn.example.test";
  profile.Username = "alice";
  // A split tunnel: none of its direct routes is installed, so only the
  // count limit applies to it.
  profile.SetDefaultRoute = false;
  profile.ExcludeRoutes.assign(routes.begin(), routes.end() - 1);
  ASSERT_TRUE(app->SaveProfile(profile));
  const std::string out = dir.file("largest.yaml");
  auto exported = app->ExportProfile("default", out);
  ASSERT_TRUE(exported) << exported.error().message();
  auto imported = app->ImportProfile(out);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->ExcludeRoutes, profile.ExcludeRoutes);

  Config more = DefaultConfig();
  more.ServerHost = "vpn.example.test";
  more.ExcludeRoutes = routes;
  const std::string past = dir.file("past.json");
  spit(past, encodeJsonIndent(configToJson(more)));
  auto refused = app->ImportProfile(past);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errorIs(refused.error(), ErrGUIProfileTooManyDirectRoutes)) << refused.error().message();
  EXPECT_EQ(refused.error().message(),
            "连接配置未保存：其中有 " + std::to_string(kMaxDirectRoutes + 1) + " 条直连规则，超过一次连接最多能设置的 " +
                std::to_string(kMaxDirectRoutes) + " 条（路由日志最多只能记录这么多）。请减少直连规则。")
      << "in the language of the profile the window opens with";
  EXPECT_EQ(profileCount(), 2u);
}

// A profile is measured when it is saved or imported as the check before
// its dial measures it, on this Mac as it stands: a full tunnel whose routes
// the route journal could not take here is refused, with the journal's own
// words naming how many routes it holds, in the window's language, and
// nothing is saved; that many are saved, one more is refused. (A split
// tunnel installs none of its direct routes: the largest list is saved as
// one, below.)
TEST_F(GUIAppRoutePlanOnThisMac, AProfileWhoseRoutesThisMacsJournalCannotTakeIsRefusedWhenSaved) {
  const std::vector<std::string> routes = fakes::longestDirectRoutes(kMaxDirectRoutes);
  GUIProfile profile = DefaultGUIProfile();
  profile.Server = "198.51.100.7";
  profile.Username = "alice";
  profile.SetDefaultRoute = true;
  profile.ExcludeRoutes = routes;

  profile.Language = "en";
  auto refused = app->SaveProfile(profile);
  ASSERT_FALSE(refused) << "the journal holds fewer of the longest routes than the count limit allows";
  EXPECT_TRUE(errorIs(refused.error(), ErrRoutePlanTooLarge)) << refused.error().message();
  std::smatch english;
  const std::string englishText = refused.error().message();
  ASSERT_TRUE(std::regex_match(englishText, english,
                               std::regex(R"(Too many routes: this connection needs (\d+) routes, but the route )"
                                          R"(journal holds at most (\d+)\. Use fewer direct rules, .*)")))
      << englishText;
  const size_t needed = std::stoul(english[1]);
  const size_t held = std::stoul(english[2]);
  ASSERT_GT(needed, routes.size()) << "the server's and the tunnel's own routes are counted too";
  ASSERT_LT(held, needed);
  EXPECT_EQ(profileCount(), 0u);

  const size_t ownRoutes = needed - routes.size();
  profile.ExcludeRoutes.assign(routes.begin(), routes.begin() + static_cast<ptrdiff_t>(held - ownRoutes + 1));
  EXPECT_FALSE(app->SaveProfile(profile)) << "one route more than the journal holds";
  profile.ExcludeRoutes.pop_back();
  profile.Language = "zh-CN";
  auto saved = app->SaveProfile(profile);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(profileCount(), 1u);

  // An imported file is measured alike, in the language of the window.
  Config full = DefaultConfig();
  full.ServerHost = "198.51.100.7";
  full.Username = "bob";
  full.SetDefaultRoute = true;
  full.ExcludeRoutes = routes;
  const std::string path = dir.file("full.json");
  spit(path, encodeJsonIndent(configToJson(full)));
  auto imported = app->ImportProfile(path);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(errorIs(imported.error(), ErrRoutePlanTooLarge));
  EXPECT_EQ(imported.error().message(), "路由过多：此连接需要 " + std::to_string(needed) +
                                           " 条路由，但路由日志最多只能记录 " + std::to_string(held) +
                                           " 条。请减少直连规则，或使用条目更少的直连规则订阅。")
      << "the same plan as typed, in the language of the window";
  EXPECT_EQ(profileCount(), 1u);
}

// The activity log never grows past what the export reads: a line that
// would take it past the limit moves it to ".1" first, and the export
// gives both parts in order.
TEST_F(GUIAppFiles, TheActivityLogStaysWithinWhatTheExportReads) {
  const std::string earlier = std::string(kMaxActivityLogBytes - 10, 'x') + "\n";
  spit(guiActivityLogPath(), earlier);
  app->emitLog("info", "the line after");
  EXPECT_EQ(slurp(guiOlderActivityLogPath()), earlier);
  const std::string current = slurp(guiActivityLogPath());
  EXPECT_NE(current.find("[info] the line after\n"), std::string::npos);
  EXPECT_EQ(current.find('x'), std::string::npos);
  auto r = app->ExportLogs(dir.file("logs.txt"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(dir.file("logs.txt")), earlier + current);
  EXPECT_EQ(r->toJson(), (Json{{"path", dir.file("logs.txt")}, {"omittedBytes", 0}})) << "nothing left out";
}

// An activity log of 40 MiB as the release before left it (one file that
// grew without limit, exported up to 64 MiB): the export gives its newest
// whole lines, as many as what it takes of a part holds, after a line
// saying where it begins and how many bytes it leaves out. So for the log
// in place, moved aside to ".1" by hand, or moved there by the program's
// next line; the line written since follows it.
TEST_F(GUIAppFiles, AnActivityLogOfTheReleaseBeforeIsExportedFromItsNewestLines) {
  std::string old;
  std::vector<size_t> starts;  // where each line of it begins
  for (int i = 0; old.size() < 40u * 1024 * 1024; ++i) {
    starts.push_back(old.size());
    old += Sprintf("2025-03-01T10:00:00+08:00 [info] line %07d %s\n", i, std::string(150, 'x'));
  }
  struct Row {
    const char* name;
    bool movedByHand;  // to ".1", before the program writes
    bool lineAfter;    // the program writes a line before the export
  };
  for (const Row& row : {Row{"InPlace", false, false}, Row{"MovedAsideByHand", true, true},
                         Row{"MovedByTheNextLine", false, true}}) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(guiActivityLogPath());
    std::filesystem::remove(guiOlderActivityLogPath());
    spit(guiActivityLogPath(), old);
    if (row.movedByHand) std::filesystem::rename(guiActivityLogPath(), guiOlderActivityLogPath());
    if (row.lineAfter) app->emitLog("info", "the line after");
    const std::string holder = row.lineAfter ? guiOlderActivityLogPath() : guiActivityLogPath();

    auto written = app->ExportLogs(dir.file(std::string(row.name) + ".txt"));
    ASSERT_TRUE(written) << written.error().message();
    std::string exported = slurp(written->Path);
    const size_t noteEnd = exported.find('\n');
    ASSERT_NE(noteEnd, std::string::npos);
    const std::string note = exported.substr(0, noteEnd);
    const std::regex saying(
        R"( \[warn\] The export begins mid-log: the oldest (\d+) of the (\d+) bytes of (\S+) are not exported)");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(note, said, saying)) << note;
    std::string kept = exported.substr(noteEnd + 1);
    if (row.lineAfter) {
      const size_t current = kept.rfind('\n', kept.size() - 2);
      ASSERT_NE(current, std::string::npos);
      EXPECT_TRUE(kept.ends_with("[info] the line after\n")) << kept.substr(current + 1);
      kept.resize(current + 1);
    }
    EXPECT_EQ(said[3].str(), holder);
    EXPECT_EQ(std::stoull(said[2].str()), old.size());
    const size_t omitted = std::stoull(said[1].str());
    ASSERT_LT(omitted, old.size());
    EXPECT_EQ(omitted + kept.size(), old.size()) << "the note counts every byte left out";
    EXPECT_EQ(written->toJson(), (Json{{"path", dir.file(std::string(row.name) + ".txt")}, {"omittedBytes", omitted}}))
        << "the window is told as much";
    EXPECT_TRUE(old.ends_with(kept)) << "the newest lines, unchanged";
    auto at = std::lower_bound(starts.begin(), starts.end(), omitted);
    ASSERT_NE(at, starts.end());
    EXPECT_EQ(*at, omitted) << "the export begins at a whole line";
    EXPECT_LE(kept.size(), kMaxActivityLogBytes);
    ASSERT_NE(at, starts.begin());
    EXPECT_GT(old.size() - *(at - 1), kMaxActivityLogBytes) << "no line left out that would have fit";
  }
}

// Saving over a file the user already has (their own, readable to them)
// writes into that file: same inode, owner and mode, only the bytes change.
// A symbolic link is not written through.
TEST_F(GUIAppFiles, ExportsOverAnExistingFileKeepItsOwnerAndModeAndRefuseLinks) {
  app->emitLog("info", "a line to export");
  GUIProfile profile = DefaultGUIProfile();
  profile.ID = "plain";
  profile.Server = "vpn.example.test";
  profile.Username = "alice";
  ASSERT_TRUE(app->SaveProfile(profile));
  struct Row {
    const char* name;
    std::function<Result<std::string>(const std::string&)> save;
    const char* expected;  // a piece of what the file must hold afterwards
  };
  const std::vector<Row> rows = {
      {"logs",
       [&](const std::string& path) -> Result<std::string> {
         auto r = app->ExportLogs(path);
         if (!r) return Fail(r.error());
         return r->Path;
       },
       "a line to export"},
      {"profile", [&](const std::string& path) { return app->ExportProfile("plain", path); }, "vpn.example.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file(std::string(row.name) + "-mine.txt");
    spit(path, std::string(100000, 'x'));
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto written = row.save(path);
    ASSERT_TRUE(written) << written.error().message();
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a new one in its place";
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    const std::string text = slurp(path);
    EXPECT_NE(text.find(row.expected), std::string::npos);
    EXPECT_EQ(text.find("xxxx"), std::string::npos) << "the old bytes are gone";

    const std::string target = dir.file(std::string(row.name) + "-target.txt");
    spit(target, "keep me");
    const std::string link = dir.file(std::string(row.name) + "-link.txt");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(row.save(link));
    EXPECT_EQ(slurp(target), "keep me");
  }
}

class GUIAppEnrol : public GUIAppFiles {
 protected:
  void SetUp() override {
    GUIAppFiles::SetUp();
    server.server().Post("/api/v1/devices/enroll", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      if (req.get_header_value("Authorization") != "Bearer good-token") {
        res.status = 401;
        res.set_content(R"({"error":"invalid token"})", "application/json");
        return;
      }
      res.status = 201;
      res.set_content(enrolAnswer(), "application/json");
    });
    server.start();
  }
  GUIEnrollmentRequest request(const std::string& token) {
    GUIEnrollmentRequest r;
    r.ControlURL = server.base();
    r.Account = "acct";
    r.Name = "laptop";
    r.Token = token;
    r.Host = "vpn.example.test";
    r.Port = 443;
    r.CACert = cert.certPath;
    r.RouteSync = true;
    return r;
  }
  size_t enrolmentFiles() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir.path() + "/data/enrollments", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
  testing::TestCertificate cert = testing::makeTestCertificate(dir.path());
  testing::TestHTTPSServer server{cert};
  std::atomic<int> requests{0};
};

TEST_F(GUIAppEnrol, RegistersTheDeviceAndSavesItsProfile) {
  auto r = app->EnrollProfile(request("good-token"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DeviceID, kDeviceID);
  EXPECT_EQ(r->FixedIP, "10.20.0.7");
  EXPECT_EQ(r->Role, "client");
  EXPECT_EQ(r->Profile.Name, "laptop") << "named as requested, not after the recovery file";
  EXPECT_EQ(r->Profile.Username, std::string("device_") + kDeviceID);
  EXPECT_TRUE(r->Profile.CredentialAvailable);
  ASSERT_TRUE(r->Profile.BaseConfig);
  EXPECT_TRUE(r->Profile.BaseConfig->config.RouteSync.enabled);
  EXPECT_EQ(enrolmentFiles(), 0u) << "the recovery file goes once the profile is stored";
  auto stored = app->GetProfile(r->Profile.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "laptop");
  EXPECT_EQ(slurp(dir.path() + "/data/gui-profiles.json").find("issued-secret"), std::string::npos);
}

TEST_F(GUIAppEnrol, ARefusedTokenOrAnUnreachableServerSavesNothing) {
  auto refused = app->EnrollProfile(request("bad-token"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("enrollment_rejected_uncertain; token may have been consumed", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(requests.load(), 1);

  // A port on loopback with nothing listening.
  const uint16_t closedPort = fakes::freeLoopbackPort(SOCK_STREAM);
  GUIEnrollmentRequest r = request("good-token");
  r.ControlURL = "https://127.0.0.1:" + std::to_string(closedPort);
  auto unreachable = app->EnrollProfile(r);
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().message().empty());
  EXPECT_EQ(profileCount(), 0u);
  EXPECT_EQ(enrolmentFiles(), 0u);
}

TEST_F(GUIAppEnrol, IsRefusedWhileConnectedBeforeAnyRequest) {
  GUIConnectRequest c;
  c.Profile = DefaultGUIProfile();
  c.Profile.Server = "vpn.example.test";
  c.Profile.Username = "alice";
  c.Password = "pw";
  Error err = app->Connect(c);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(apptest::eventually([&] { return app->GetState().Status == "connected"; }));
  auto r = app->EnrollProfile(request("good-token"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disconnect the VPN before changing profiles");
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(app->ImportProfile(dir.file("x.json")).error().message(), "disconnect the VPN before changing profiles");
}

}  // namespace
}  // namespace tessaro
