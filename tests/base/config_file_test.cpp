/*
 * Exercises loading and saving of the configuration record against real files: decoding JSON and
 * YAML onto the defaults, validation, the merge of a downloaded route list, the ownership checks
 * on LAN service configurations, and replacement of the old file on save. The tests work in a
 * fresh temporary directory and compare exact bytes, modes, directory listings and full error
 * texts, so a reworded message breaks them. Two tables drive the parameterized tests: profiles
 * that are saved, loaded and saved again, and single documents with either an expected error or a
 * check on the result. Loads that are not about validation or the remote list pass options that
 * skip both.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/config.h"
#include "base/config_file_internal.h"
#include "base/configdocument/configdocument.h"
#include "fakes/local_http.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string rather than failing, so a caller that must
// tell the two apart has to check for emptiness.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of its statement, so the data is on file before
// the mode is set. Setting the mode explicitly makes it exact whatever the umask is, and also
// applies to a file that existed before.
void writeFile(const fs::path& p, const std::string& data, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky. A
  // failed stat leaves the zeroed struct, so a missing file yields mode 0 and fails a comparison
  // with 0600.
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, hence the sort. Comparing the complete listing is how
// the save tests notice a temporary file left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Owns one new directory and deletes it with its contents on destruction. mkdtemp creates it with
// mode 0700 under the current user, which the protected configuration tests rely on: a directory
// writable by others would be refused before the file's own fault is reached.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a mutable
    // string that ends with them.
    std::string pattern = (fs::temp_directory_path() / "tessaro-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The name may hold several components, as in "shared/c.json"; directories in between are not
  // created.
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// With both steps off, a document needs neither a server address nor a user name to load, and a
// configured list address causes no download.
const LoadConfigOptions kSkipBoth{.SkipRemoteExcludeRoutes = true, .SkipValidation = true};

fs::path testdata(const std::string& name) { return fs::path(TESSARO_SOURCE_DIR) / "tests/base/testdata" / name; }

// ---- golden files: save, then load and save again ----

Config plainProfile() {
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  c.Username = "alice";
  // Angle brackets, an ampersand, quotes and U+2028 are characters JSON encoders differ on, so the
  // golden file pins exactly how the encoder writes them.
  c.Password = "p<a>ss&word \"quoted\" \u2028";
  return c;
}

// Fills nearly every section with non-trivial values, including nested lists of objects, so the
// golden comparison covers their key names and order. A changed value here needs a matching change
// in config_lan_service.json.
Config fullProfile() {
  Config c = DefaultConfig();
  c.DeviceID = "00112233445566778899aabbccddeeff";
  c.AccountID = "acct-1";
  c.RouteSync = {false, "https://control.example.test/tenant", "/var/run/harborline-routes/custom.json"};
  c.Gateway.enabled = true;
  c.Gateway.id = "gw1";
  c.Gateway.mode = "nat_services";
  c.Gateway.lan_interface = "en1";
  c.Gateway.published_cidrs = {"192.168.50.0/24"};
  c.Gateway.allowed_sources = {"10.8.0.0/24"};
  c.Gateway.service_grants = {{"192.168.50.10", "tcp", 443}, {"192.168.50.11", "udp", 53}};
  c.Gateway.control_url = "https://control.example.test/tenant";
  c.Gateway.health_probes = {{"192.168.50.0/24", "192.168.50.10:443"}};
  c.LANPairVisitor = LANPairVisitorConfig{false, "10.8.0.5:7443", "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY=",
                                          {{"tcp", 8080, "192.168.60.10:80"}}};
  c.ServerHost = "vpn.example.test";
  c.ServerPort = 8443;
  c.Username = "device_00112233445566778899aabbccddeeff";
  c.Password = "secret";
  c.LogFile = "/var/log/harborline.log";
  c.Language = "zh";
  c.DNS = {"10.8.0.1"};
  c.PhysicalInterface = "en0";
  c.SetDefaultRoute = false;
  c.LocalNetworks = {"192.168.1.0/24"};
  c.ExcludeRoutes = {"203.0.113.0/24", "198.51.100.0/24"};
  c.DnsProxyConfig.Enabled = true;
  c.DnsProxyConfig.DefaultGroup = "global";
  c.DnsProxyConfig.PoisonIPs = {"198.18.0.1"};
  c.DnsProxyConfig.Policies = {{"example.test", "", "", "", "cn"}, {"", "", "^ads\\.", "", "block"}};
  c.DnsProxyConfig.PoliciesURL = "https://policies.example.test/list?a=1&b=2";
  c.DnsProxyConfig.physicalBindAddr = "192.168.1.20";  // run-time member: never saved
  return c;
}

// One row of the round trip. The builder is a function, not a stored record, because the test
// calls it once to save and again to compare; PrintTo keeps test output to the row's name.
struct GoldenCase {
  std::string name;
  std::function<Config()> build;
  std::string golden;
  mode_t mode;
  friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }
};

class GoldenFile : public testing::TestWithParam<GoldenCase> {};

// Checks two things in turn: the encoder still produces the golden bytes, and a load followed by
// another save loses nothing, since again.json must equal the same golden text.
TEST_P(GoldenFile, SaveThenLoadRoundTripsByteForByte) {
  TempDir dir;
  const GoldenCase& c = GetParam();
  ASSERT_TRUE(c.build().SaveConfig(dir / "saved.json").ok());
  // TESSARO_UPDATE_GOLDEN=1 rewrites the golden files from the encoder;
  // review the difference before committing it.
  if (std::getenv("TESSARO_UPDATE_GOLDEN")) std::ofstream(testdata(c.golden), std::ios::binary) << readFile(dir / "saved.json");
  const std::string expected = readFile(testdata(c.golden));
  // readFile returns an empty string for a golden file that is missing, so this stops the test
  // with a clear cause instead of a long byte difference.
  ASSERT_FALSE(expected.empty());

  EXPECT_EQ(readFile(dir / "saved.json"), expected);
  EXPECT_EQ(modeOf(dir / "saved.json"), c.mode);

  auto loaded = LoadConfigWithOptions(dir / "saved.json", kSkipBoth);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The comparison goes through JSON because the records themselves may differ: fullProfile sets
  // physicalBindAddr, which is not saved and so is empty after loading.
  EXPECT_EQ(configToJson(*loaded), configToJson(c.build()));
  ASSERT_TRUE(loaded->SaveConfig(dir / "again.json").ok());
  EXPECT_EQ(readFile(dir / "again.json"), expected);
  // Only the two named files may remain, so a temporary file used while saving must be gone by
  // now.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"again.json", "saved.json"}));
}

INSTANTIATE_TEST_SUITE_P(Profiles, GoldenFile,
                         testing::ValuesIn(std::vector<GoldenCase>{
                             {"PlainProfile", plainProfile, "config_plain.json", 0600},
                             {"LanServiceProfile", fullProfile, "config_lan_service.json", 0600},
                         }),
                         [](const testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

// ---- loading ----

struct LoadCase {
  std::string name;
  std::string file;      // name inside the temporary directory
  std::string content;
  std::string error;     // "" for success; "{path}" stands for the file's path
  // A success row without a check asserts only that the document loads, as JsonAtDepth33 does.
  std::function<void(const Config&)> check = nullptr;
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class LoadConfig : public testing::TestWithParam<LoadCase> {};

// Writes the row's content under the row's file name, because the extension takes part in choosing
// the parser, then expects either the exact error or a record that passes the check.
TEST_P(LoadConfig, DecodesOntoTheDefaults) {
  TempDir dir;
  const LoadCase& c = GetParam();
  writeFile(dir / c.file, c.content);
  auto loaded = LoadConfigWithOptions(dir / c.file, kSkipBoth);
  if (!c.error.empty()) {
    ASSERT_FALSE(loaded);
    std::string expected = c.error;
    // The temporary path is known only at run time, so the six characters of "{path}" are swapped
    // for it here. Only the first occurrence is replaced, and a non-empty error text must contain
    // one: without it find returns npos and replace throws.
    expected.replace(expected.find("{path}"), 6, (dir / c.file).string());
    EXPECT_EQ(loaded.error().message(), expected);
    return;
  }
  ASSERT_TRUE(loaded) << loaded.error().message();
  if (c.check) c.check(*loaded);
}

// Builds the expected JSON from the current defaults plus one change, so a row can claim that
// everything else stayed at its default without listing the values.
Json defaultsWith(std::function<void(Config&)> change) {
  Config c = DefaultConfig();
  change(c);
  return configToJson(c);
}

// Returns a valid document of exactly the given size. The head takes 16 bytes and the tail 2, so a
// size of 100 gives a host of 82 letters; a size under 18 would wrap the unsigned subtraction.
std::string paddedJson(size_t size) {
  const std::string head = "{\"server_host\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'h') + tail;
}

// The count includes the outer object: 3 gives {"x":[[]]}, one object and two lists. It has to be
// at least 2, because 1 leaves the key without a value.
std::string nestedJson(int containers) {
  return "{\"x\":" + std::string(containers - 1, '[') + std::string(containers - 1, ']') + "}";
}

// Start of the expected text in every error row below; the row adds the path and the particular
// fault.
const std::string kParse = "解析配置文件失败: ";

// Rows come in pairs around a boundary where there is one: the size limit and one byte more, depth
// 33 and 34. The oversized YAML row expects the limit plus 6 because its text wraps the x's in a
// four-byte start and a two-byte end. Row names become test names, so they must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Documents, LoadConfig,
    testing::ValuesIn(std::vector<LoadCase>{
        {"OnlyServerHostKeepsEveryOtherDefault", "c.json", R"({"server_host":"h"})", "",
         [](const Config& c) { EXPECT_EQ(configToJson(c), defaultsWith([](Config& d) { d.ServerHost = "h"; })); }},
        {"KeysMatchWithoutLetterCase", "c.json", R"({"SERVER_HOST":"h","Mtu":1400,"Gateway":{"ENABLED":true}})", "",
         [](const Config& c) {
           EXPECT_EQ(c.ServerHost, "h");
           EXPECT_EQ(c.MTU, 1400);
           // Folding applies inside nested objects too: "ENABLED" sits below "Gateway".
           EXPECT_TRUE(c.Gateway.enabled);
         }},
        {"LaterKeyWinsUnderFolding", "c.json", R"({"mtu":1400,"MTU":1300})", "", [](const Config& c) { EXPECT_EQ(c.MTU, 1300); }},
        {"UnknownKeysIgnored", "c.json", R"({"no_such_key":[1,{"a":2}],"physicalBindAddr":"x","mtu":1400})", "",
         [](const Config& c) {
           EXPECT_EQ(c.MTU, 1400);
           // The member stays empty although the document has a key spelled like it; a run-time
           // value cannot be set from this key.
           EXPECT_EQ(c.DnsProxyConfig.physicalBindAddr, "");
         }},
        {"NullLeavesValuesAndEmptiesLists", "c.json", R"({"mtu":null,"dns":null,"lan_pair_visitor":null})", "",
         [](const Config& c) {
           // For a number null means "not given", so the default 1450 stays, while for a list it
           // means an empty one.
           EXPECT_EQ(c.MTU, 1450);
           EXPECT_TRUE(c.DNS.empty());
           EXPECT_FALSE(c.LANPairVisitor);
         }},
        {"ListElementsDecodeIntoTheDefaults", "c.json", R"({"dns_proxy":{"local_upstreams":[{"addr":"10.0.0.53:53"}]}})", "",
         [](const Config& c) {
           ASSERT_EQ(c.DnsProxyConfig.LocalUpstreams.size(), 1u);
           // The entry names only its address, yet the protocol and weight come out as udp and 5,
           // not as empty and zero. The size check before it also shows that the given list is not
           // appended to the defaults.
           EXPECT_EQ(c.DnsProxyConfig.LocalUpstreams[0], dnspolicy::upstream("10.0.0.53:53", "udp", 5));
         }},
        {"PortAsString", "c.json", R"({"server_port":"443"})",
         kParse + "{path}: configuration field \"server_port\" must be a whole number, not a string"},
        {"FractionForInteger", "c.json", R"({"mtu":1400.5})",
         kParse + "{path}: configuration field \"mtu\" must be a whole number, not the number 1400.5"},
        {"NestedWrongType", "c.json", R"({"gateway":{"published_cidrs":"10.0.0.0/8"}})",
         kParse + "{path}: configuration field \"gateway.published_cidrs\" must be a list of strings, not a string"},
        {"PortBeyondUint16", "c.json", R"({"lan_pair_visitor":{"forwards":[{"local_port":70000}]}})",
         kParse + "{path}: configuration field \"lan_pair_visitor.forwards.local_port\" must be a whole number from 0 "
                  "to 65535, not the number 70000"},
        {"TopLevelArray", "c.json", "[1]", kParse + "{path}: the configuration must be an object, not a list"},
        {"JsonAtTheSizeLimit", "c.json", paddedJson(configdocument::kMaxDocumentBytes), "",
         [](const Config& c) { EXPECT_EQ(c.ServerHost.size(), configdocument::kMaxDocumentBytes - 18); }},
        {"JsonPastTheSizeLimit", "c.json", paddedJson(configdocument::kMaxDocumentBytes + 1),
         kParse + "{path} holds " + std::to_string(configdocument::kMaxDocumentBytes + 1) + " bytes, more than " +
             std::to_string(configdocument::kMaxDocumentBytes) + ": configuration_size_limit"},
        {"JsonAtDepth33", "c.json", nestedJson(33), ""},
        {"JsonPastDepth33", "c.json", nestedJson(34), kParse + "{path} nests deeper than 33 levels"},
        {"YamlPastTheSizeLimit", "c.yaml", "a: \"" + std::string(configdocument::kMaxDocumentBytes, 'x') + "\"\n",
         kParse + "{path} holds " + std::to_string(configdocument::kMaxDocumentBytes + 6) + " bytes, more than " +
             std::to_string(configdocument::kMaxDocumentBytes) + ": configuration_size_limit"},
        {"UpperCaseYamlExtension", "c.YAML", "server_host: h\nmtu: 1400.0\n", "",
         [](const Config& c) {
           EXPECT_EQ(c.ServerHost, "h");
           // A number written with a fraction of zero counts as whole: 1400.0 is accepted here,
           // while the FractionForInteger row has 1400.5 refused.
           EXPECT_EQ(c.MTU, 1400);
         }},
        {"YamlWrongType", "c.yml", "server_port: [443]\n",
         kParse + "{path}: configuration field \"server_port\" must be a whole number, not a list"},
        {"YamlInvalidDocument", "c.yml", "- a\n",
         kParse + "{path} is not a YAML mapping of settings: invalid_configuration_document"},
        {"JsonExtensionDoesNotReadYaml", "c.json", "server_host: h\n",
         kParse + "{path} is not valid JSON at offset 0: invalid character 's' looking for beginning of value"},
        {"UnknownExtensionFallsBackToJson", "c.conf", R"({"mtu":1400,"mtu":1300})", "",
         [](const Config& c) { EXPECT_EQ(c.MTU, 1300); }},  // YAML refuses the duplicate key
        {"UnknownExtensionReportsTheJsonError", "c.conf", "[1, 2",
         kParse + "{path} is cut short after 5 bytes: unexpected end of JSON input"},
        {"NoExtensionReadsYaml", "profile", "server: {host: h, port: 8443}\n", "",
         [](const Config& c) {
           // YAML may group settings in sections: host under "server" lands in the same member as
           // the flat server_host key.
           EXPECT_EQ(c.ServerHost, "h");
           EXPECT_EQ(c.ServerPort, 8443);
         }},
        {"SectionedYamlReachesTheRecord", "c.yaml",
         "server: {host: h}\nnetwork: {mtu: 0}\nconnection: {max_reconnect_tries: -1}\ngateway: {enabled: true}\n"
         "dns_proxy: {cache_size: 0, cn_upstreams: [{addr: '10.0.0.1:53', proto: tcp, weight: 1}]}\n",
         "",
         [](const Config& c) {
           // In this sectioned document a zero MTU, like the zero cache size below, gives the
           // default, whereas the retry count of -1 is kept as a value of its own.
           EXPECT_EQ(c.MTU, 1450);
           EXPECT_EQ(c.MaxReconnectTries, -1);
           EXPECT_FALSE(c.SetDefaultRoute);
           EXPECT_EQ(c.DnsProxyConfig.CacheSize, 4096);
           // The document gives only cn_upstreams, and the local list takes the same entries. The
           // protocol check that follows proves they are the document's, since a default entry
           // would be udp.
           EXPECT_EQ(c.DnsProxyConfig.LocalUpstreams, c.DnsProxyConfig.CnUpstreams);
           EXPECT_EQ(c.DnsProxyConfig.LocalUpstreams[0].Proto, "tcp");
         }},
    }),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// The path appears twice on purpose: once in the loader's own sentence and once in the text of the
// failed open that it wraps.
TEST(LoadConfigFile, ReportsAnUnreadableFileWithItsName) {
  TempDir dir;
  const std::string missing = (dir / "missing.json").string();
  auto loaded = LoadConfigWithOptions(missing, kSkipBoth);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "无法读取配置文件 " + missing + ": open " + missing + ": no such file or directory");
}

TEST(LoadConfigFile, ValidatesUnlessTold) {
  TempDir dir;
  writeFile(dir / "c.json", R"({"username":"alice"})");
  // Only the remote list is skipped here, so validation runs and refuses the missing server
  // address. The same file then loads with validation off, which shows that the refusal comes from
  // that step and not from decoding.
  auto loaded = LoadConfigWithOptions(dir / "c.json", {.SkipRemoteExcludeRoutes = true});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "配置验证失败: 服务器地址不能为空");
  EXPECT_TRUE(LoadConfigWithOptions(dir / "c.json", kSkipBoth));

  // A cache no memory holds is refused while loading, not at the proxy's start.
  writeFile(dir / "cache.json",
            R"({"server_host":"h","username":"u","dns_proxy":{"enabled":true,"cache_size":1099511627776}})");
  loaded = LoadConfigWithOptions(dir / "cache.json", {.SkipRemoteExcludeRoutes = true});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "配置验证失败: dns_proxy.cache_size 1099511627776 is too large: at most 100000 answers");

  // So is a proxy that would ask itself.
  writeFile(dir / "itself.json",
            R"({"server_host":"h","username":"u","dns_proxy":{"enabled":true,"local_upstreams":[],)"
            R"("cn_upstreams":[{"addr":"127.0.0.1:53","proto":"udp","weight":5}]}})");
  loaded = LoadConfigWithOptions(dir / "itself.json", {.SkipRemoteExcludeRoutes = true});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "配置验证失败: dns_proxy.cn_upstreams entry 1: 127.0.0.1:53 is the proxy's own listen address "
            "(dns_proxy.listen 127.0.0.1:53): the proxy would ask itself");
}

TEST(LoadConfigFile, MergesTheDirectRouteListOnlyWhenAskedAndConfigured) {
  TempDir dir;
  writeFile(dir / "plain.json", R"({"server_host":"h","username":"u"})");
  writeFile(dir / "feed.json", R"({"server_host":"h","username":"u","exclude_routes_url":"https://feed.example.test/l"})");
  int calls = 0;
  // The callback stands in for the download, so the test can count calls without a network. A
  // default-constructed Error reports success.
  LoadConfigOptions options{.SkipValidation = true, .RemoteExcludeRoutes = [&calls](Config& c) {
                              ++calls;
                              c.ExcludeRoutes.push_back("203.0.113.0/24");
                              return Error();
                            }};
  ASSERT_TRUE(LoadConfigWithOptions(dir / "plain.json", options));
  // plain.json has no exclude_routes_url, so the callback must not run even though the options
  // supply it.
  EXPECT_EQ(calls, 0);
  auto merged = LoadConfigWithOptions(dir / "feed.json", options);
  ASSERT_TRUE(merged);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(merged->ExcludeRoutes, (std::vector<std::string>{"203.0.113.0/24"}));

  // The skip option wins over both a configured address and a supplied callback, so the count
  // stays at 1.
  options.SkipRemoteExcludeRoutes = true;
  ASSERT_TRUE(LoadConfigWithOptions(dir / "feed.json", options));
  EXPECT_EQ(calls, 1);
}

TEST(LoadConfigFile, MergesTheDirectRouteListThroughItsOwnDownloadUnlessSkipped) {
  // The served list holds a comment, a blank line, an entry with spaces around it, and a network
  // the configuration already has, so one download covers both the line parsing and the removal of
  // duplicates.
  fakes::LocalHTTP http({{"/direct.txt", fakes::LocalHTTP::ok("# office\n10.1.0.0/16\n\n 203.0.113.0/24 \n")}});
  const std::string url = http.url("127.0.0.1", "/direct.txt");
  TempDir dir;
  // The text stops inside the address string on purpose: each use appends its own ending, either
  // closing the object or adding physical_interface first.
  const std::string feed = R"({"server_host":"h","username":"u","exclude_routes":["10.1.0.0/16"],"exclude_routes_url":")" + url;
  writeFile(dir / "feed.json", feed + R"("})");
  auto merged = LoadConfigWithOptions(dir / "feed.json", {.SkipValidation = true});
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->ExcludeRoutes, (std::vector<std::string>{"10.1.0.0/16", "203.0.113.0/24"}));
  EXPECT_EQ(http.requests(), 1);

  // The import's load skips it.
  auto imported = LoadConfigWithOptions(dir / "feed.json", kSkipBoth);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->ExcludeRoutes, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(http.requests(), 1);

  // A chosen interface is reached only through the host network: the load
  // says so rather than fetching over any route.
  writeFile(dir / "pinned.json", feed + R"(","physical_interface":"en0"})");
  auto pinned = LoadConfigWithOptions(dir / "pinned.json", {.SkipValidation = true});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message(), "无法从 " + url +
                                          " 获取排除路由: the list is fetched through the selected physical interface "
                                          "en0 only when connecting");
  // The request count has not moved since the first load, so the pinned configuration was refused
  // before anything was sent.
  EXPECT_EQ(http.requests(), 1);
}

// ---- protected LAN service configurations ----

const std::string kLanService = R"({"server_host":"h","gateway":{"mode":"nat_services"}})";
// The refusal of a file that is no private file of this user, and what is
// wrong with it.
std::string fileRefused(const fs::path& file, const std::string& fault) {
  // Joins the two fixed layers of the message with the path and the particular fault, such as "has
  // mode 0644, not 0600". Link and directory refusals are worded differently and are spelled out
  // in their tests.
  return "LAN service policy requires an owner-protected configuration file: route journal/lock must be an owned, "
         "private regular file: " +
         file.string() + " " + fault;
}

TEST(ProtectedConfig, AcceptsAPrivateFileInAPrivateDirectory) {
  TempDir dir;
  writeFile(dir / "c.json", kLanService, 0600);
  EXPECT_TRUE(LoadConfigWithOptions(dir / "c.json", kSkipBoth));
  // The visitor section is disabled and no gateway mode is set, yet its presence alone brings in
  // the ownership checks, so mode 0644 is enough for a refusal.
  writeFile(dir / "visitor.json", R"({"lan_pair_visitor":{"enabled":false}})", 0644);
  auto loaded = LoadConfigWithOptions(dir / "visitor.json", kSkipBoth);
  ASSERT_FALSE(loaded) << "any visitor section counts as a LAN service policy";
  EXPECT_EQ(loaded.error().message(), fileRefused(dir / "visitor.json", "has mode 0644, not 0600"));
}

TEST(ProtectedConfig, RefusesAWritableDirectory) {
  TempDir dir;
  fs::create_directory(dir / "shared");
  // Set as a separate step because the umask usually strips the group write bit from a new
  // directory. The file inside is 0600, which leaves the directory as the only fault.
  fs::permissions(dir / "shared", static_cast<fs::perms>(0770));
  writeFile(dir / "shared/c.json", kLanService, 0600);
  auto loaded = LoadConfigWithOptions(dir / "shared/c.json", kSkipBoth);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "LAN service policy requires an owner-protected configuration directory: route journal directory must be "
            "owned by the current user and not writable by other users: " +
                (dir / "shared").string() + " is writable by group or others (mode 0770)");
  // Same directory and an open file mode, but "nat" is not a LAN service mode, so neither is
  // looked at.
  writeFile(dir / "shared/plain.json", R"({"gateway":{"mode":"nat"}})", 0644);
  EXPECT_TRUE(LoadConfigWithOptions(dir / "shared/plain.json", kSkipBoth)) << "plain configurations are not checked";
}

TEST(ProtectedConfig, RefusesReadableLinkedOrForeignFiles) {
  TempDir dir;
  writeFile(dir / "open.json", kLanService, 0644);
  EXPECT_EQ(LoadConfigWithOptions(dir / "open.json", kSkipBoth).error().message(),
            fileRefused(dir / "open.json", "has mode 0644, not 0600"));

  writeFile(dir / "target.json", kLanService, 0600);
  // The target is private and would load under its own name; the refusal is for reaching it
  // through a link.
  fs::create_symlink(dir / "target.json", dir / "link.json");
  EXPECT_EQ(LoadConfigWithOptions(dir / "link.json", kSkipBoth).error().message(),
            "LAN service policy requires an owner-protected configuration file: " + (dir / "link.json").string() +
                " is not a regular file (a symbolic link)");

  // Both names share one inode with the right owner and mode, so the link count of 2 is the only
  // fault left to report.
  fs::create_hard_link(dir / "target.json", dir / "second.json");
  EXPECT_EQ(LoadConfigWithOptions(dir / "second.json", kSkipBoth).error().message(),
            fileRefused(dir / "second.json", "has 2 hard links, not 1"));

  writeFile(dir / "foreign.json", kLanService, 0600);
  // The owner check comes last so that a run without root still performs the mode and link checks
  // above before the test is marked as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown((dir / "foreign.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(LoadConfigWithOptions(dir / "foreign.json", kSkipBoth).error().message(),
            fileRefused(dir / "foreign.json", "is owned by uid 65534, not 0"));
}

// The callback runs between the first read and the verifying one. The replacement is itself
// private and well-formed, so the load can fail only because the file is no longer the one first
// read.
TEST(ProtectedConfig, RefusesAFileChangedBetweenTheTwoReads) {
  TempDir dir;
  const fs::path file = dir / "c.json";
  writeFile(file, kLanService, 0600);
  auto swapped = detail::loadConfigFile(file, kSkipBoth, [&] {
    writeFile(dir / "new.json", R"({"server_host":"other","gateway":{"mode":"nat_services"}})", 0600);
    // A rename puts a different file under the same name in one step, so the second read finds a
    // complete document, not a half-written one.
    fs::rename(dir / "new.json", file);
  });
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "LAN service policy configuration changed while being verified");
}

// ---- saving ----

TEST(SaveConfig, ReplacesTheFileWholeAndPrivately) {
  TempDir dir;
  // The old file is readable by others, so finding 0600 afterwards shows that saving does not
  // carry the old mode over.
  writeFile(dir / "c.json", "old contents", 0644);
  Config nat = plainProfile();
  nat.Gateway.mode = "nat";
  ASSERT_TRUE(nat.SaveConfig(dir / "c.json").ok());
  EXPECT_EQ(modeOf(dir / "c.json"), 0600u);
  EXPECT_EQ(readFile(dir / "c.json"), encodeJsonIndent(configToJson(nat)));

  Config services = plainProfile();
  // This mode goes through the protected writer, here creating a new file; the listing below
  // covers leftovers of both writers.
  services.Gateway.mode = "nat_services";
  ASSERT_TRUE(services.SaveConfig(dir / "g.json").ok());
  EXPECT_EQ(modeOf(dir / "g.json"), 0600u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"c.json", "g.json"}));
}

TEST(SaveConfig, ReportsAMissingDirectoryWithTheCreateText) {
  TempDir dir;
  const std::string target = (dir / "no/such/c.json").string();
  Error err = plainProfile().SaveConfig(target);
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's
  // reason after the path is left open.
  EXPECT_EQ(err.message().rfind("无法创建配置文件 " + target + ": open ", 0), 0u) << err.message();
  Config services = plainProfile();
  services.Gateway.mode = "paired_services";
  EXPECT_EQ(services.SaveConfig(target).message().rfind("open ", 0), 0u) << "the protected path adds no text";
}

// A configuration file at its reader's limit, for both writers (the plain
// and the protected one): the largest file the import reads is written and
// read back; one byte more is refused before the file is touched.
TEST(SaveConfig, WritesOnlyWhatLoadConfigReadsBack) {
  // The mode picks the writer, "nat" the plain one and "nat_services" the protected one; the
  // second member is how many bytes the file would exceed the limit by.
  struct Row {
    const char* mode;
    size_t pastTheLimit;
  };
  for (const Row& row : {Row{"nat", 0}, Row{"nat", 1}, Row{"nat_services", 0}, Row{"nat_services", 1}}) {
    SCOPED_TRACE(std::string(row.mode) + " +" + std::to_string(row.pastTheLimit));
    TempDir dir;
    const fs::path file = dir / "c.json";
    Config c = plainProfile();
    c.Gateway.mode = row.mode;
    ASSERT_TRUE(c.SaveConfig(file).ok());
    // The first save measures what the record takes before padding, so adding the limit minus that
    // size lands exactly on the limit, plus 0 or 1. In the refused rows the same text is what must
    // still be on disk.
    const std::string before = readFile(file);
    // The user name is written once, unescaped: the file grows with it byte for byte.
    c.Username += std::string(configdocument::kMaxDocumentBytes - before.size() + row.pastTheLimit, 'u');
    Error err = c.SaveConfig(file);
    if (row.pastTheLimit == 0) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(fs::file_size(file), configdocument::kMaxDocumentBytes);
      auto back = LoadConfigWithOptions(file, kSkipBoth);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->Username, c.Username);
    } else {
      EXPECT_TRUE(errorIs(err, ErrConfigTooLarge)) << err.message();
      // A whole number of MiB, and a byte past it rounded up to the next tenth.
      const size_t limitMiB = configdocument::kMaxDocumentBytes >> 20;
      // If the limit were not a whole number of MiB, the shift would cut the remainder off and the
      // size expected in the message below would be wrong.
      ASSERT_EQ(limitMiB << 20, configdocument::kMaxDocumentBytes);
      EXPECT_EQ(err.message(), "Configuration not saved: " + file.string() + " would take " +
                                   std::to_string(limitMiB) + ".1 MiB, more than the " + std::to_string(limitMiB) +
                                   " MiB a configuration file may hold. Shorten the direct-route list; the file "
                                   "there is unchanged.");
      EXPECT_EQ(readFile(file), before);
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"c.json"});
    }
  }
}

// Within the size, a YAML reader also counts the document's entries: a
// direct-route list it would refuse is not saved under a YAML name, while
// the same record is saved, and read back, under a JSON one.
TEST(SaveConfig, AYAMLNameIsHeldToTheYAMLReadersCount) {
  TempDir dir;
  Config c = plainProfile();
  // One entry more than the node limit, so the list alone exceeds the count whatever the rest of
  // the record adds.
  c.ExcludeRoutes.assign(configdocument::kMaxNodes + 1, "10.0.0.0/8");
  writeFile(dir / "c.yaml", "old contents", 0600);
  Error err = c.SaveConfig(dir / "c.yaml");
  EXPECT_TRUE(errorIs(err, ErrConfigTooLarge)) << err.message();
  // The error matches both the saver's general kind and the YAML reader's specific one, so callers
  // can test for either.
  EXPECT_TRUE(errorIs(err, configdocument::ErrComplexityLimit)) << "the reader's own refusal is kept";
  EXPECT_EQ(err.message(), "Configuration not saved: " + (dir / "c.yaml").string() +
                               " would hold more entries than a configuration file may. Shorten the direct-route "
                               "list, or save it as a .json file; the file there is unchanged.");
  EXPECT_EQ(readFile(dir / "c.yaml"), "old contents");

  ASSERT_TRUE(c.SaveConfig(dir / "c.json").ok());
  auto back = LoadConfigWithOptions(dir / "c.json", kSkipBoth);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ExcludeRoutes.size(), c.ExcludeRoutes.size());
}

// A write that fails part-way (here: the file size limit) leaves the old
// file exactly as it was and no temporary file behind.
TEST(SaveConfig, FailedWriteLeavesTheOldFileWhole) {
  for (const char* mode : {"nat", "nat_services"}) {
    TempDir dir;
    const std::string old = "{\"old\": true}\n";
    writeFile(dir / "c.json", old, 0600);
    // The file size limit and the ignored signal apply to a whole process, so they are confined to
    // a child; in the test process they would also hit later tests.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // By default SIGXFSZ kills the process when the limit is passed. Ignored, it lets the write
      // fail with an error that SaveConfig can report.
      std::signal(SIGXFSZ, SIG_IGN);
      // The encoded profile is longer than 64 bytes, so the save gets a start written and then
      // fails, which is the part-way case wanted here.
      struct rlimit limit{64, 64};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      Config c = plainProfile();
      c.Gateway.mode = mode;
      Error err = c.SaveConfig((dir / "c.json").string());
      // _Exit runs no destructors, so the child's copy of TempDir does not delete the directory
      // the parent still has to inspect. Status 3 means the save reported an error, 0 that it
      // claimed success.
      std::_Exit(err ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so that case ends the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << mode << ": the save must report the failed write";
    EXPECT_EQ(readFile(dir / "c.json"), old) << mode;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"c.json"}) << mode;
  }
}

}  // namespace
}  // namespace tessaro
