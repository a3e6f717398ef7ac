// Every file the program reads back, damaged in each way a file can be:
// each reader, built as the program builds it (the controller with nothing
// injected under the user configuration directory it takes from
// XDG_CONFIG_HOME, a session from a configuration that names its journals,
// the enrolment and the network-exit store by their own constructors),
// refuses the file by its path and by what is wrong with it, and leaves it
// where it is. A damage that cannot befall a file is skipped with the
// reason in the table.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/gui_session.h"
#include "app/scratch_dir.h"
#include "base/atomic_file.h"
#include "base/config.h"
#include "base/configdocument/configdocument.h"
#include "control/enroll_device.h"
#include "fakes/special_file.h"
#include "netexit/exit_sdk.h"
#include "netexit/exit_store.h"
#include "netexit/exit_test_support.h"
#include "runtime/context.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::SpecialFile;

enum class Damage { kEmpty, kTorn, kTooLarge, kTooDeep, kFifo, kDirectory, kLink, kWrongMode };

const char* nameOf(Damage d) {
  switch (d) {
    case Damage::kEmpty: return "empty";
    case Damage::kTorn: return "torn";
    case Damage::kTooLarge: return "too large";
    case Damage::kTooDeep: return "too deep";
    case Damage::kFifo: return "a FIFO";
    case Damage::kDirectory: return "a directory";
    case Damage::kLink: return "a symbolic link";
    case Damage::kWrongMode: return "mode 0644";
  }
  return "?";
}

struct Reader {
  const char* file;
  std::string path;      // where the program keeps it, or where a person put it
  std::string accepted;  // contents of its kind: behind a link, and with a wrong mode
  std::string torn;      // a write cut short
  size_t limit;          // the most its reader takes
  int depth;             // the deepest nesting its reader takes
  // Reads it as the program does; the refusal.
  std::function<Error()> read;
  // What the refusal says after the path where it is not the common text.
  std::map<Damage, std::string> faults = {};
  // Damages that cannot befall the file, and why.
  std::map<Damage, const char*> skipped = {};
};

// What the refusal says after the path.
std::string faultOf(const Reader& r, Damage d) {
  if (auto own = r.faults.find(d); own != r.faults.end()) return own->second;
  switch (d) {
    case Damage::kEmpty: return "is empty";
    case Damage::kTorn: return "is cut short after " + std::to_string(r.torn.size()) + " bytes";
    case Damage::kTooLarge:
      return "holds " + std::to_string(r.limit + 1) + " bytes, more than " + std::to_string(r.limit);
    case Damage::kTooDeep: return "nests deeper than " + std::to_string(r.depth) + " levels";
    case Damage::kFifo: return "is not a regular file (a FIFO)";
    case Damage::kDirectory: return "is not a regular file (a directory)";
    case Damage::kLink: return "is not a regular file (a symbolic link)";
    case Damage::kWrongMode: return "has mode 0644, not 0600";
  }
  return "?";
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Puts the damage at `r.path`; false (with a failure) when it cannot.
bool damage(const Reader& r, Damage d, const std::string& linkTarget) {
  const std::string nested = std::string(r.depth + 1, '[') + std::string(r.depth + 1, ']');
  switch (d) {
    case Damage::kEmpty: writeFile(r.path, "", 0600); return true;
    case Damage::kTorn: writeFile(r.path, r.torn, 0600); return true;
    case Damage::kTooLarge: writeFile(r.path, std::string(r.limit + 1, ' '), 0600); return true;
    case Damage::kTooDeep: writeFile(r.path, nested, 0600); return true;
    case Damage::kWrongMode: writeFile(r.path, r.accepted, 0644); return true;
    case Damage::kLink: writeFile(linkTarget, r.accepted, 0600); break;
    default: break;
  }
  const SpecialFile kind = d == Damage::kFifo ? SpecialFile::kFifo
                           : d == Damage::kLink ? SpecialFile::kSymlink
                                                : SpecialFile::kDirectory;
  if (Error err = testing::makeSpecialFile(r.path, kind, linkTarget)) {
    ADD_FAILURE() << err.message();
    return false;
  }
  return true;
}

mode_t kindAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

std::string privateDirectory(const std::string& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

class FilesRefused : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's own root: the user configuration directory.
    ::setenv("XDG_CONFIG_HOME", privateDirectory(root.file("config")).c_str(), 1);
    data = privateDirectory(guiDataDirectory());
    app = NewGUIApp();
  }
  void TearDown() override {
    app.reset();
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // The session the controller builds for a connection, whose start-up
  // preparation recovers the journals the configuration names.
  static Error prepareSession(Config config) {
    config.LogFile = guiCoreLogPath();
    auto session = newSstpGUISession(config);
    if (!session) return session.error();
    auto* preparer = dynamic_cast<GUIStartupPreparer*>(session->get());
    if (!preparer) return Error::New("the session prepares no start-up");
    return preparer->PrepareGUIStartup();
  }

  apptest::Scratch root;
  std::string data;
  GUIAppPtr app;
};

TEST_F(FilesRefused, EachReaderNamesTheFileAndWhatIsWrongWithIt) {
  const char* const kNoNesting = "raw bytes or one word: nothing in it nests";
  const char* const kNamedByAPerson =
      "a file a person names: a link is followed, as by any program, to what it reads";
  const std::string gatewayJournal = privateDirectory(root.file("run/harborline-gateway")) + "/home.json";
  const std::string routeJournal = privateDirectory(root.file("run/harborline-routes")) + "/routes.json";
  const std::string exitState = privateDirectory(data + "/network-exit") + "/state.json";
  const std::string token = privateDirectory(root.file("enrol")) + "/token";
  const std::string imported = privateDirectory(root.file("import")) + "/office.json";
  privateDirectory(data + "/lan-pairing");

  const std::vector<Reader> readers = {
      {"LAN-pairing identity key", data + "/lan-pairing/identity.key", std::string(32, 'k'), std::string(16, 'k'), 32,
       0, [&] { return errorOf(app->LANPairPublicKey()); },
       {{Damage::kTorn, "holds 16 bytes, not 32"}, {Damage::kTooLarge, "holds 33 bytes, not 32"}},
       {{Damage::kTooDeep, kNoNesting}}},
      {"gateway journal", gatewayJournal, R"({"version":1})", R"({"version": 1, "owner": "0123)", 1 << 20, 32,
       [&] {
         Config config = DefaultConfig();
         config.Gateway.id = "home";
         config.Gateway.state_file = gatewayJournal;
         return prepareSession(config);
       }},
      {"route-sync journal", routeJournal, R"({"version":1})", R"({"version":1,"owner":"ab)", 1 << 20, 32,
       [&] {
         Config config = DefaultConfig();
         config.DeviceID = "laptop-1";
         config.RouteSync.state_file = routeJournal;
         return prepareSession(config);
       }},
      {"network-exit store", exitState, R"({"schemaVersion":0})", R"({"schemaVersion":1,"sco)", 32768, 32,
       [&] {
         networkExitStore store(exitState, std::make_shared<testsupport::MemoryCredentials>(),
                                [](const std::string& path, const std::string& bytes) {
                                  return writeFileAtomically(path, bytes, ".network-exit-");
                                });
         NetworkExitIdentityInfo info;
         Error refused = store.info(Background(), info);
         if (refused && exitsdk::codeOf(refused) != "protocol_rejected")
           ADD_FAILURE() << "a damaged state keeps its code for the window: " << refused.message();
         return refused;
       },
       {},
       {{Damage::kWrongMode, "its reader checks no mode: whoever builds the store chooses how it is written"}}},
      {"enrolment token", token, "token-1", "", 4096, 0,
       [&] {
         enrollmentOptions options;
         options.ControlURL = "http://127.0.0.1:1";
         options.Account = "acct";
         options.Name = "laptop";
         options.TokenFile = token;
         options.Output = root.file("enrol/device.json");
         options.Host = "vpn.example.test";
         options.Port = 443;
         return errorOf(enrollDevice(Background(), options, nullptr));
       },
       {},
       {{Damage::kTorn, "one printable word: a part of it is a word too, which only the control API can refuse"},
        {Damage::kTooDeep, kNoNesting},
        {Damage::kLink, kNamedByAPerson},
        {Damage::kWrongMode, "a person's own input: its reader checks no mode"}}},
      {"saved profiles", data + "/gui-profiles.json", R"({"version":1,"profiles":null})",
       R"({"version":1,"profiles":[{"id)", 16 << 20, 64, [&] { return errorOf(app->ListProfiles()); }},
      // The mode counts only for a configuration that grants LAN services.
      {"configuration", imported, R"({"server_host":"vpn.example.test","gateway":{"mode":"nat_services"}})",
       R"({"server_host":"vpn.exa)", configdocument::kMaxDocumentBytes, 33, [&] { return errorOf(app->ImportProfile(imported)); },
       {},
       {{Damage::kLink, kNamedByAPerson}}},
  };

  int n = 0;
  for (const Reader& reader : readers) {
    for (Damage d : {Damage::kEmpty, Damage::kTorn, Damage::kTooLarge, Damage::kTooDeep, Damage::kFifo,
                     Damage::kDirectory, Damage::kLink, Damage::kWrongMode}) {
      if (reader.skipped.contains(d)) continue;
      SCOPED_TRACE(std::string(reader.file) + " " + nameOf(d));
      fs::remove_all(reader.path);
      if (!damage(reader, d, root.file("elsewhere-" + std::to_string(++n)))) continue;
      const mode_t kind = kindAt(reader.path);
      Error refused;
      ASSERT_TRUE(testing::returnsWithoutBlocking([&] { refused = reader.read(); }, reader.path))
          << "the reader blocked on it";
      ASSERT_TRUE(refused) << "read as if it were whole";
      const std::string named = reader.path + " " + faultOf(reader, d);
      EXPECT_NE(refused.message().find(named), std::string::npos)
          << "wanted \"" << named << "\" in: " << refused.message();
      EXPECT_EQ(kindAt(reader.path), kind) << "refused, never replaced";
    }
  }
  fs::remove_all(data + "/lan-pairing/identity.key");
}

}  // namespace
}  // namespace tessaro
