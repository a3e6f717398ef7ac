/*
 * Tests enrollDevice and readEnrollmentToken by what a caller can see: the error text, the result
 * fields and the files left on disk. The option tests start from baseOptions, whose control URL
 * cannot be reached, so the message alone tells a refused option from a failed exchange. The token
 * tests feed the same bytes through a file and a stream. The EnrollDeviceTest cases run the
 * exchange against a local HTTPS server, and need answer() to register a handler before
 * enrollDevice is called.
 */
#include "control/enroll_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "control/tls_fixture.h"
#include "runtime/json.h"

namespace tessaro {
namespace {

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Builds the JSON the test server sends. The id also forms both usernames, because the device and
// its credentials must name the same user. last_seen_at and revoked_at are left out, so the
// success tests also show that they may be absent.
std::string answerBody(const std::string& role) {
  return std::string(R"({"device":{"id":")") + kID + R"(","account_id":"acct","name":"laptop","role":")" + role +
         R"(","username":"device_)" + kID +
         R"(","fixed_ip":"10.20.0.7","client_version":"1.2.27","credential_version":1,"created_at":1700000000},"credentials":{"username":"device_)" +
         kID + R"(","password":"secret"}})";
}

// A complete set that passes the option checks, so a test changes just what it is about. TokenFile
// "-" makes enrollDevice read the token from the stream passed to it.
enrollmentOptions baseOptions(const std::string& dir) {
  enrollmentOptions o;
  o.ControlURL = "https://127.0.0.1:1";
  o.Account = "acct";
  o.Name = "laptop";
  o.TokenFile = "-";
  o.Output = dir + "/device.json";
  o.Host = "vpn.example.test";
  o.Port = 443;
  return o;
}

struct OptionRow {
  const char* name;
  std::function<void(enrollmentOptions&)> change;
  const char* error;
};

class EnrollDeviceOptionsTest : public ::testing::TestWithParam<OptionRow> {};

// Every row fails before anything is sent (the control URL points at a
// closed port) and leaves no output file behind.
TEST_P(EnrollDeviceOptionsTest, RefusesBadOptionsBeforeSending) {
  testing::ScratchDir dir;
  enrollmentOptions o = baseOptions(dir.path());
  GetParam().change(o);
  std::istringstream token("tok");
  auto r = enrollDevice(Background(), o, &token);
  ASSERT_FALSE(r);
  // An attempted exchange would end in an enrollment_outcome_uncertain message, so equality here
  // also shows that the refusal came first.
  EXPECT_EQ(r.error().message(), GetParam().error);
  EXPECT_NE(::access((dir.path() + "/device.json").c_str(), F_OK), 0);
}

const char* const kRequired = "control-url, account, name, token-file, output and host are required";
// The limit counts bytes, not letters: 129 times 'n' is refused, while 42 three-byte letters (126
// bytes) pass further down.
const char* const kLabel = "account and name must be nonblank values of at most 128 bytes without line breaks";
const char* const kHost = "host must be a host name or IP without a scheme or port; port must be 1-65535";

// Blanks and line breaks go beyond ASCII: C2 85 is U+0085, a line break, and C2 A0 is U+00A0, a
// blank. The literal before "b" is split because a hex escape takes in the hex digits that follow
// it, and b is one. RouteSyncOverLoopbackHTTP has a URL that is allowed by itself and fails
// because route sync is switched on as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnrollDeviceOptionsTest,
    ::testing::ValuesIn(std::vector<OptionRow>{
        {"EmptyControlURL", [](enrollmentOptions& o) { o.ControlURL = ""; }, kRequired},
        {"EmptyHost", [](enrollmentOptions& o) { o.Host = ""; }, kRequired},
        {"LeadingBlankAccount", [](enrollmentOptions& o) { o.Account = " acct"; }, kLabel},
        {"NameOf129Bytes", [](enrollmentOptions& o) { o.Name = std::string(129, 'n'); }, kLabel},
        {"NameWithLineFeed", [](enrollmentOptions& o) { o.Name = "a\nb"; }, kLabel},
        {"NameWithNextLine", [](enrollmentOptions& o) { o.Name = "a\xC2\x85" "b"; }, kLabel},
        {"NameEndingInNoBreakSpace", [](enrollmentOptions& o) { o.Name = "ab\xC2\xA0"; }, kLabel},
        {"HostWithPort", [](enrollmentOptions& o) { o.Host = "vpn:443"; }, kHost},
        {"HostWithScheme", [](enrollmentOptions& o) { o.Host = "https://h"; }, kHost},
        {"BracketedHost", [](enrollmentOptions& o) { o.Host = "[::1]"; }, kHost},
        {"PortZero", [](enrollmentOptions& o) { o.Port = 0; }, kHost},
        {"Port65536", [](enrollmentOptions& o) { o.Port = 65536; }, kHost},
        {"FtpControlURL", [](enrollmentOptions& o) { o.ControlURL = "ftp://h"; },
         "control-url requires HTTPS (HTTP is allowed only on loopback)"},
        {"RouteSyncOverLoopbackHTTP", [](enrollmentOptions& o) { o.ControlURL = "http://127.0.0.1:1"; o.RouteSync = true; },
         "route-sync requires an HTTPS control-url"},
        {"MissingCAFile", [](enrollmentOptions& o) { o.CACert = "/nonexistent/ca.pem"; }, "cannot read the CA certificate file"},
        {"TokenFileMissing", [](enrollmentOptions& o) { o.TokenFile = "/nonexistent/token"; },
         "cannot open enrollment token file: open /nonexistent/token: no such file or directory"},
        {"TokenFileIsDirectory", [](enrollmentOptions& o) { o.TokenFile = "/"; },
         "enrollment token file must be a regular file: / is not a regular file (a directory)"},
        {"OutputDirectoryMissing", [](enrollmentOptions& o) { o.Output = "/nonexistent/dir/out.json"; },
         "cannot reserve output file: it must not exist and its parent directory must already be writable"},
    }),
    [](const ::testing::TestParamInfo<OptionRow>& info) { return std::string(info.param.name); });

TEST(EnrollDeviceOptionsAcceptedTest, AcceptsIPv6AndIPv4HostsAndLongUnicodeNames) {
  // These pass the option checks and fail only at the exchange (closed port).
  testing::ScratchDir dir;
  std::string name;
  while (name.size() + 3 <= 128) name += "\xE8\xB7\xAF";  // 3-byte letters, 126 bytes
  // A bare IPv6 address must pass despite its colons, unlike "vpn:443" and "[::1]" in the rows
  // above.
  for (const std::string& host : {std::string("::1"), std::string("10.0.0.1")}) {
    enrollmentOptions o = baseOptions(dir.path());
    o.Host = host;
    o.Name = name;
    // Plain HTTP passes because the host counts as loopback even in upper case.
    o.ControlURL = "http://LOCALHOST:1";
    std::istringstream token("tok");
    auto r = enrollDevice(Background(), o, &token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("enrollment_outcome_uncertain; token may have been consumed"))
        << r.error().message();
    // Both passes use the same output path, so a file left by the first would make the second fail
    // with the reservation error.
    EXPECT_NE(::access(o.Output.c_str(), F_OK), 0) << "reserved file must be removed";
  }
}

struct TokenRow {
  const char* name;
  std::string content;
  const char* error;  // "" when accepted
  std::string token;
  // What is wrong with a token file, after its path, behind the error.
  std::string fault = "";
};

class ReadEnrollmentTokenTest : public ::testing::TestWithParam<TokenRow> {};

// Gives the same content to both sources and expects the same verdict. The file read gets a null
// stream, which it must not need.
TEST_P(ReadEnrollmentTokenTest, ReadsFromFileAndStreamAlike) {
  testing::ScratchDir dir;
  const std::string file = dir.file("token");
  testing::writeFile(file, GetParam().content);
  std::istringstream stream(GetParam().content);
  const auto fromFile = readEnrollmentToken(file, nullptr);
  const auto fromStream = readEnrollmentToken("-", &stream);
  // An empty error string begins with its terminating zero, so accepted rows skip this branch.
  if (*GetParam().error) {
    ASSERT_FALSE(fromFile);
    ASSERT_FALSE(fromStream);
    // A file is named with what is wrong with it; the stream has no name.
    EXPECT_EQ(fromFile.error().message(), std::string(GetParam().error) + ": " + file + " " + GetParam().fault);
    EXPECT_EQ(fromStream.error().message(), GetParam().error);
    return;
  }
  for (const auto& r : {fromFile, fromStream}) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, GetParam().token);
  }
}

// White space is trimmed before the emptiness and character checks, so " \n\t" is empty and not a
// token with blanks. 4096 bytes is the largest size accepted. Offsets count from zero: "to ken"
// fails at 2, and "tok" followed by C3 A9 fails at 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadEnrollmentTokenTest,
    ::testing::ValuesIn(std::vector<TokenRow>{
        {"TrimmedLineFeeds", "\n\ntok-1\n", "", "tok-1"},
        {"Exactly4096Bytes", std::string(4096, 'a'), "", std::string(4096, 'a')},
        {"Over4096Bytes", std::string(4097, 'a'), "cannot read enrollment token or token exceeds size limit", "",
         "holds 4097 bytes, more than 4096"},
        {"Empty", " \n\t", "enrollment token is empty", "", "holds only white space"},
        {"BlankInside", "to ken", "enrollment token must be one printable ASCII value without whitespace", "",
         "holds a byte other than printable ASCII (0x20) at offset 2"},
        {"NonASCII", "tok\xC3\xA9", "enrollment token must be one printable ASCII value without whitespace", "",
         "holds a byte other than printable ASCII (0xc3) at offset 3"},
    }),
    [](const ::testing::TestParamInfo<TokenRow>& info) { return std::string(info.param.name); });

TEST(ReadEnrollmentTokenStreamTest, NeedsAnInputStreamForDash) {
  auto r = readEnrollmentToken("-", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enrollment token input is unavailable");
}

class EnrollDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  void answer(int status, std::string body) {
    // Captures by value, because the handler runs on a later request, when answer() has returned
    // and its parameters are gone.
    server.server().Post("/tenant/api/v1/devices/enroll", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  enrollmentOptions options() {
    enrollmentOptions o = baseOptions(dir.path());
    // The handler's path shows how this must be joined: /tenant/api/v1/devices/enroll, keeping the
    // path prefix without doubling the slash.
    o.ControlURL = server.base() + "/tenant/";
    o.CACert = cert.certPath;
    return o;
  }
  // The order of these members matters: cert is made from dir's path and server from cert.
  // Destruction runs in reverse, so the server goes first.
  testing::ScratchDir dir;
  testing::TestCertificate cert = testing::makeTestCertificate(dir.path());
  testing::TestHTTPSServer server{cert};
};

TEST_F(EnrollDeviceTest, WritesAPrivateClientConfiguration) {
  answer(201, answerBody("client"));
  enrollmentOptions o = options();
  o.RouteSync = true;
  std::istringstream token("  tok-1\n");
  auto r = enrollDevice(Background(), o, &token);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DeviceID, kID);
  EXPECT_EQ(r->FixedIP, "10.20.0.7");
  EXPECT_EQ(r->Role, "client");
  EXPECT_EQ(r->Path, o.Output);
  struct stat info{};
  ASSERT_EQ(::stat(o.Output.c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly owner read and
  // write; the file holds the password.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::string text = testing::readFile(o.Output);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"device_id\""), std::string::npos) << "two-space indent";
  auto doc = parseJson(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["device_id"], kID);
  EXPECT_EQ((*doc)["account_id"], "acct");
  EXPECT_EQ((*doc)["server_host"], "vpn.example.test");
  EXPECT_EQ((*doc)["server_port"], 443);
  EXPECT_EQ((*doc)["username"], std::string("device_") + kID);
  EXPECT_EQ((*doc)["password"], "secret");
  EXPECT_EQ((*doc)["local_ip"], "10.20.0.7");
  EXPECT_EQ((*doc)["ca_cert_file"], cert.certPath);
  EXPECT_EQ((*doc)["verify_cert"], true);
  EXPECT_EQ((*doc)["set_default_route"], false);
  EXPECT_EQ((*doc)["auto_connect"], false);
  EXPECT_EQ((*doc)["route_sync"]["enabled"], true);
  EXPECT_EQ((*doc)["route_sync"]["control_url"], o.ControlURL);
}

// The role in the server's answer overrides the option: RouteSync is requested, yet a gateway gets
// a disabled section without a control_url.
TEST_F(EnrollDeviceTest, AGatewayNeverGetsRouteSynchronisation) {
  answer(201, answerBody("gateway"));
  enrollmentOptions o = options();
  o.RouteSync = true;
  std::istringstream token("tok");
  auto r = enrollDevice(Background(), o, &token);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Role, "gateway");
  auto doc = parseJson(testing::readFile(o.Output));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["route_sync"]["enabled"], false);
  EXPECT_FALSE((*doc)["route_sync"].contains("control_url"));
}

// The body is valid and just the status is wrong, 200 where 201 is expected. The server may have
// used up the token by then, so the error warns against sending it again.
TEST_F(EnrollDeviceTest, ARejectedExchangeWarnsAboutTheTokenAndRemovesTheReservedFile) {
  answer(200, answerBody("client"));
  enrollmentOptions o = options();
  std::istringstream token("tok");
  auto r = enrollDevice(Background(), o, &token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "enrollment_rejected_uncertain; token may have been consumed: do not replay it; ask an administrator to "
            "inspect the device and rotate its credentials or revoke it");
  EXPECT_NE(::access(o.Output.c_str(), F_OK), 0);
}

// The server would accept the request, so the failure comes from reserving the output. The link
// points to a missing target: a create that followed it would succeed and make target.json.
TEST_F(EnrollDeviceTest, NeverReplacesAnExistingEntryOrFollowsALink) {
  answer(201, answerBody("client"));
  enrollmentOptions o = options();
  testing::writeFile(o.Output, "keep");
  std::string target = dir.file("target.json");
  std::string link = dir.file("link.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The list copies both paths before the loop starts, so assigning o.Output inside it does not
  // disturb the iteration.
  for (const std::string& out : {o.Output, link}) {
    o.Output = out;
    std::istringstream token("tok");
    auto r = enrollDevice(Background(), o, &token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "cannot reserve output file: it must not exist and its parent directory must already be writable");
  }
  // The refused attempt must not truncate the file, nor delete it while cleaning up.
  EXPECT_EQ(testing::readFile(dir.file("device.json")), "keep");
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tessaro
