// The simulated Mac's state file as the program finds it on disk: written
// by the release before, or left empty, torn, or beyond the journals'
// limits. The program opens its host as it always does and carries on.
#include "platform/mac_host_file.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/test_dir_helper.h"
#include "fakes/netns.h"
#include "fakes/special_file.h"
#include "platform/darwin_route_kernel.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"
#include "platform/mac_sim_ipv4.h"
#include "platform/mac_sim_rtable.h"
#include "platform/route_tool_helper.h"
#include "runtime/format.h"

namespace tessaro {
namespace {

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the release before wrote on first use: the "wifi-dhcp" Mac with en0
// standing for the device that had the default route then (and its lease),
// no follow flag and no format.
std::string previousReleaseState() {
  machost::State st = *machost::seedScenario("wifi-dhcp");
  st.findInterface("en0")->realDevice = "eth7";
  st.findService("Wi-Fi")->lease = {"192.168.50.20", "255.255.255.0", "192.168.50.1", {"192.168.50.1"}, ""};
  Json json = machost::toJson(st);
  json.erase("format");
  return json.dump(2);
}

void addTwoRoutes(MacHostSimulator& mac) {
  routeTool(mac, {"-n", "add", "-net", "10.1.0.0/16", "172.16.5.129"});
  routeTool(mac, {"-n", "add", "-net", "10.2.0.0/16", "172.16.5.129"});
}

// A two-services Mac at `path` whose change log holds the two routes added
// since its state was written; the log's text.
std::string logOfTwoRoutesAdded(const std::string& path) {
  {
    MacHostSimulator mac(path, *machost::seedScenario("two-services"));
    addTwoRoutes(mac);
  }
  return readFile(path + ".changes");
}

// The Mac at `path` as a new reader finds it, which must not have kept it
// aside.
machost::State newReaderState(const std::string& path) {
  std::vector<std::string> notices;
  MacHostSimulator reader(path, *machost::seedScenario("wifi-dhcp"), nullptr,
                          [&](const std::string& line) { notices.push_back(line); });
  auto st = reader.state();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(notices.empty()) << notices.front();
  return st.value_or(machost::State{});
}

// The two routes logOfTwoRoutesAdded adds and the one a test adds after.
void expectThreeRoutesAdded(const machost::State& st) {
  for (const char* net : {"10.1.0.0", "10.2.0.0", "10.3.0.0"})
    EXPECT_NE(st.extraRoutes.find(*machost::parseQuad(net), 16, ""), nullptr) << net;
}

// Either file, read by a program that stands on a machine whose default
// route goes through d0: the previous release's en0 follows the machine,
// and keeps following once the program has written the file; an en0 that
// this release pinned stays where it was pinned.
TEST(MacHostStateFile, AFileOfTheReleaseBeforeFollowsTheMachineFromItsFirstRead) {
  TempDir dir;
  const std::string previous = dir.path() + "/previous.json";
  const std::string pinned = dir.path() + "/pinned.json";
  ASSERT_TRUE(writeFile(previous, previousReleaseState()));
  machost::State pin = *machost::seedScenario("wifi-dhcp");
  machost::pinDevice(pin, "en0", "eth7");
  ASSERT_FALSE(saveMacHostState(pinned, pin));

  Error nsErr = testing::runInPrivateNetns([&] {
    ASSERT_TRUE(sh("ip link add d0 type veth peer name d1 && ip link set d1 up && ip addr add 10.77.0.2/24 dev d0 && "
                   "ip link set d0 up && ip route add default via 10.77.0.1 dev d0"));
    HostPtr host = Host::open(previous);
    EXPECT_EQ(host->realDevice("en0").value_or("<none>"), "d0");
    machost::State st = *host->mac()->state();
    EXPECT_EQ(st.findService("Wi-Fi")->lease.address, "10.77.0.2");
    EXPECT_EQ(st.defaultRoute()->gateway, "10.77.0.1");

    ASSERT_FALSE(host->mac()->update([](machost::State& s) {
      s.globalDNS = {"10.77.0.53"};
      return true;
    }));
    auto written = loadMacHostState(previous);
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->findInterface("en0")->followsDefaultRoute);
    EXPECT_EQ(parseJson(readFile(previous)).value_or(Json{})["format"], machost::kStateFormat);

    EXPECT_EQ(Host::open(pinned)->realDevice("en0").value_or("<none>"), "eth7");
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// The release before unplugged en0 (`machost link en0 inactive`) by
// writing it inactive and unplugged, standing for the device it was seeded
// on. Read now, it follows the machine as this release writes an unplugged
// en0: inactive until plugged in, and then on whichever device carries the
// default route, with its gateway, also after a roam.
TEST(MacHostStateFile, AnEn0TheReleaseBeforeUnpluggedFollowsTheMachineOncePluggedIn) {
  TempDir dir;
  const std::string previous = dir.path() + "/previous.json";
  machost::State old = *machost::seedScenario("wifi-dhcp");
  machost::Interface* en0 = old.findInterface("en0");
  en0->realDevice = "eth7";
  en0->unplugged = true;
  en0->active = false;
  Json json = machost::toJson(old);
  json.erase("format");
  ASSERT_TRUE(writeFile(previous, json.dump(2)));

  Error nsErr = testing::runInPrivateNetns([&] {
    ASSERT_TRUE(sh("ip link add d0 type veth peer name d1 && ip link set d1 up && ip addr add 10.77.0.2/24 dev d0 && "
                   "ip link set d0 up && ip route add default via 10.77.0.1 dev d0"));
    HostPtr host = Host::open(previous);
    auto en0Now = [&] {
      machost::State st = *host->mac()->state();
      const machost::Interface* i = st.findInterface("en0");
      const auto route = st.defaultRoute();
      return std::string(i->active ? "active " : "inactive ") + i->realDevice + " default " +
             (route ? route->gateway + " on " + route->interface : std::string("none"));
    };
    EXPECT_EQ(en0Now(), "inactive d0 default none") << "unplugged, as the file had it";

    ASSERT_EQ(std::system((std::string(MACHOST_TOOL) + " --state " + previous + " link en0 active").c_str()), 0);
    EXPECT_EQ(en0Now(), "active d0 default 10.77.0.1 on en0");

    ASSERT_TRUE(sh("ip link add d2 type veth peer name d3 && ip link set d3 up && ip addr add 10.88.0.2/24 dev d2 && "
                   "ip link set d2 up && ip route replace default via 10.88.0.1 dev d2"));
    EXPECT_EQ(en0Now(), "active d2 default 10.88.0.1 on en0") << "after a roam";
    auto written = loadMacHostState(previous);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(written->findInterface("en0")->followsDefaultRoute);
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

struct UnreadableCase {
  const char* name;
  std::string text;
  const char* why;  // what the log line gives as the reason
};

// The program's own host (processHost) over a file no reader can use: the
// file is kept next to itself as it was, a new state is seeded in its
// place and the log says so, and the Mac answers at once.
TEST(MacHostStateFile, AnUnreadableFileIsKeptAsideAndTheMacSeededAnew) {
  const std::string whole = machost::toJson(*machost::seedScenario("two-services")).dump(2);
  const std::vector<UnreadableCase> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"torn", whole.substr(0, whole.size() / 2), "unexpected end of JSON input"},
      {"not a state", "[1, 2]\n", "not a JSON object"},
      {"nested 10,000 levels deep", "{\"services\": " + std::string(10000, '[') + std::string(10000, ']') + "}",
       "json: nesting exceeds depth 32"},
      {"larger than its reader takes",
       "{\"calls\": [\"" + std::string(kMaxMacHostStateBytes, 'x') + "\"]}", "json: input exceeds 33554432 bytes"},
  };
  TempDir dir;
  const char* before = std::getenv("TESSARO_MACHOST_STATE");
  const std::string restore = before ? before : "";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/mac-" + std::to_string(++n) + ".json";
    ASSERT_TRUE(writeFile(path, c.text));
    ::setenv("TESSARO_MACHOST_STATE", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    HostPtr host = processHost();
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(host->indexOf("en0").value_or(0), 6u);
    auto seeded = loadMacHostState(path);
    ASSERT_TRUE(seeded) << seeded.error().message();
    EXPECT_TRUE(seeded->findInterface("en0")->followsDefaultRoute) << "the program's own seed";

    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().string();
      if (name.starts_with(path + ".unreadable-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(readFile(kept[0]) == c.text) << "the unreadable file is kept as it was";
    EXPECT_NE(logged.find(path + ": " + c.why + "; kept it as " + kept[0] + " and seeded a new state\n"),
              std::string::npos)
        << logged;
  }
  if (before) ::setenv("TESSARO_MACHOST_STATE", restore.c_str(), 1);
  else ::unsetenv("TESSARO_MACHOST_STATE");
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

std::string prefix(int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"; }

// Adding a direct-route list route by route appends a line per route to the
// state's change log, and a change of anything else a line with the rest of
// the state; the state itself is written whole only once the log has grown
// as large as the state. Another process sees every change either way.
TEST(MacHostStateFile, ChangesAreAppendedToTheStatesChangeLog) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  const std::string log = path + ".changes";
  MacHostSimulator mac(path, *machost::seedScenario("two-services"));
  ASSERT_TRUE(mac.state());
  const std::string state = readFile(path);
  for (int i = 0; i < 50; ++i)
    ASSERT_NE(routeTool(mac, {"-n", "add", "-net", prefix(i), "172.16.5.129"}).find("add net"), std::string::npos);
  EXPECT_EQ(readFile(path), state) << "the state itself is not written for a route";
  EXPECT_GT(fileSize(log), 50 * 100);

  MacHostSimulator other(path, machost::State{});
  auto seen = other.state();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->extraRoutes.size(), 50u);
  EXPECT_EQ(seen->calls.back(), "/sbin/route -n add -net 10.0.49.0/24 172.16.5.129");
  routeTool(other, {"-n", "delete", "-net", prefix(7)});
  EXPECT_EQ(mac.state()->extraRoutes.size(), 49u) << "the other process's change, through the log";

  // Not a route: the line carries the rest of the state.
  CommandSpec dns;
  dns.program = "/usr/sbin/networksetup";
  dns.args = {"-setdnsservers", "Ethernet", "9.9.9.9"};
  ASSERT_EQ(mac.run(dns).exitCode, 0);
  EXPECT_EQ(readFile(path), state);
  auto read = loadMacHostState(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->extraRoutes.size(), 49u);
  EXPECT_EQ(read->findService("Ethernet")->dns, std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(read->calls.back(), "/usr/sbin/networksetup -setdnsservers Ethernet 9.9.9.9");

  // Thousands of routes: the log never outgrows the state (nor 256 KiB).
  for (int i = 50; i < 3000; ++i) {
    ASSERT_NE(routeTool(mac, {"-n", "add", "-net", prefix(i), "172.16.5.129"}).find("add net"), std::string::npos);
    ASSERT_LE(fileSize(log), std::max<int64_t>(256 * 1024, fileSize(path))) << "after route " << i;
  }
  EXPECT_NE(readFile(path), state) << "written whole since";
  auto all = loadMacHostState(path);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->extraRoutes.size(), 2999u);
  EXPECT_EQ(all->findService("Ethernet")->dns, std::vector<std::string>{"9.9.9.9"});
  EXPECT_NE(all->extraRoutes.find(*machost::parseQuad("10.11.183.0"), 24, ""), nullptr);
}

// A log is replayed only over the state it was written for: one left
// beside a state written since (by the release before, which knows no log)
// is passed by. A line cut short at the end is a change that never
// happened; a garbled one makes the state unreadable, and both files are
// kept aside.
TEST(MacHostStateFile, AChangeLogIsReplayedOnlyOverTheStateItFollows) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  const std::string log = logOfTwoRoutesAdded(path);
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;

  ASSERT_TRUE(writeFile(path + ".changes", log + log.substr(log.find('\n') + 1, 40)));
  auto torn = loadMacHostState(path);
  ASSERT_TRUE(torn) << torn.error().message();
  EXPECT_EQ(torn->extraRoutes.size(), 2u);

  // The release before rewrote the state: its routes are the file's, the log is not.
  Json previous = parseJson(readFile(path)).value_or(Json{});
  previous.erase("change_log");
  previous["extra_routes"] = Json::array();
  ASSERT_TRUE(writeFile(path, previous.dump(2)));
  auto passedBy = loadMacHostState(path);
  ASSERT_TRUE(passedBy) << passedBy.error().message();
  EXPECT_TRUE(passedBy->extraRoutes.empty());

  {
    // The first change writes the state whole, with a log of its own.
    MacHostSimulator mac(path, machost::State{});
    routeTool(mac, {"-n", "add", "-net", "10.3.0.0/16", "172.16.5.129"});
    routeTool(mac, {"-n", "add", "-net", "10.4.0.0/16", "172.16.5.129"});
  }
  const std::string written = readFile(path + ".changes");
  ASSERT_TRUE(writeFile(path + ".changes", written + "{\"extra_routes\": [[\"?\", {}]]}\n"));
  std::vector<std::string> notices;
  MacHostSimulator reopened(path, *machost::seedScenario("wifi-dhcp"), nullptr,
                            [&](const std::string& line) { notices.push_back(line); });
  ASSERT_TRUE(reopened.state());
  ASSERT_EQ(notices.size(), 1u);
  const std::string kept = notices[0].substr(notices[0].find("kept it as ") + 11, std::string::npos);
  const std::string keptName = kept.substr(0, kept.find(' '));
  EXPECT_NE(notices[0].find("unknown route change \"?\""), std::string::npos) << notices[0];
  EXPECT_EQ(readFile(keptName + ".changes"), written + "{\"extra_routes\": [[\"?\", {}]]}\n");
  EXPECT_TRUE(reopened.state()->extraRoutes.empty()) << "seeded anew";
}

mode_t kindAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A FIFO, a device, a directory or a link where the state file or its
// change log should be: the program's host does not block on it, keeps it
// aside as it is (a link as a link; its target is left alone), seeds a new
// state and says why on standard error.
TEST(MacHostStateFile, WhatStandsInPlaceOfTheStateOrItsLogIsKeptAsideAndTheMacSeededAnew) {
  using testing::SpecialFile;
  struct Case {
    bool log;  // in place of the change log, else of the state file
    SpecialFile kind;
  };
  const Case cases[] = {{false, SpecialFile::kFifo},      {false, SpecialFile::kCharDevice},
                        {false, SpecialFile::kDirectory}, {false, SpecialFile::kSymlink},
                        {true, SpecialFile::kFifo},       {true, SpecialFile::kDirectory},
                        {true, SpecialFile::kSymlink}};
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/mac-" + std::to_string(++n) + ".json";
    const std::string placed = c.log ? path + ".changes" : path;
    SCOPED_TRACE(placed + " is " + testing::specialFileKind(c.kind));
    // A link leads to a file this program could read: it is still refused.
    const std::string target = dir.path() + "/target-" + std::to_string(n);
    if (c.log) {
      {
        MacHostSimulator mac(path, *machost::seedScenario("two-services"));
        routeTool(mac, {"-n", "add", "-net", "10.1.0.0/16", "172.16.5.129"});
      }
      std::filesystem::rename(placed, target);
    } else {
      ASSERT_FALSE(saveMacHostState(target, *machost::seedScenario("two-services")));
    }
    const std::string targetText = readFile(target);
    if (Error err = testing::makeSpecialFile(placed, c.kind, target)) {
      ADD_FAILURE() << err.message();
      continue;
    }
    const mode_t kind = kindAt(placed);

    HostPtr host;
    std::string logged;
    EXPECT_TRUE(testing::returnsWithoutBlocking(
        [&] {
          ::testing::internal::CaptureStderr();
          host = Host::open(path);
          logged = ::testing::internal::GetCapturedStderr();
        },
        placed))
        << "the host blocked on it";
    EXPECT_EQ(host->indexOf("en0").value_or(0), 6u) << "the Mac answers, from its new state";
    auto seeded = loadMacHostState(path);
    ASSERT_TRUE(seeded) << seeded.error().message();
    EXPECT_EQ(kindAt(path), S_IFREG);

    const std::string reason = placed + " is not a regular file (" + testing::specialFileKind(c.kind) + ")";
    EXPECT_NE(logged.find(reason + "; kept it as " + path + ".unreadable-"), std::string::npos) << logged;
    const size_t at = logged.find("kept it as ");
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string kept = logged.substr(at + 11, logged.find(' ', at + 11) - at - 11);
    EXPECT_EQ(kindAt(c.log ? kept + ".changes" : kept), kind) << "kept as it was";
    EXPECT_EQ(readFile(target), targetText) << "a link's target is left alone";
  }
}

// A lock file that is no regular file is refused, with what it is, before
// anything waits on it; the Mac is left as it is.
TEST(MacHostStateFile, ALockFileThatIsAFifoIsRefusedWithWhatItIs) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  ASSERT_FALSE(saveMacHostState(path, *machost::seedScenario("two-services")));
  const std::string state = readFile(path);
  ASSERT_TRUE(std::filesystem::remove(path + ".lock"));
  ASSERT_FALSE(testing::makeSpecialFile(path + ".lock", testing::SpecialFile::kFifo));
  Result<machost::State> seen = Fail(Error::New("not asked"));
  CommandResult ran;
  ASSERT_TRUE(testing::returnsWithoutBlocking(
      [&] {
        MacHostSimulator mac(path, *machost::seedScenario("wifi-dhcp"));
        seen = mac.state();
        ran = mac.run(CommandSpec{"/sbin/route", {"-n", "add", "-net", "10.1.0.0/16", "172.16.5.129"}, std::nullopt,
                                  std::nullopt, true});
      },
      path + ".lock"));
  ASSERT_FALSE(seen);
  EXPECT_NE(seen.error().message().find(path + ".lock is not a regular file (a FIFO)"), std::string::npos)
      << seen.error().message();
  EXPECT_NE(ran.err.message().find(path + ".lock is not a regular file (a FIFO)"), std::string::npos)
      << ran.err.message();
  EXPECT_EQ(readFile(path), state);
  EXPECT_FALSE(std::filesystem::exists(path + ".changes"));
}

// The log's last line cut short: by a power loss, found by a later start,
// or by another writer that died mid-line while the program held the log
// open. The next change is not joined to the cut line, and the state keeps
// every whole change before it and the new one.
TEST(MacHostStateFile, AChangeAfterATornLastLineOfTheLogKeepsTheState) {
  for (const bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "the program holds the log" : "a later start");
    TempDir dir;
    const std::string path = dir.path() + "/mac.json";
    std::unique_ptr<MacHostSimulator> program;
    std::string log;
    if (holding) {
      program = std::make_unique<MacHostSimulator>(path, *machost::seedScenario("two-services"));
      addTwoRoutes(*program);
      log = readFile(path + ".changes");
    } else {
      log = logOfTwoRoutesAdded(path);
      program = std::make_unique<MacHostSimulator>(path, machost::State{});
    }
    const size_t lastLine = log.rfind('\n', log.size() - 2) + 1;
    const std::string torn = log + log.substr(lastLine, (log.size() - lastLine) / 2);
    ASSERT_TRUE(writeFile(path + ".changes", torn));
    ASSERT_NE(routeTool(*program, {"-n", "add", "-net", "10.3.0.0/16", "172.16.5.129"}).find("add net"),
              std::string::npos);
    program.reset();

    expectThreeRoutesAdded(newReaderState(path));
    const std::string now = readFile(path + ".changes");
    EXPECT_EQ(now.substr(0, log.size()), log) << "the whole lines stay as they were";
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 4) << now;
    EXPECT_EQ(now.back(), '\n');
  }
}

uint64_t lockVersion(const std::string& path) {
  uint64_t v = 0;
  std::ifstream(path + ".lock", std::ios::binary).read(reinterpret_cast<char*>(&v), sizeof v);
  return v;
}

// What a whole write killed between its rename and the old log's removal
// leaves: the state written anew, with every change of the log in it, and
// beside it the log that names the state before; no new version.
void wholeWriteKilledBeforeTheOldLogWent(const std::string& path) {
  const std::string log = path + ".changes", left = path + ".changes.left";
  const uint64_t version = lockVersion(path);
  ASSERT_EQ(::link(log.c_str(), left.c_str()), 0);
  auto st = loadMacHostState(path);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(saveMacHostState(path, *st));
  ASSERT_EQ(::rename(left.c_str(), log.c_str()), 0);
  std::fstream lock(path + ".lock", std::ios::in | std::ios::out | std::ios::binary);
  lock.write(reinterpret_cast<const char*>(&version), sizeof version);
  ASSERT_TRUE(lock.flush());
}

// The next change, by a later start or by the program that held the old log
// open, goes to a log of the state now in place: a new reader has it, and
// nothing is kept aside.
TEST(MacHostStateFile, AChangeAfterAWholeWriteKilledBeforeItRemovedTheOldLogIsKept) {
  for (const bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "the program holds the old log" : "a later start");
    TempDir dir;
    const std::string path = dir.path() + "/mac.json";
    auto program = std::make_unique<MacHostSimulator>(path, *machost::seedScenario("two-services"));
    addTwoRoutes(*program);
    if (!holding) program = std::make_unique<MacHostSimulator>(path, machost::State{});
    wholeWriteKilledBeforeTheOldLogWent(path);
    ASSERT_NE(routeTool(*program, {"-n", "add", "-net", "10.3.0.0/16", "172.16.5.129"}).find("add net"),
              std::string::npos);
    expectThreeRoutesAdded(newReaderState(path));
  }
}

// The size the simulated Mac carries from change to change, to refuse one
// that would take its state past the reader's limit, is what the state
// written whole takes, whatever the change: a first row in an empty table
// and the last row taken, a row replaced, a locked hop count, texts the
// encoder escapes, a change of the rest of the state, a full call record.
TEST(MacHostStateFile, TheSizeCarriedFromChangeToChangeIsWhatTheWholeStateTakes) {
  const machost::Route row{"10.1.0.0/16", "172.16.5.129", "UGSc", "en0", 0, false};
  struct Step {
    const char* name;
    std::string call;  // empty: the routing socket's, which the record leaves out
    std::function<void(machost::State&)> change;
  };
  const std::vector<Step> steps = {
      {"a first row", "/sbin/route -n add -net 10.1.0.0/16 172.16.5.129",
       [&](machost::State& st) { st.extraRoutes.push_back(row); }},
      {"a locked hop count", "",
       [&](machost::State& st) {
         st.extraRoutes.push_back({"10.2.0.0/16", "172.16.5.129", "UGSc1", "en0", 31337, true});
       }},
      {"a row replaced under its key", "/sbin/route -n change -net 10.1.0.0/16 172.16.5.130",
       [&](machost::State& st) {
         machost::Route moved = row;
         moved.gateway = "172.16.5.130";
         st.extraRoutes.push_back(moved);
       }},
      {"a first removed route", "/sbin/route -n delete default",
       [&](machost::State& st) { st.removedRoutes.push_back({"default", "172.16.5.1", "UGScg", "en0", 0, false}); }},
      {"texts the encoder escapes", "/usr/sbin/scutil <<< d.add Name \"Wi-Fi 网络\"\\n\t<&>",
       [&](machost::State& st) { st.extraRoutes.push_back({"10.3.0.0/16", "172.16.5.129", "UGSc", "én\"0\x01", 0, false}); }},
      {"the rest of the state", "/usr/sbin/networksetup -setdnsservers Ethernet 9.9.9.9",
       [](machost::State& st) { st.findService("Ethernet")->dns = {"9.9.9.9"}; }},
      {"every row taken", "/sbin/route -n flush",
       [](machost::State& st) {
         st.extraRoutes.clear();
         st.removedRoutes.clear();
       }},
  };
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  machost::State st = *machost::seedScenario("two-services");
  ASSERT_TRUE(st.extraRoutes.empty() && st.removedRoutes.empty());
  // Full after the first change: each later one pushes the oldest call out.
  st.calls.assign(machost::kMaxRecordedCalls - 1, "/sbin/route -n get default");
  st.calls.front() = "/usr/sbin/scutil <<< show State:/Network/Global/IPv4";
  machost::StateFileSize size = machost::StateFileSize::of(st);
  ASSERT_FALSE(saveMacHostState(path, st));
  EXPECT_EQ(size.bytes(), fileSize(path)) << "as read";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    machost::StateTransaction txn(st);
    step.change(st);
    txn.finish();
    machost::StateFileChange change{step.call, txn.extraChanges(), txn.removedChanges(), std::nullopt};
    if (!txn.routesOnly()) change.rest = machost::stateApartFromRoutes(st);
    txn.keep();
    std::optional<std::string> dropped;
    if (!step.call.empty()) {
      st.calls.push_back(step.call);
      if (st.calls.size() > machost::kMaxRecordedCalls) {
        dropped = st.calls.front();
        st.calls.erase(st.calls.begin());
      }
    }
    size = size.after(change, dropped ? &*dropped : nullptr);
    ASSERT_FALSE(saveMacHostState(path, st));
    EXPECT_EQ(size.bytes(), fileSize(path));
  }
}

// The route tables are written row by row into the text of the rest: the
// file is the state's JSON as the encoder indents it, byte for byte, with
// rows whose texts it escapes and a locked hop count among them.
TEST(MacHostStateFile, AStateWrittenWholeIsItsJSONAsTheEncoderIndentsIt) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  machost::State st = *machost::seedScenario("two-services");
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    if (n == 1) {
      st.extraRoutes.push_back({"10.1.0.0/16", "172.16.5.129", "UGSc", "en0", 0, false});
      st.extraRoutes.push_back({"10.2.0.0/16", "172.16.5.129", "UGSc1", "en0", 1073741824, true});
    }
    if (n == 2) {
      st.extraRoutes.push_back({"10.3.0.0/16", "172.16.5.129", "UGSc", "\xc3\xa9n\"0\x01<&>", 7, false});
      st.removedRoutes.push_back({"default", "172.16.5.1", "UGScg", "en0", 0, false});
    }
    ASSERT_FALSE(saveMacHostState(path, st));
    const std::string text = readFile(path);
    Json expected = machost::toJson(st);
    expected["change_log"] = Json::parse(text).value("change_log", "");
    EXPECT_EQ(text, expected.dump(2) + "\n");
  }
}

// A two-services Mac whose state file, written whole, is within `room`
// bytes of what its reader takes, filled by a call record of a thousand
// long scutil inputs (a few large values read and written far faster than
// the 170,000 routes that fill it in use).
void nearlyFullMac(const std::string& path, int64_t room) {
  machost::State st = *machost::seedScenario("two-services");
  constexpr int kCalls = 1000;
  const std::string input = "/usr/sbin/scutil <<< d.init";
  st.calls.assign(kCalls, input);
  ASSERT_FALSE(saveMacHostState(path, st));
  // Each character more in a call is one byte more in the file.
  const int64_t more = (static_cast<int64_t>(kMaxMacHostStateBytes) - room - fileSize(path)) / kCalls;
  for (std::string& call : st.calls) call += std::string(static_cast<size_t>(more), 'x');
  ASSERT_FALSE(saveMacHostState(path, st));
  ASSERT_LE(fileSize(path), static_cast<int64_t>(kMaxMacHostStateBytes) - room);
  ASSERT_GT(fileSize(path), static_cast<int64_t>(kMaxMacHostStateBytes) - room - kCalls);
}

// The routing socket's answer to an RTM_ADD of `dst`/16 via 172.16.5.129.
int routingSocketAdd(const std::shared_ptr<MacHostSimulator>& mac, darwinrt::Inet4Addr dst) {
  SimulatedRouteKernel kernel(mac);
  auto fd = kernel.openRouteSocket(0);
  if (!fd) return -1;
  darwinrt::RouteMessage add;
  add.type = darwinrt::kRTM_ADD;
  add.flags = machost::kRTF_UP | machost::kRTF_GATEWAY | machost::kRTF_STATIC;
  add.pid = 7;
  add.seq = 1;
  add.addrs = {dst, darwinrt::Inet4Addr{{172, 16, 5, 129}}, darwinrt::Inet4Addr{{255, 255, 0, 0}}};
  auto bytes = darwinrt::marshal(add);
  int answer = -1;
  pollfd p{*fd, POLLIN, 0};
  uint8_t buf[2048];
  if (bytes && kernel.writeRouteMessage(*fd, *bytes) && ::poll(&p, 1, 30000) == 1) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n > 0) {
      if (auto reply = darwinrt::parseMessage(buf, static_cast<size_t>(n))) answer = reply->route.errnum;
    }
  }
  ::close(*fd);
  return answer;
}

// A Mac within some 250 routes of what its reader takes: routes are
// added until one would take the state past it. That one is refused (the
// route tool fails and says why, the routing socket answers ENOBUFS) and
// changes nothing; a new reader has every route added before it, and the
// state written whole from it is one its reader takes, though not with the
// refused route in it too.
TEST(MacHostStateFile, AChangePastTheReadersLimitIsRefusedAndTheStateKept) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  nearlyFullMac(path, 48 * 1024);
  auto mac = std::make_shared<MacHostSimulator>(path, machost::State{});
  const auto add = [](int i) {
    return CommandSpec{"/sbin/route", {"-n", "add", "-net", prefix(i), "172.16.5.129"}, std::nullopt, std::nullopt, true};
  };
  int added = 0;
  CommandResult refused;
  for (; added < 5000; ++added) {
    refused = mac->run(add(added));
    if (refused.err) break;
  }
  ASSERT_GT(added, 0);
  ASSERT_TRUE(refused.err) << "no route refused";
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_TRUE(errorIs(refused.err, machost::ErrStateTooLarge)) << refused.err.message();
  EXPECT_NE(refused.err.message().find("simulated host state " + path + " would grow to "), std::string::npos)
      << refused.err.message();
  EXPECT_NE(refused.err.message().find("more than the 33554432 its reader takes: the change is not made"),
            std::string::npos)
      << refused.err.message();
  const auto refusedNet = *machost::parseQuad(prefix(added).substr(0, prefix(added).find('/')));
  EXPECT_EQ(mac->state()->extraRoutes.find(refusedNet, 24, ""), nullptr) << "taken back in memory too";
  EXPECT_EQ(routingSocketAdd(mac, darwinrt::Inet4Addr{{10, 250, 0, 0}}), machost::kDarwinENOBUFS);

  const machost::State kept = newReaderState(path);
  int missing = 0;
  for (int i = 0; i < added; ++i) {
    const std::string net = prefix(i);
    if (!kept.extraRoutes.find(*machost::parseQuad(net.substr(0, net.find('/'))), 24, "")) ++missing;
  }
  EXPECT_EQ(missing, 0) << "of " << added << " routes";
  EXPECT_EQ(kept.extraRoutes.find(refusedNet, 24, ""), nullptr);
  ASSERT_FALSE(kept.calls.empty());
  EXPECT_EQ(kept.calls.back(), "/sbin/route -n add -net " + prefix(added - 1) + " 172.16.5.129");

  EXPECT_FALSE(saveMacHostState(dir.path() + "/whole.json", kept)) << "the log's replay written whole";
  MacHostSimulator inMemory(kept);
  ASSERT_FALSE(inMemory.run(add(added)).err);
  const Error more = saveMacHostState(dir.path() + "/more.json", *inMemory.state());
  EXPECT_TRUE(errorIs(more, machost::ErrStateTooLarge)) << more.message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/more.json"));
}

// tools/machost edits the Mac while the program adds routes through its own
// host: the edit holds the lock from its read to its write, so every route
// the program added is still there afterwards, and so is the edit.
TEST(MacHostStateFile, AnEditOfTheToolWhileTheProgramAddsRoutesLosesNone) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  Error nsErr = testing::runInPrivateNetns([&] {
    ASSERT_TRUE(sh("ip link add d0 type veth peer name d1 && ip link set d1 up && ip addr add 10.77.0.2/24 dev d0 && "
                   "ip link set d0 up && ip route add default via 10.77.0.1 dev d0"));
    HostPtr host = Host::open(path);
    // Below 10.77.0.0/24, the link's own network.
    constexpr int kMaxRoutes = 15000;
    std::atomic<bool> stop{false};
    std::atomic<int> added{0};
    std::thread program([&] {
      for (int i = 0; i < kMaxRoutes && !stop; ++i) {
        if (routeTool(*host->mac(), {"-n", "add", "-net", prefix(i), "10.77.0.1"}).find("add net") ==
            std::string::npos)
          return;
        added = i + 1;
      }
    });
    const auto begun = std::chrono::steady_clock::now();
    while (added == 0 && std::chrono::steady_clock::now() - begun < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int edits = 0;
    for (int e = 0; e < 6; ++e) {
      const std::string server = "10.77.0." + std::to_string(50 + e);
      edits += std::system((std::string(MACHOST_TOOL) + " --state " + path + " set-dns Wi-Fi " + server +
                            " >/dev/null 2>&1")
                               .c_str()) == 0;
    }
    const bool overlapped = added < kMaxRoutes;
    stop = true;
    program.join();
    EXPECT_EQ(edits, 6);
    ASSERT_GT(added, 0);
    EXPECT_TRUE(overlapped) << "the program was still adding routes while the tool edited";

    auto st = loadMacHostState(path);
    ASSERT_TRUE(st) << st.error().message();
    int missing = 0;
    for (int i = 0; i < added; ++i) {
      const std::string net = prefix(i);
      if (!st->extraRoutes.find(*machost::parseQuad(net.substr(0, net.find('/'))), 24, "")) ++missing;
    }
    EXPECT_EQ(missing, 0) << "of " << added << " routes";
    EXPECT_EQ(st->findService("Wi-Fi")->dns, std::vector<std::string>{"10.77.0.55"});
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// Text that is not UTF-8 (a shell's $'\xff' in a command line or a value)
// cannot be held by the state file's JSON. The tool and the program's own
// runner, both over the simulator, refuse it with a clear error; neither
// the file, its change log nor the Mac in memory changes.
TEST(MacHostStateFile, TextThatIsNotUTF8IsRefusedAndTheMacKeptAsItWas) {
  TempDir dir;
  const std::string path = dir.path() + "/mac.json";
  logOfTwoRoutesAdded(path);  // a state with a change log: both of its writers are met
  const std::string file = readFile(path), log = readFile(path + ".changes");
  auto unchanged = [&] { return readFile(path) == file && readFile(path + ".changes") == log; };

  struct ToolCase {
    const char* name;
    std::string args;  // for /bin/sh, which writes the byte with printf
    const char* said;
  };
  const std::vector<ToolCase> tool = {
      {"a command line", "run sysctl -w \"net.inet.ip.forwarding=1$(printf '\\377')\"",
       "machost: simulated host: the command line is not UTF-8 text, which the Mac's state cannot hold: it is not "
       "run"},
      {"a value kept", "set-dns Wi-Fi \"10.0.0.1$(printf '\\377')\"", "cannot hold text that is not UTF-8"},
  };
  const std::string errors = dir.path() + "/stderr.txt";
  for (const auto& c : tool) {
    SCOPED_TRACE(c.name);
    const int status =
        std::system((std::string(MACHOST_TOOL) + " --state " + path + " " + c.args + " >/dev/null 2>" + errors).c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "the tool died of a signal";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readFile(errors).find(c.said), std::string::npos) << readFile(errors);
    EXPECT_TRUE(unchanged());
  }

  const std::string bad = "10.0.0.1\xff";
  MacHostSimulator mac(path, machost::State{});
  CommandResult sysctl = mac.run(CommandSpec{"/usr/sbin/sysctl", {"-w", "net.inet.ip.forwarding=1\xff"}, std::nullopt,
                                             std::nullopt, false});
  EXPECT_TRUE(errorIs(sysctl.err, ErrCommandStart)) << sysctl.err.message();
  EXPECT_NE(sysctl.err.message().find("not UTF-8"), std::string::npos) << sysctl.err.message();

  struct Change {
    const char* name;
    std::function<Error()> make;
  };
  const std::vector<Change> changes = {
      {"the rest of the state, into the log",
       [&] {
         return mac.update([&](machost::State& st) {
           st.globalDNS = {bad};
           return true;
         });
       }},
      {"a route, into the log",
       [&] {
         return mac.updateRoutes([&](machost::State& st, const std::vector<machost::OwnRoute>&) {
           st.extraRoutes.push_back({"10.9.0.0/16", "172.16.5.129", "UGSc", "en\xff", 0, false});
           return true;
         });
       }},
      {"the state written whole",
       [&] {
         machost::State st = *mac.state();
         st.globalDNS = {bad};
         return mac.setState(st);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const Error err = c.make();
    EXPECT_NE(err.message().find("cannot hold text that is not UTF-8"), std::string::npos) << err.message();
    EXPECT_TRUE(unchanged());
  }
  auto st = mac.state();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->globalDNS.empty());
  EXPECT_EQ(st->sysctl["net.inet.ip.forwarding"], "0");
  EXPECT_EQ(st->extraRoutes.find(*machost::parseQuad("10.9.0.0"), 16, ""), nullptr);
  EXPECT_EQ(newReaderState(path).extraRoutes.size(), 2u);
}

}  // namespace
}  // namespace tessaro
