/*
 * Covers two separate pieces: how adjustExitSnapshot rewrites a snapshot for display, and how
 * writeNetworkExitDiagnostics writes its file. The first is checked on plain values. The second
 * writes to a temporary path kept by the fixture, then checks the text, permissions, size limit
 * and errors.
 */
#include "netexit/network_exit_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

TEST(ExitSnapshotAdjustment, ShowsClosedAfterShutdownAndReconnectingWhileAWantedRunSleeps) {
  exitsdk::Snapshot ready;
  ready.State = "ready";
  ready.Sessions = 3;
  // The flags are, in order: shut down, asleep, run wanted. The three sessions of the ready
  // snapshot must drop to 0 along with the change of state.
  auto sleeping = adjustExitSnapshot(ready, false, true, true);
  EXPECT_EQ(sleeping.State, "reconnecting");
  EXPECT_EQ(sleeping.Sessions, 0);
  EXPECT_EQ(adjustExitSnapshot(ready, false, true, false).State, "ready");  // not wanted
  exitsdk::Snapshot unavailable;
  unavailable.State = "unavailable";
  // Sleep does not hide an unavailable exit, even when a run is wanted.
  EXPECT_EQ(adjustExitSnapshot(unavailable, false, true, true).State, "unavailable");

  exitsdk::Snapshot off;
  off.State = "off";
  EXPECT_EQ(adjustExitSnapshot(off, true, false, false).Code, "closed");
  // After shutdown the code "closed" goes only with the state "off"; a snapshot that is still
  // ready keeps its empty code.
  EXPECT_EQ(adjustExitSnapshot(ready, true, false, false).Code, "");
}

class ExitDiagnosticsFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side off each other's file.
    path = (fs::path(testing::TempDir()) / ("exit-diag-" + std::to_string(::getpid()) + ".json")).string();
    // A leftover file would bring its old permissions into the mode check; removing a file that is
    // not there is no error.
    fs::remove(path);
  }
  void TearDown() override { fs::remove(path); }
  std::string path;
};

TEST_F(ExitDiagnosticsFile, WritesPrivateIndentedJsonWithNullEvents) {
  networkExitDiagnostics d;
  d.HostVersion = "1.2.27";
  d.Platform = "darwin";
  d.Snapshot.State = "off";
  ASSERT_TRUE(writeNetworkExitDiagnostics(path, d).ok());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parseJson(text.str());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE((*parsed)["Events"].is_null());
  EXPECT_EQ((*parsed)["schemaVersion"], 1);
  EXPECT_EQ(text.str().back(), '\n');
  EXPECT_NE(text.str().find("\n  \"HostVersion\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExitDiagnosticsFile, RefusesTextLongerThanTheLimitAndUnwritablePaths) {
  networkExitDiagnostics d;
  // The size with an empty GitCommit. Each 'c' needs no escaping and adds exactly one byte, so if
  // this were 400, 130672 letters would bring the text to 131072.
  const size_t base = encodeJsonIndent(d.toJson()).size() - 1;  // without the line feed
  d.GitCommit = std::string(131072 - base, 'c');
  EXPECT_TRUE(writeNetworkExitDiagnostics(path, d).ok());
  // The limit applies to the text without its final line feed, hence one byte more on disk. The
  // next letter makes the text itself 131073 long, and it is refused.
  EXPECT_EQ(fs::file_size(path), 131073u);
  d.GitCommit.push_back('c');
  EXPECT_EQ(writeNetworkExitDiagnostics(path, d).message(), "internal_failure");
  // Back to a short text, so that only the missing directory can make the next write fail.
  d.GitCommit.clear();
  EXPECT_EQ(writeNetworkExitDiagnostics("/nonexistent-dir/x.json", d).message(), "credential_unavailable");
}

}  // namespace
}  // namespace tessaro
