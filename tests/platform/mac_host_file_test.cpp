// The simulated Mac's state file as the program finds it on disk: written
// by the release before, or left empty, torn, or beyond the journals'
// limits. The program opens its host as it always does and carries on.
#include "platform/mac_host_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_dir_helper.h"
#include "fakes/netns.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"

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
      {"larger than a journal may be",
       "{\"calls\": [\"" + std::string(kMaxStateFileBytes, 'x') + "\"]}", "json: input exceeds 16777216 bytes"},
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

}  // namespace
}  // namespace tessaro
