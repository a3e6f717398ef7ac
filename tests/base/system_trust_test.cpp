// The system's roots, read once for every caller: a caller whose context
// ends while the read runs leaves at once with its context's error, and
// every caller afterwards gets the one store read, which a copy for a
// profile's own CA leaves as it was. The system's CA file is read as the
// program's own files are: a FIFO there neither holds the read nor keeps
// the process from exiting, and a torn or damaged bundle keeps the
// certificates that can be read and is named in the log.
#include "base/system_trust.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_dir_helper.h"
#include "base/tls_trust.h"
#include "fakes/eventually.h"
#include "fakes/special_file.h"
#include "fakes/sstp_test_server.h"
#include "fakes/text_file.h"

extern char** environ;

namespace tessaro {
namespace {

using namespace std::chrono_literals;

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

int objectsIn(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(SystemTrustStore, IsReadOnceAndAWaitEndsWithItsContext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  SystemTrustStore roots([&]() -> Result<SharedTrustStore> {
    ++reads;
    released.wait();
    return loadSystemTrustStore();
  });
  roots.prefetch();

  auto waiting = WithCancel(Background());
  auto early = std::async(std::launch::async, [&] { return roots.roots(waiting.ctx); });
  waiting.cancel();
  ASSERT_EQ(early.wait_for(60s), std::future_status::ready) << "the wait outlived its context";
  auto cancelled = early.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errorIs(cancelled.error(), ErrContextCanceled)) << cancelled.error().message();

  release.set_value();
  auto first = roots.roots(Background());
  auto second = roots.roots(Background());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get()) << "one store for every caller";
  EXPECT_EQ(reads.load(), 1);
}

TEST(SystemTrustStore, ACopyTakesTheSystemsCertificatesAndLeavesThemAlone) {
  auto system = loadSystemTrustStore();
  ASSERT_TRUE(system) << system.error().message();
  const int before = objectsIn(system->get());
  auto copy = copyTrustStore(system->get());
  ASSERT_TRUE(copy) << copy.error().message();
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> own(*copy, X509_STORE_free);
  EXPECT_EQ(objectsIn(own.get()), before);

  // A certificate of the profile's joins the copy alone.
  std::unique_ptr<X509, decltype(&X509_free)> extra(X509_new(), X509_free);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(extra.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("a profile's own CA"), -1, -1, 0);
  ASSERT_EQ(X509_STORE_add_cert(own.get(), extra.get()), 1);
  EXPECT_EQ(objectsIn(own.get()), before + 1);
  EXPECT_EQ(objectsIn(system->get()), before);
}

struct BundleCase {
  const char* name;
  std::function<bool(const std::string& path)> make;
  int trusted;       // certificates in the store afterwards
  const char* said;  // what the warning says after the file's name; null: no warning
};

// Each bundle as the system's CA file: the certificates that can be read
// are trusted, and the log names the file and what is wrong with it.
TEST(SystemTrustStore, ATornOrDamagedBundleKeepsWhatCanBeReadAndIsNamedInTheLog) {
  std::vector<std::unique_ptr<fakes::TestCertificate>> certs;
  std::vector<std::string> pems;
  for (const char* name : {"DNS:one.test", "DNS:two.test", "DNS:three.test", "DNS:four.test"}) {
    certs.push_back(std::make_unique<fakes::TestCertificate>(name));
    pems.push_back(testing::readFile(certs.back()->certPath()));
    ASSERT_NE(pems.back().find("-----END CERTIFICATE-----"), std::string::npos);
  }
  const std::string three = pems[0] + pems[1] + pems[2];
  // Inside the body of the second certificate's block.
  const size_t body = pems[0].size() + std::string("-----BEGIN CERTIFICATE-----\n").size();
  std::string badBase64 = three, badBytes = three;
  badBase64.replace(body + 10, 4, "!!!!");
  badBytes.replace(body, 4, "AAAA");
  const std::vector<BundleCase> cases = {
      {"whole", [&](const std::string& p) { return writeText(p, three); }, 3, nullptr},
      {"torn in its last block",
       [&](const std::string& p) { return writeText(p, three + pems[3].substr(0, pems[3].size() / 2)); }, 3,
       " is torn or damaged: 1 of its PEM blocks cannot be read (the first is block 4); the 3 "
       "certificates that can be read are trusted"},
      {"a block that is not base64", [&](const std::string& p) { return writeText(p, badBase64); }, 2,
       " is torn or damaged: 1 of its PEM blocks cannot be read (the first is block 2); the 2 "
       "certificates that can be read are trusted"},
      {"a block that is no certificate", [&](const std::string& p) { return writeText(p, badBytes); }, 2,
       " is torn or damaged: 1 of its PEM blocks cannot be read (the first is block 2)"},
      {"torn to nothing", [](const std::string& p) { return writeText(p, ""); }, 0, " holds no certificates"},
      {"a FIFO", [](const std::string& p) { return !testing::makeSpecialFile(p, testing::SpecialFile::kFifo); }, 0,
       " is not a regular file (a FIFO)"},
      {"past the limit of a CA file",
       [](const std::string& p) {
         return writeText(p, "") && ::truncate(p.c_str(), static_cast<off_t>(kMaxCAFileBytes) + 1) == 0;
       },
       0, ": file exceeds 4194304 bytes"},
      {"missing, as OpenSSL takes it", [](const std::string&) { return true; }, 0, nullptr},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = dir.path() + "/bundle-" + std::to_string(++n) + ".pem";
    const std::string logPath = dir.path() + "/log-" + std::to_string(n) + ".txt";
    ASSERT_TRUE(c.make(bundle));
    auto log = NewLogger(logPath, LevelInfo);
    ASSERT_TRUE(log) << log.error().message();
    Result<SharedTrustStore> store = Fail(Error::New("not read"));
    ASSERT_TRUE(testing::returnsWithoutBlocking([&] { store = loadTrustStoreFile(bundle, *log); }, bundle))
        << "the read waited on what stands at the file's place";
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(objectsIn(store->get()), c.trusted);
    const std::string logged = testing::readFile(logPath);
    if (!c.said) {
      EXPECT_EQ(logged, "");
      continue;
    }
    EXPECT_NE(logged.find("[WARN "), std::string::npos) << logged;
    EXPECT_NE(logged.find(bundle), std::string::npos) << "the file is named: " << logged;
    EXPECT_NE(logged.find(c.said), std::string::npos) << logged;
  }
}

// ---- a process whose system CA file is a FIFO

TEST(SystemTrustChild, WaitsForTheProcessRootsAndExits) {
  if (!std::getenv("TESSARO_TRUST_CHILD")) GTEST_SKIP() << "started by SystemTrustStore.AFifoAsTheCAFile... only";
  // As a connect waits: bounded by its context.
  auto connect = WithTimeout(Background(), 60s);
  auto roots = processSystemTrustStore()->roots(connect.ctx);
  ASSERT_TRUE(roots) << "a FIFO is refused at once, not waited on: " << roots.error().message();
}

// The process's own store, SSL_CERT_FILE naming a FIFO that no one ever
// writes: the wait for the roots ends, the log names the FIFO, and the
// process exits (its store's reader is joined at exit).
TEST(SystemTrustStore, AFifoAsTheCAFileNeitherHoldsAConnectNorTheProcessExit) {
  if (std::getenv("TESSARO_TRUST_CHILD")) GTEST_SKIP() << "the child runs SystemTrustChild only";
  TempDir dir;
  const std::string fifo = dir.path() + "/ca-certificates.crt";
  const std::string output = dir.path() + "/child.out";
  ASSERT_FALSE(testing::makeSpecialFile(fifo, testing::SpecialFile::kFifo));

  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SystemTrustChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("SSL_CERT_FILE=")) env.emplace_back(*e);
  env.push_back("SSL_CERT_FILE=" + fifo);
  env.push_back("TESSARO_TRUST_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "spawn the child";

  int status = 0;
  const bool exited = fakes::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 180s);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string out = testing::readFile(output);
  ASSERT_TRUE(exited) << "the child never exited: " << out;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("system CA file not used: " + fifo + " is not a regular file (a FIFO)"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace tessaro
