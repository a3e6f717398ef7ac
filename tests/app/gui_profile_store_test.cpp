// The profiles file: byte-for-byte round trip, crash safety of a save, the
// privacy checks, normalisation and the store's ordering rules; and the
// credential key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/credential_store.h"
#include "app/gui_profile_store.h"
#include "app/scratch_dir.h"
#include "base/route_plan_limit.h"
#include "fakes/direct_route_list.h"

namespace tessaro {
namespace {

using apptest::Scratch;
using apptest::slurp;
using apptest::spit;

// Only the id and the name vary between callers. The rest is fixed, so when a test changes one
// field of a copy, that field alone explains a different result.
GUIProfile sample(const std::string& id, const std::string& name) {
  GUIProfile p = DefaultGUIProfile();
  p.ID = id;
  p.Name = name;
  p.Server = "vpn.example.test";
  p.Username = "alice";
  p.DNSServers = {"10.0.0.53"};
  p.ExcludeRoutes = {"192.168.0.0/16"};
  return p;
}

TEST(FileGUIProfileStore, RoundTripsTheFileByteForByte) {
  Scratch dir;
  const std::string path = dir.file("gui-profiles.json");
  auto store = NewFileGUIProfileStore(path);
  // The name carries the three characters whose JSON escapes are looked for below.
  GUIProfile withBase = sample("work", "Work <&>");
  withBase.ManageIPv6 = false;
  withBase.CACertFile = "/etc/ca.pem";
  GUIBaseConfig base{DefaultConfig()};
  // A password is planted in the base configuration so that the search of the file's bytes can
  // show that a save leaves it out.
  base.config.Password = "never-written";
  base.config.ServerHost = "base.example.test";
  withBase.BaseConfig = base;
  // An Error is true when it holds a failure, so ASSERT_FALSE on a save means it succeeded. A
  // Result is the other way round: true when it holds a value.
  ASSERT_FALSE(store->Save(sample("default", "")));
  ASSERT_FALSE(store->Save(withBase));
  const std::string first = slurp(path);
  EXPECT_EQ(first.find("never-written"), std::string::npos);
  EXPECT_NE(first.find("\\u003c\\u0026\\u003e"), std::string::npos) << "Go's escaping of <, & and >";
  EXPECT_EQ(first.back(), '\n');

  // A second store reads the file and writes it back unchanged.
  auto again = NewFileGUIProfileStore(path);
  auto list = again->List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // Index 1 is "work", since "default" is listed first. Saving one profile writes the whole
  // document again, so the comparison covers the untouched default profile as well.
  ASSERT_FALSE(again->Save((*list)[1]));
  EXPECT_EQ(slurp(path), first);

  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits along with the permissions,
  // so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "gui-profiles.json") << "no temporary or backup file is left";
}

// The profiles file at its reader's limit: the largest file the reader
// takes is written and read back; a save one byte past it is refused with
// the file, and every profile in it, as they were.
TEST(FileGUIProfileStore, WritesOnlyWhatItsReaderTakes) {
  struct Row {
    const char* name;
    size_t pastTheLimit;  // bytes the file would have beyond the limit
  };
  for (const Row& row : {Row{"the largest file the reader takes", 0}, Row{"one byte more", 1}}) {
    SCOPED_TRACE(row.name);
    Scratch dir;
    const std::string path = dir.file("gui-profiles.json");
    auto store = NewFileGUIProfileStore(path);
    ASSERT_FALSE(store->Save(sample("default", "")));
    // A first save with a name of known length measures what the rest of the document costs. The
    // name length that lands on the limit is worked out from that.
    const std::string firstName(1000, 'n');
    ASSERT_FALSE(store->Save(sample("long", firstName)));
    const std::string before = slurp(path);
    // The name is written once, unescaped: the file grows with it byte for byte.
    const size_t nameBytes = firstName.size() + (kMaxGUIProfilesFileBytes - before.size()) + row.pastTheLimit;
    // If the file took 2,000 bytes with the 1,000-byte name, everything else takes 1,000. The name
    // then becomes 1,000 + (16,777,216 - 2,000) = 16,776,216 bytes, which fills the 16 MiB
    // exactly; the second row adds one byte. This holds only while the name is the sole thing that
    // differs between the two saves.
    Error err = store->Save(sample("long", std::string(nameBytes, 'n')));

    // A new store has nothing from the save in memory, so this shows what the reader makes of the
    // file itself. Both rows need it: one expects the new name, the other the old.
    auto reread = NewFileGUIProfileStore(path)->Get("long");
    ASSERT_TRUE(reread) << reread.error().message();
    if (row.pastTheLimit == 0) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(std::filesystem::file_size(path), kMaxGUIProfilesFileBytes);
      EXPECT_EQ(reread->Name.size(), nameBytes);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(errorIs(err, ErrGUIProfilesTooLarge)) << err.message();
      // Past 16 MiB by a byte reads as 16.1: the size is never rounded down to the limit.
      EXPECT_EQ(err.message().rfind("Profile not saved: the saved profiles would take 16.1 MiB, more than the 16 MiB", 0),
                0u)
          << err.message();
      EXPECT_EQ(slurp(path), before) << "the file the save would have replaced";
      EXPECT_EQ(reread->Name, firstName);
    }
  }
}

TEST(FileGUIProfileStore, ACrashDuringASaveLeavesTheOldFileWhole) {
  Scratch dir;
  const std::string path = dir.file("gui-profiles.json");
  auto store = NewFileGUIProfileStore(path);
  ASSERT_FALSE(store->Save(sample("default", "Default")));
  const std::string before = slurp(path);

  // Children save large documents over and over and are killed at random
  // moments; every kill must leave a complete file, old or new.
  for (int round = 0; round < 20; ++round) {
    // Each round forks a new child, and the kill comes a little later each time, from 2 ms after
    // the fork in round 0 to 15.3 ms in round 19, so that it falls at different points of the
    // saving.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto s = NewFileGUIProfileStore(path);
      GUIProfile big = sample("big", "Big");
      big.ExcludeRoutes.assign(20000, "10.0.0.0/8");
      // The loop has no exit, so the child never returns into the test framework and runs the
      // parent's checks a second time. Only the kill ends it.
      for (;;) (void)s->Save(big);
    }
    ::usleep(2000 + round * 700);
    ::kill(child, SIGKILL);
    // Waiting for the child to be gone matters before the read: no writer is then left that could
    // change the file while the parent checks it.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto list = NewFileGUIProfileStore(path)->List();
    ASSERT_TRUE(list) << "round " << round << ": " << list.error().message();
    // One profile or two are both right: a child killed before its first save took effect leaves
    // only "default". That one is listed first in either case, so index 0 can be checked without
    // knowing which happened.
    EXPECT_GE(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, "default");
  }
  // Put the original back and check it reads as it was.
  auto s = NewFileGUIProfileStore(path);
  // "big" is there only if some child completed a save. Once it is removed, equal bytes also show
  // that the default profile passed through the children's rewrites unaltered.
  if (s->Get("big")) {
    ASSERT_FALSE(s->Delete("big"));
  }
  EXPECT_EQ(slurp(path), before);
}

TEST(FileGUIProfileStore, RefusesFilesThatAreNotPrivate) {
  Scratch dir;
  const std::string path = dir.file("gui-profiles.json");
  auto store = NewFileGUIProfileStore(path);
  ASSERT_FALSE(store->Save(sample("a", "A")));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto list = store->List();
  ASSERT_FALSE(list);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(list.error().message().rfind("read GUI profiles: ", 0), 0u) << list.error().message();
  EXPECT_TRUE(store->Save(sample("b", "B"))) << "a save reads the file first and is refused too";
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u) << "the store never repairs an existing file's mode";

  const std::string link = dir.file("link.json");
  // The mode is made private again first, so that the symbolic link is the only reason left for
  // the refusal.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(NewFileGUIProfileStore(link)->List());
}

TEST(FileGUIProfileStore, ReadsVersionsAndDefaultsAsDocumented) {
  Scratch dir;
  const std::string path = dir.file("gui-profiles.json");
  struct Row {
    std::string text;
    std::string error;
  };
  // The rows are a version too new, a missing version, which reads as 0, a port given as a string,
  // and a document cut short. The parse errors are compared only by their beginning, as the detail
  // after it is the parser's.
  for (const Row& row : std::vector<Row>{
           {R"({"version":2,"profiles":[]})", "unsupported GUI profiles version 2"},
           {R"({"profiles":[]})", "unsupported GUI profiles version 0"},
           {R"({"version":1,"profiles":[{"id":"x","port":"443"}]})", "parse GUI profiles: "},
           {"{", "parse GUI profiles: "},
       }) {
    // The mode is set after the write because a file refused for its mode would report "read GUI
    // profiles: " instead of the error this row expects.
    spit(path, row.text);
    ::chmod(path.c_str(), 0600);
    auto list = NewFileGUIProfileStore(path)->List();
    ASSERT_FALSE(list) << row.text;
    EXPECT_EQ(list.error().message().rfind(row.error, 0), 0u) << list.error().message();
  }
  spit(path,
       R"({"version":1,"profiles":[{"id":"x","name":"X","unknown":1,"baseConfig":{"password":"p","physical_interface":"en1"}},{"id":"x","name":"second"}]})");
  auto store = NewFileGUIProfileStore(path);
  // The blanks around the id are dropped before the lookup.
  auto p = store->Get("  x ");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "X") << "the first of two entries with one id";
  // The text names no metric, so the default of 100 applies. A metric given as 0 is a different
  // case and stays 0, as NormaliseAndOrderProfiles checks.
  EXPECT_EQ(p->RouteMetric, 100);
  // The profile itself names no interface; the value comes up from its base configuration.
  EXPECT_EQ(p->PhysicalInterface, "en1");
  ASSERT_TRUE(p->BaseConfig);
  // A password found in the file is dropped on reading, not just left out on writing.
  EXPECT_EQ(p->BaseConfig->config.Password, "");
  ASSERT_FALSE(store->Delete("x"));
  EXPECT_EQ(slurp(path), "{\n  \"version\": 1,\n  \"profiles\": null\n}\n") << "both entries removed";
  auto missing = store->Get("x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errorIs(missing.error(), ErrGUIProfileNotFound));
  EXPECT_EQ(missing.error().message(), "GUI profile not found: x");
}

// Each store keeps a profile with as many of the longest direct routes as
// one connection can route, in both of its lists; a route more in either
// list is refused with the profile kept as it was.
TEST(GUIProfileStores, TakeAsManyDirectRoutesAsAConnectionCanRouteAndRefuseOneMore) {
  Scratch dir;
  const std::vector<std::string> routes = fakes::longestDirectRoutes(kMaxDirectRoutes + 1);
  GUIProfile largest = sample("work", "Work");
  // The last route is held back, which leaves exactly kMaxDirectRoutes here and one spare to go
  // over the limit with.
  largest.ExcludeRoutes.assign(routes.begin(), routes.end() - 1);
  largest.BaseConfig = GUIBaseConfig{DefaultConfig()};
  largest.BaseConfig->config.ExcludeRoutes = largest.ExcludeRoutes;
  std::vector<GUIProfileStorePtr> stores = {NewFileGUIProfileStore(dir.file("p.json")), NewMemoryGUIProfileStore()};
  for (auto& store : stores) {
    ASSERT_FALSE(store->Save(largest));
    for (bool inBase : {false, true}) {
      SCOPED_TRACE(inBase ? "in the base configuration" : "in the profile");
      // Each turn starts from a fresh copy, so only one of the two lists is over the limit at a
      // time.
      GUIProfile more = largest;
      (inBase ? more.BaseConfig->config.ExcludeRoutes : more.ExcludeRoutes).push_back(routes.back());
      Error err = store->Save(more);
      EXPECT_TRUE(errorIs(err, ErrGUIProfileTooManyDirectRoutes)) << err.message();
      EXPECT_EQ(err.message(), "Profile not saved: it holds " + std::to_string(kMaxDirectRoutes + 1) +
                                   " direct rules, more than the " + std::to_string(kMaxDirectRoutes) +
                                   " one connection can route (all the route journal can record). Use fewer direct "
                                   "rules.");
    }
    auto kept = store->Get("work");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->ExcludeRoutes, largest.ExcludeRoutes);
    EXPECT_EQ(kept->BaseConfig->config.ExcludeRoutes, largest.ExcludeRoutes);
  }
}

TEST(GUIProfileStores, NormaliseAndOrderProfiles) {
  Scratch dir;
  std::vector<GUIProfileStorePtr> stores = {NewFileGUIProfileStore(dir.file("p.json")), NewMemoryGUIProfileStore()};
  for (size_t i = 0; i < stores.size(); ++i) {
    auto& store = stores[i];
    // Built bare, not from DefaultGUIProfile, so that the values below show what the store fills
    // in. A port or MTU of 0 is replaced, while a metric of 0 is kept.
    GUIProfile p;
    p.ID = "  work  ";
    p.Language = " en";
    p.Port = 0;
    p.MTU = 0;
    p.RouteMetric = 0;
    ASSERT_FALSE(store->Save(p));
    auto got = store->Get("work");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Port, 443);
    EXPECT_EQ(got->MTU, 1450);
    EXPECT_EQ(got->RouteMetric, 0);
    // Only a language that is blank throughout is replaced; any other is kept as given, its
    // leading space included.
    EXPECT_EQ(got->Language, " en");
    EXPECT_EQ(got->Name, "") << "a blank name of another profile stays blank";
    GUIProfile blank;
    blank.Language = "   ";
    blank.AutoReconnect = true;
    ASSERT_FALSE(store->Save(blank));
    // An empty id stands for "default", both in the save above and in this lookup.
    auto d = store->Get("");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ID, "default");
    EXPECT_EQ(d->Name, "Default");
    EXPECT_EQ(d->Language, "zh-CN");
    EXPECT_EQ(d->MaxReconnectTries, 5);
    // The id "b" with the name "Alpha" makes the two orders differ. By name, the blank name of
    // "work" comes before "Alpha"; by id, "b" comes before "default".
    ASSERT_FALSE(store->Save(sample("b", "Alpha")));
    auto list = store->List();
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& e : *list) ids.push_back(e.ID);
    if (i == 0) {
      EXPECT_EQ(ids, (std::vector<std::string>{"default", "work", "b"})) << "default first, then by name";
    } else {
      EXPECT_EQ(ids, (std::vector<std::string>{"b", "default", "work"})) << "by id";
    }
  }
}

TEST(GUICredentialKey, FollowsTheProfilesIdentity) {
  GUIProfile base = sample("work", "Work");
  const std::string key = guiCredentialKey(base);
  EXPECT_EQ(key.rfind("profile/work/", 0), 0u);
  // After the prefix with the id come 64 characters, whatever the lengths of the server and user
  // names.
  EXPECT_EQ(key.size(), std::string("profile/work/").size() + 64);

  GUIProfile caseAndBlanks = base;
  caseAndBlanks.Server = "  VPN.Example.TEST ";
  caseAndBlanks.Username = " alice ";
  // Server and user name are both trimmed, but only the server ignores case: "Alice" below gets a
  // key of its own.
  EXPECT_EQ(guiCredentialKey(caseAndBlanks), key);
  GUIProfile port0 = base;
  port0.Port = 0;
  GUIProfile port443 = base;
  port443.Port = 443;
  EXPECT_EQ(guiCredentialKey(port0), guiCredentialKey(port443));
  GUIProfile userCase = base;
  userCase.Username = "Alice";
  EXPECT_NE(guiCredentialKey(userCase), key);
  GUIProfile otherID = base;
  otherID.ID = "a/b";
  // A slash in the id goes into the key as it is, so the id cannot be recovered by splitting the
  // key at its slashes.
  EXPECT_EQ(guiCredentialKey(otherID).rfind("profile/a/b/", 0), 0u);
  GUIProfile unicode = base;
  unicode.Server = "ÄBC.test";
  GUIProfile unicodeLower = base;
  unicodeLower.Server = "äbc.test";
  // Lower-casing the server reaches beyond ASCII. If it did not, these two spellings would look up
  // different stored passwords.
  EXPECT_EQ(guiCredentialKey(unicode), guiCredentialKey(unicodeLower));
}

TEST(MemoryCredentialStore, KeepsEmptySecretsAndReportsMissingKeys) {
  auto store = NewMemoryCredentialStore();
  Error err = store->Delete("never");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errorIs(err, ErrCredentialNotFound));
  EXPECT_EQ(err.message(), "credential not found: never");
  EXPECT_FALSE(store->Get("never"));
  // An empty key and an empty secret are both accepted. Whether a secret exists is therefore told
  // by the Result, never by the string being empty.
  ASSERT_FALSE(store->Set("", ""));
  auto got = store->Get("");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace tessaro
