// The Windows owned-route journal as read from a private state file, and the
// advanced full-tunnel proof built on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostnet/network_windows_journal.h"
#include "hostnet/windows_full_tunnel.h"
#include "manager_fixture.h"
#include "runtime/context.h"

namespace tessaro {
namespace {

// Writes journal texts into a private temporary directory and checks what
// windowsRouteJournal::load accepts, then puts such files under a NetworkManager and checks when
// AdvancedManagedRouteProof succeeds. The text builders nest: routeJSON inside entryJSON inside
// journalJSON, and JournalDir puts the result on disk. For a proof, the journal, the manager's
// policy, the live inventory, the adapter GUID and the boot identity have to agree.
// FullTunnelFixture starts with all of them in agreement, and its failure tests then alter one and
// compare the exact error text.
const std::string kGUID = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";

// Owns one directory for the life of a test and removes it with its contents. The journal file
// itself does not exist until write is called, which the missing-file test relies on.
class JournalDir {
 public:
  JournalDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessaro-winjournal-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer.
    // On failure it returns null, dir_ stays empty and the destructor removes nothing.
    char* made = mkdtemp(tmpl.data());
    if (made) dir_ = made;
  }
  ~JournalDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return dir_ + "/windows-owned-routes-v1.json"; }
  // Truncates, so a test can replace the journal SetUp wrote. The temporary stream closes at the
  // end of its statement, so the text is on disk before the mode is set. Mode 0600 is needed
  // because load refuses a file that others can read, whatever the umask gave it.
  void write(const std::string& text) const {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    chmod(path().c_str(), 0600);
  }

 private:
  std::string dir_;
};

// Values are pasted in without JSON escaping, so they must hold no quotes or backslashes. Protocol
// and policy store are fixed to the values that the expected routes and liveHalf also use.
std::string routeJSON(const std::string& dest, const std::string& mask, const std::string& gw, int index, int metric,
                      const std::string& guid = kGUID) {
  return R"({"route":{"Destination":")" + dest + R"(","Netmask":")" + mask + R"(","Gateway":")" + gw +
         R"(","InterfaceIndex":)" + std::to_string(index) + R"(,"Metric":)" + std::to_string(metric) +
         R"(},"interface_guid":")" + guid + R"(","protocol":"NetMgmt","policy_store":"ActiveStore"})";
}

// `route` is a finished JSON object from routeJSON and goes in unquoted. An empty status leaves
// the key out altogether instead of writing an empty string.
std::string entryJSON(const std::string& kind, const std::string& route, const std::string& status) {
  std::string s = R"({"kind":")" + kind + R"(","route":)" + route;
  if (!status.empty()) s += R"(,"status":")" + status + "\"";
  return s + "}";
}

// An empty boot identity leaves its key out as well: journalJSON({}, "", 2) gives
// {"version":2,"entries":[]}.
std::string journalJSON(const std::vector<std::string>& entries, const std::string& boot = "", int version = 1) {
  std::string s = R"({"version":)" + std::to_string(version);
  if (!boot.empty()) s += R"(,"boot_id":")" + boot + "\"";
  s += R"(,"entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}

const std::string kLowHalf = routeJSON("0.0.0.0", "128.0.0.0", "0.0.0.0", 12, 5);
const std::string kHighHalf = routeJSON("128.0.0.0", "128.0.0.0", "0.0.0.0", 12, 5);
const std::string kServer = routeJSON("203.0.113.9", "255.255.255.255", "192.168.1.1", 3, 1);

// ---- load

TEST(WindowsRouteJournalLoad, AMissingFileIsAnEmptyVersionOneJournal) {
  JournalDir dir;
  windowsRouteJournal j;
  j.path = dir.path();
  auto state = j.load();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->Version, 1);
  EXPECT_TRUE(state->BootID.empty());
  EXPECT_TRUE(state->Entries.empty());
}

TEST(WindowsRouteJournalLoad, ReadsEveryEntryInFileOrder) {
  JournalDir dir;
  dir.write(journalJSON({entryJSON("server", kServer, "created"), entryJSON("vpn", kLowHalf, "pending"),
                         entryJSON("vpn", kHighHalf, "")},
                        "boot-1"));
  windowsRouteJournal j;
  j.path = dir.path();
  auto state = j.load();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->BootID, "boot-1");
  ASSERT_EQ(state->Entries.size(), 3u);
  EXPECT_EQ(state->Entries[0].Kind, "server");
  EXPECT_EQ(state->Entries[0].Status, "created");
  EXPECT_EQ(state->Entries[0].Route,
            (windowsOwnedRoute{{"203.0.113.9", "255.255.255.255", "192.168.1.1", 3, 1}, kGUID, "NetMgmt", "ActiveStore"}));
  EXPECT_EQ(state->Entries[1].Status, "pending");
  EXPECT_EQ(state->Entries[2].Route.Spec.Destination, "128.0.0.0");
}

struct BadJournal {
  std::string name;
  std::string text;
  std::string error;  // exact, or a part of the message when it ends with '*'
};

class WindowsRouteJournalRefuses : public ::testing::TestWithParam<BadJournal> {};

TEST_P(WindowsRouteJournalRefuses, WithItsMessage) {
  JournalDir dir;
  dir.write(GetParam().text);
  windowsRouteJournal j;
  j.path = dir.path();
  auto state = j.load();
  ASSERT_FALSE(state);
  const std::string& want = GetParam().error;
  // The star is cut off and the rest is looked for anywhere in the message, not just at its start.
  if (want.ends_with('*')) {
    EXPECT_NE(state.error().message().find(want.substr(0, want.size() - 1)), std::string::npos)
        << state.error().message();
  } else {
    EXPECT_EQ(state.error().message(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WindowsRouteJournalRefuses,
    ::testing::ValuesIn(std::vector<BadJournal>{
        {"VersionTwo", journalJSON({}, "", 2), "unsupported Windows route journal version 2"},
        {"LongBootIdentity", journalJSON({}, std::string(257, 'b')), "invalid Windows route journal boot identity"},
        {"UnknownKind", journalJSON({entryJSON("gateway", kServer, "")}),
         "invalid Windows route intent kind \"gateway\""},
        {"UnknownStatus", journalJSON({entryJSON("vpn", kLowHalf, "deleted")}), "invalid Windows route intent status"},
        {"SamePrefixAndIndexTwice",
         journalJSON({entryJSON("exclude", routeJSON("10.1.2.3", "255.0.0.0", "0.0.0.0", 12, 1), ""),
                      entryJSON("protection", routeJSON("10.9.9.9", "255.0.0.0", "192.168.1.1", 12, 7), "")}),
         "duplicate Windows route journal key"},
        {"UnsafeDefaultRoute", journalJSON({entryJSON("vpn", routeJSON("0.0.0.0", "0.0.0.0", "0.0.0.0", 12, 5), "")}),
         "unsafe Windows owned route *"},
        {"GUIDInBraces", journalJSON({entryJSON("vpn", routeJSON("0.0.0.0", "128.0.0.0", "0.0.0.0", 12, 5,
                                                                 "{" + kGUID + "}"), "")}),
         "unsafe Windows owned route *"},
        {"UnknownTopLevelKey", R"({"version":1,"entries":[],"extra":true})", "json: unknown field \"extra\"*"},
        {"TrailingData", journalJSON({}) + "{}", "trailing data in recovery state*"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(WindowsRouteJournalLoad, RefusesAFileOthersCanRead) {
  JournalDir dir;
  dir.write(journalJSON({}));
  // Has to follow write, which sets 0600. The text is a valid journal, so the mode alone causes
  // the refusal.
  chmod(dir.path().c_str(), 0644);
  windowsRouteJournal j;
  j.path = dir.path();
  EXPECT_FALSE(j.load());
}

TEST(WindowsRouteJournalLoad, ABootIdentityOfExactly256BytesIsAccepted) {
  JournalDir dir;
  dir.write(journalJSON({}, std::string(256, 'b')));
  windowsRouteJournal j;
  j.path = dir.path();
  EXPECT_TRUE(j.load());
}

// Offers both the route and the boot interface. Add and Delete answer with an error, so a proof
// that tried to change routes would not pass unnoticed.
class BootBackend : public windowsOwnedRouteBackend, public windowsOwnedRouteBootBackend {
 public:
  // Read again on each BootID call, so a test can change the boot between two proofs.
  std::string boot;
  Error Add(const windowsOwnedRoute&) override { return Error::New("not used"); }
  Error Delete(const windowsOwnedRoute&) override { return Error::New("not used"); }
  Result<std::vector<windowsOwnedRoute>> List() override { return std::vector<windowsOwnedRoute>{}; }
  Result<std::string> BootID(const ContextPtr&) override { return boot; }
};

TEST(WindowsJournalOfManager, UsesTheOverridesOrTheStateFileAndPowerShell) {
  NetworkManager nm;
  auto defaults = nm.windowsJournal();
  EXPECT_TRUE(defaults.path.ends_with("/windows-owned-routes-v1.json")) << defaults.path;
  EXPECT_NE(dynamic_cast<windowsPowerShellRouteBackend*>(defaults.backend.get()), nullptr);
  auto boot = defaults.currentBoot(Background());
  ASSERT_TRUE(boot);
  EXPECT_EQ(*boot, "") << "the PowerShell backend has no boot identity";

  auto backend = std::make_shared<BootBackend>();
  NetworkManager given({.windowsRoutes = backend, .windowsJournalPath = "/nonexistent/j.json"});
  auto j = given.windowsJournal();
  EXPECT_EQ(j.path, "/nonexistent/j.json");
  EXPECT_EQ(j.backend, backend);
}

// ---- advanced full tunnel

advancedLiveRoute liveHalf(const std::string& prefix) {
  // Repeats the values journaled in kLowHalf and kHighHalf and the fixture's tunnel name. A change
  // here without the same change there makes the proof tests fail.
  return advancedLiveRoute{*IPv4Prefix::parse(prefix), "utun7", "0.0.0.0", "NetMgmt", 5, "ActiveStore", false, 12};
}

// The adapter's GUID comes from PowerShell through the host's tools.
struct FullTunnelFixture : ::testing::Test {
  JournalDir dir;
  std::shared_ptr<BootBackend> backend = std::make_shared<BootBackend>();
  std::shared_ptr<FakeCommandRunner> tools = std::make_shared<FakeCommandRunner>();
  // Built from dir, backend and tools, so it must stay declared after them: members are
  // initialised in declaration order.
  NetworkManager nm{
      {.host = fakes::hostWithTools(tools), .windowsRoutes = backend, .windowsJournalPath = dir.path()}};
  std::string adapterGUID = kGUID;
  std::vector<advancedLiveRoute> inventory{liveHalf("0.0.0.0/1"), liveHalf("128.0.0.0/1")};

  void SetUp() override {
    // The handler reads adapterGUID when the command runs, so a test can change the adapter after
    // SetUp. Commands other than the Get-NetAdapter query get no reply from it.
    tools->onAny([this](const CommandSpec& spec) -> std::optional<FakeCommandRunner::Reply> {
      if (spec.program != "powershell.exe" || spec.args.back().find("Get-NetAdapter") == std::string::npos)
        return std::nullopt;
      // The reply ends in CRLF as a Windows tool's line does; the proof still has to match it with
      // the bare kGUID.
      return FakeCommandRunner::Reply::ok(adapterGUID + "\r\n");
    });
    nm.tunName = "utun7";
    // Ties the policy to index 12 and kGUID, the same adapter the journal's vpn entries name.
    nm.advancedFullTunnel = std::make_shared<advancedFullTunnelPolicy>(
        advancedFullTunnelPolicy{PhysicalNetworkProfile{}, 12, kGUID, true});
    dir.write(journalJSON({entryJSON("server", kServer, "created"), entryJSON("vpn", kLowHalf, "created"),
                           entryJSON("vpn", kHighHalf, "created")},
                          "boot-1"));
    backend->boot = "boot-1";
  }

  // Takes the journal, inventory, GUID and boot as they stand at the call, so one test can try
  // several states in turn. "no error" stands for success.
  std::string proofError() {
    auto proof = nm.AdvancedManagedRouteProof(Background(), inventory);
    return proof ? std::string("no error") : proof.error().message();
  }
};

TEST(AdvancedFullTunnelOnThisPlatform, LifecycleFailsAndTheProofAcceptsNothing) {
  NetworkManager nm;
  nm.tunName = "utun7";
  auto bg = Background();
  EXPECT_EQ(nm.PrepareAdvancedFullTunnel(bg, {"203.0.113.9"}).message(), "advanced full tunnel requires Windows");
  EXPECT_EQ(nm.ActivateAdvancedFullTunnel(bg).message(), "advanced full tunnel requires Windows");
  EXPECT_EQ(nm.WithdrawAdvancedFullTunnel(bg).message(), "advanced full tunnel requires Windows");
  EXPECT_EQ(nm.VerifyAdvancedFullTunnel(bg).message(), "advanced full tunnel requires Windows");

  auto cancelled = WithCancel(bg);
  // A cancelled context is reported as such, ahead of the platform's refusal.
  cancelled.cancel();
  EXPECT_TRUE(errorIs(nm.VerifyAdvancedFullTunnel(cancelled.ctx), ErrContextCanceled));
  auto refused = nm.AdvancedManagedRouteProof(cancelled.ctx, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errorIs(refused.error(), ErrContextCanceled));

  // Without a policy the call itself succeeds; the refusal lies in the returned predicate, which
  // answers false even for the route that was in the inventory.
  auto proof = nm.AdvancedManagedRouteProof(bg, {liveHalf("0.0.0.0/1")});
  ASSERT_TRUE(proof) << proof.error().message();
  EXPECT_FALSE((*proof)(liveHalf("0.0.0.0/1"), *IPv4Prefix::parse("10.0.0.0/8")));
  EXPECT_FALSE((*proof)(liveHalf("128.0.0.0/1"), *IPv4Prefix::parse("203.0.113.0/24")));
}

TEST_F(FullTunnelFixture, TheProofCoversTargetsInsideAnOwnedHalfOnly) {
  auto proof = nm.AdvancedManagedRouteProof(Background(), inventory);
  ASSERT_TRUE(proof) << proof.error().message();
  auto p = [](const char* s) { return *IPv4Prefix::parse(s); };
  EXPECT_TRUE((*proof)(liveHalf("0.0.0.0/1"), p("10.0.0.0/8")));
  EXPECT_TRUE((*proof)(liveHalf("128.0.0.0/1"), p("203.0.113.0/24")));
  EXPECT_FALSE((*proof)(liveHalf("0.0.0.0/1"), p("203.0.113.0/24"))) << "target outside the live half";
  EXPECT_FALSE((*proof)(liveHalf("0.0.0.0/1"), p("0.0.0.0/1"))) << "the half itself is never proven";
  EXPECT_FALSE((*proof)(liveHalf("0.0.0.0/1"), p("0.0.0.0/0")));

  auto other = liveHalf("0.0.0.0/1");
  other.Metric = 6;
  EXPECT_FALSE((*proof)(other, p("10.0.0.0/8")));
  other = liveHalf("0.0.0.0/1");
  other.Device = "en0";
  EXPECT_FALSE((*proof)(other, p("10.0.0.0/8")));
  other = liveHalf("0.0.0.0/1");
  other.Complex = true;
  EXPECT_FALSE((*proof)(other, p("10.0.0.0/8")));
  other = liveHalf("0.0.0.0/1");
  other.Table = "PersistentStore";
  EXPECT_FALSE((*proof)(other, p("10.0.0.0/8")));
  EXPECT_FALSE((*proof)(liveHalf("10.0.0.0/8"), p("10.1.0.0/16"))) << "not an owned half";
}

TEST_F(FullTunnelFixture, APendingHalfIsNoProof) {
  dir.write(journalJSON({entryJSON("vpn", kLowHalf, "pending")}, "boot-1"));
  EXPECT_EQ(proofError(), "invalid advanced split-default ownership proof");
}

TEST_F(FullTunnelFixture, AVpnEntryThatIsNotASplitHalfOfTheTunnelIsNoProof) {
  for (const std::string& route : {routeJSON("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 5),
                                   routeJSON("0.0.0.0", "128.0.0.0", "192.168.1.1", 12, 5),
                                   routeJSON("0.0.0.0", "128.0.0.0", "0.0.0.0", 13, 5)}) {
    dir.write(journalJSON({entryJSON("vpn", route, "created")}));
    EXPECT_EQ(proofError(), "invalid advanced split-default ownership proof") << route;
  }
}

TEST_F(FullTunnelFixture, LiveHalvesMustBeUniqueAndUnchanged) {
  // The high half is now listed twice. A duplicate and a missing half give the same message.
  inventory.push_back(liveHalf("128.0.0.0/1"));
  EXPECT_EQ(proofError(), "advanced managed default route disappeared or became ambiguous");

  inventory = {liveHalf("0.0.0.0/1")};
  EXPECT_EQ(proofError(), "advanced managed default route disappeared or became ambiguous");

  // Rebuilt whole so that only the gateway differs. The half is still found by its prefix, hence
  // "changed" and not "disappeared".
  inventory = {liveHalf("0.0.0.0/1"), liveHalf("128.0.0.0/1")};
  inventory[1].Gateway = "192.168.1.1";
  EXPECT_EQ(proofError(), "advanced managed default route changed or became ambiguous");
}

TEST_F(FullTunnelFixture, ADifferentAdapterOrBootEndsTheProof) {
  adapterGUID = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(proofError(), "advanced managed TUN identity changed");

  // The right GUID is put back first, because the adapter's error would otherwise hide the boot's.
  adapterGUID = kGUID;
  backend->boot = "boot-2";
  EXPECT_EQ(proofError(), "advanced split-default ownership belongs to another boot");

  backend->boot = "";
  EXPECT_EQ(proofError(), "no error") << "an unknown current boot is not a different boot";
}

}  // namespace
}  // namespace tessaro
