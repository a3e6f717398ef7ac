#include "gateway/gateway_pairing_identity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/lan_pair_config.h"
#include "base/test_dir_helper.h"
#include "fakes/test_host.h"
#include "gateway/gateway_pairing_interface.h"

namespace tessaro {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(LANPairIdentity, CreatedOncePrivateAndReadAgainWithTheSameKey) {
  TempDir dir;
  auto first = LANPairPublicKeyText(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 44u);
  EXPECT_TRUE(parseLANPairPublicKey(*first));  // the window shows what the peer accepts
  const std::string path = dir.path() + "/lan-pairing/identity.key";
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(dir.path() + "/lan-pairing"), 0700);
  EXPECT_EQ(readAll(path).size(), 32u);
  auto second = LANPairPublicKeyText(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Nothing but the key and its lock remain in the directory.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/lan-pairing")) {
    EXPECT_TRUE(e.path().filename() == "identity.key" || e.path().filename() == "identity.key.lock") << e.path();
  }
  // The private key's second half is the public key derived from the seed.
  auto key = readLANPairIdentity(path);
  ASSERT_TRUE(key);
  auto again = LANPairPrivateKey::fromSeed(key->bytes().first(32));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(again->bytes().begin(), again->bytes().end(), key->bytes().begin()));
}

TEST(LANPairIdentity, ConcurrentFirstUsesAgreeOnOneIdentity) {
  TempDir dir;
  std::vector<std::string> keys(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      // A creator that finds the lock busy fails at once; retrying (for a
      // bounded time, however busy the machine) reads the file.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (keys[i].empty() && std::chrono::steady_clock::now() < until) {
        if (auto k = LANPairPublicKeyText(dir.path())) keys[i] = *k;
        else std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_FALSE(keys[0].empty());
}

// A damaged identity is reported with the file's name and what is wrong
// with it on every use and left as it is: never a silently new identity.
TEST(LANPairIdentity, DamagedFilesAreReportedByNameAndNeverReplaced) {
  const std::string kNotAKeyFile = "LAN pairing identity must be a private regular key file: ";
  const std::string kNotPrivate =
      "protect LAN pairing identity: route journal/lock must be an owned, private regular file: ";
  struct Case {
    const char* name;
    std::string content;
    int mode;
    std::string words;  // before the path
    const char* fault;  // after it
  } cases[] = {
      {"Truncated", std::string(31, 'a'), 0600, kNotAKeyFile, "holds 31 bytes, not 32"},
      {"TooLong", std::string(33, 'a'), 0600, kNotAKeyFile, "holds 33 bytes, not 32"},
      {"Empty", "", 0600, kNotAKeyFile, "is empty"},
      {"GroupReadable", std::string(32, 'a'), 0644, kNotPrivate, "has mode 0644, not 0600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/lan-pairing/identity.key";
    std::filesystem::create_directory(dir.path() + "/lan-pairing");
    ::chmod((dir.path() + "/lan-pairing").c_str(), 0700);
    std::ofstream(path, std::ios::binary) << c.content;
    ::chmod(path.c_str(), static_cast<mode_t>(c.mode));
    for (int use = 0; use < 2; ++use) {
      auto key = loadOrCreateLANPairIdentity(dir.path());
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.words + path + " " + c.fault);
    }
    EXPECT_EQ(readAll(path), c.content);
    EXPECT_EQ(modeOf(path), c.mode);
    // Removing the file lets the next use create a new identity.
    ::unlink(path.c_str());
    EXPECT_TRUE(loadOrCreateLANPairIdentity(dir.path()));
  }
}

TEST(LANPairIdentity, SymbolicLinksAndBadPathsAreRefused) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/lan-pairing");
  ::chmod((dir.path() + "/lan-pairing").c_str(), 0700);
  const std::string target = dir.path() + "/elsewhere.key";
  std::ofstream(target, std::ios::binary) << std::string(32, 'k');
  ::chmod(target.c_str(), 0600);
  std::filesystem::create_symlink(target, dir.path() + "/lan-pairing/identity.key");
  auto linked = loadOrCreateLANPairIdentity(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "LAN pairing identity must be a private regular key file: " + dir.path() +
                                          "/lan-pairing/identity.key is not a regular file (a symbolic link)");

  EXPECT_EQ(loadOrCreateLANPairIdentity("").error().message(), "LAN pairing identity requires a local configuration directory");
  for (const std::string& bad : std::vector<std::string>{"relative/identity.key", dir.path() + "/./identity.key", dir.path() + "//identity.key",
                          dir.path() + "/x/../identity.key"}) {
    EXPECT_EQ(loadOrCreateLANPairIdentityFile(bad).error().message(),
              "LAN pairing identity requires a canonical absolute path")
        << bad;
  }
  // A directory others may write to is refused before anything is created.
  TempDir open;
  std::filesystem::create_directory(open.path() + "/lan-pairing");
  ::chmod((open.path() + "/lan-pairing").c_str(), 0777);
  auto shared = loadOrCreateLANPairIdentity(open.path());
  ASSERT_FALSE(shared);
  EXPECT_TRUE(shared.error().message().starts_with("protect LAN pairing identity directory: ")) << shared.error().message();
  EXPECT_FALSE(std::filesystem::exists(open.path() + "/lan-pairing/identity.key"));
}

TEST(LANPairInterface, ControlBindsOnlyIPv4SocketsToTheDeviceOfTheHostsInterface) {
  // The Mac's lo0 (index 1) stands for this machine's lo; its en0 (index 6)
  // for nothing here.
  machost::State st = *machost::seedScenario("wifi-dhcp");
  st.findInterface("lo0")->realDevice = "lo";
  HostPtr host = fakes::hostOver(std::make_shared<MacHostSimulator>(st));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const char* refused = "LAN pairing requires an IPv4 socket and a valid network interface";
  EXPECT_EQ(lanPairInterfaceControl(host, 0)("tcp4", "", fd).message(), refused);
  EXPECT_EQ(lanPairInterfaceControl(host, 1)("tcp6", "", fd).message(), refused);
  EXPECT_EQ(lanPairInterfaceControl(host, 1)("tcp", "", fd).message(), refused);
  EXPECT_EQ(lanPairInterfaceControl(nullptr, 1)("tcp4", "", fd).message(), refused);
  if (::geteuid() == 0) {
    EXPECT_FALSE(lanPairInterfaceControl(host, 1)("tcp4", "127.0.0.1:0", fd));
    char name[16] = {};
    socklen_t len = sizeof name;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_STREQ(name, "lo");
  }
  // An interface with no device here, and one the host does not have.
  Error unmapped = bindLANPairIPv4Interface(*host, fd, 6);
  EXPECT_EQ(unmapped.errnum(), ENODEV) << unmapped.message();
  EXPECT_EQ(unmapped.message(), "setsockopt: interface index 6 has no device on this machine: no such device");
  EXPECT_EQ(bindLANPairIPv4Interface(*host, fd, 999999).errnum(), ENODEV);
  ::close(fd);
}

}  // namespace
}  // namespace tessaro
