/*
 * Checks enrollment in three layers: ValidateEnrollment on a filled structure,
 * decodeEnrollmentResponse on JSON text, and Enroll over HTTPS against a local server.
 * validResponse and validBody describe the same good device, and the validation rows alter the
 * first to provoke a refusal. The exchange tests must register a handler before calling enroll().
 * They compare whole messages, because the code tells a rejected exchange from one whose outcome
 * is unknown.
 */
#include "control/enrollment.h"

#include <gtest/gtest.h>

#include <functional>

#include "control/tls_fixture.h"
#include "fakes/hostile_json.h"
#include "runtime/json.h"

namespace tessaro::control {
namespace {

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Passes validation for the account, name and version the tests ask for. The initialisers are
// positional, so they must follow Device's member order.
EnrollmentResponse validResponse() {
  EnrollmentResponse r;
  r.device = Device{kID, "acct", "laptop", "client", std::string("device_") + kID, "10.20.0.7", "1.2.27", 1, 1700000000, 0, 0};
  r.credentials = Credentials{std::string("device_") + kID, "secret"};
  return r;
}

struct ValidationRow {
  const char* name;
  std::function<void(EnrollmentResponse&)> change;
  bool clientOnly;
  const char* error;  // "" for success
};

class ValidateEnrollmentTest : public ::testing::TestWithParam<ValidationRow> {};

TEST_P(ValidateEnrollmentTest, ChecksEveryField) {
  EnrollmentResponse r = validResponse();
  GetParam().change(r);
  Error err = ValidateEnrollment(r, "acct", "laptop", "1.2.27", GetParam().clientOnly);
  EXPECT_EQ(err.message(), GetParam().error);
}

const char* const kBad = "enrollment_response_invalid";

INSTANTIATE_TEST_SUITE_P(
    Rows, ValidateEnrollmentTest,
    ::testing::ValuesIn(std::vector<ValidationRow>{
        {"Valid", [](EnrollmentResponse&) {}, true, ""},
        {"PrivateGatewayAcceptedWhenNotClientOnly", [](EnrollmentResponse& r) { r.device.role = "gateway"; }, false, ""},
        {"GatewayRefusedWhenClientOnly", [](EnrollmentResponse& r) { r.device.role = "gateway"; }, true,
         "enrollment_gateway_role_unsupported"},
        {"GatewayWithBadIPIsInvalidFirst", [](EnrollmentResponse& r) { r.device.role = "gateway"; r.device.fixed_ip = "127.0.0.2"; }, true, kBad},
        {"UpperCaseID", [](EnrollmentResponse& r) {
           // Both usernames change along with the id; otherwise the row could fail on their
           // mismatch and not on the upper-case letters.
           r.device.id = "0123456789ABCDEF0123456789abcdef";
           r.device.username = r.credentials.username = "device_" + r.device.id; }, false, kBad},
        {"ShortID", [](EnrollmentResponse& r) { r.device.id = "0123"; r.device.username = r.credentials.username = "device_0123"; }, false, kBad},
        {"OtherAccount", [](EnrollmentResponse& r) { r.device.account_id = "other"; }, false, kBad},
        {"OtherName", [](EnrollmentResponse& r) { r.device.name = "Laptop"; }, false, kBad},
        {"UnknownRole", [](EnrollmentResponse& r) { r.device.role = "admin"; }, false, kBad},
        {"CredentialUserDiffers", [](EnrollmentResponse& r) { r.credentials.username = "device_x"; }, false, kBad},
        {"EmptyPassword", [](EnrollmentResponse& r) { r.credentials.password = ""; }, false, kBad},
        {"OverlongPassword", [](EnrollmentResponse& r) { r.credentials.password = std::string(4097, 'p'); }, false, kBad},
        {"LongestPassword", [](EnrollmentResponse& r) { r.credentials.password = std::string(4096, 'p'); }, false, ""},
        {"LeadingZeroIP", [](EnrollmentResponse& r) { r.device.fixed_ip = "010.0.0.1"; }, false, kBad},
        {"MappedIPv6", [](EnrollmentResponse& r) { r.device.fixed_ip = "::ffff:10.0.0.1"; }, false, kBad},
        {"LoopbackIP", [](EnrollmentResponse& r) { r.device.fixed_ip = "127.0.0.2"; }, false, kBad},
        {"LinkLocalIP", [](EnrollmentResponse& r) { r.device.fixed_ip = "169.254.1.1"; }, false, kBad},
        {"BroadcastIP", [](EnrollmentResponse& r) { r.device.fixed_ip = "255.255.255.255"; }, false, kBad},
        {"OtherVersion", [](EnrollmentResponse& r) { r.device.client_version = "1.2.26"; }, false, kBad},
        {"NoCredentialVersion", [](EnrollmentResponse& r) { r.device.credential_version = 0; }, false, kBad},
        {"NoCreationTime", [](EnrollmentResponse& r) { r.device.created_at = 0; }, false, kBad},
        {"Revoked", [](EnrollmentResponse& r) { r.device.revoked_at = 5; }, false, kBad},
    }),
    [](const ::testing::TestParamInfo<ValidationRow>& info) { return std::string(info.param.name); });

TEST(DecodeEnrollmentResponseTest, IgnoresUnknownMembersAndRefusesWrongTypes) {
  // Most members are missing and decoding still succeeds: it looks at syntax and types, and leaves
  // completeness to ValidateEnrollment.
  auto ok = decodeEnrollmentResponse(R"({"device":{"id":"x","created_at":5,"extra":[1]},"credentials":{"password":"p"},"more":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->device.id, "x");
  EXPECT_EQ(ok->device.created_at, 5);
  EXPECT_EQ(ok->credentials.password, "p");
  // A number sent as a string must not be converted, and text after a complete object must not be
  // ignored.
  for (const char* body : {R"({"device":{"id":5}})", R"({"device":[]})", R"({"device":{"created_at":"5"}})", "[]",
                           "{", R"({"device":{}} x)"}) {
    auto bad = decodeEnrollmentResponse(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().message(), kBad);
  }
}

// The JSON form of validResponse, so a 201 with this body gets through both decoding and
// validation.
std::string validBody() {
  return std::string(R"({"device":{"id":")") + kID + R"(","account_id":"acct","name":"laptop","role":"client","username":"device_)" + kID +
         R"(","fixed_ip":"10.20.0.7","client_version":"1.2.27","credential_version":1,"created_at":1700000000,"last_seen_at":0,"revoked_at":0},"credentials":{"username":"device_)" +
         kID + R"(","password":"secret"}})";
}

class EnrollExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  // Asks for the account, name and version that validBody carries. With trust false no CA file is
  // named, so the server's test certificate is not accepted.
  Result<EnrollmentResponse> enroll(const ContextPtr& ctx = Background(), bool trust = true) {
    auto tls = enrollmentTLS(trust ? cert.certPath : "");
    if (!tls) return Fail(tls.error());
    return Enroll(ctx, server.base() + "/api/v1/devices/enroll", *tls, "acct", "laptop", "1.2.27", "tok-123", true);
  }
  void answer(int status, std::string body, std::string location = "") {
    server.server().Post("/api/v1/devices/enroll", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(body, "application/json");
    });
  }
  // cert needs dir's path and server needs cert, so these members must stay in this order.
  testing::ScratchDir dir;
  testing::TestCertificate cert = testing::makeTestCertificate(dir.path());
  testing::TestHTTPSServer server{cert};
};

TEST_F(EnrollExchangeTest, SendsTheTokenAndBodyAndAcceptsACreatedAnswer) {
  std::string auth, type, body;
  // Capturing by reference works because enroll() waits for the answer: the strings are filled
  // before they are checked.
  server.server().Post("/api/v1/devices/enroll", [&](const httplib::Request& req, httplib::Response& res) {
    auth = req.get_header_value("Authorization");
    type = req.get_header_value("Content-Type");
    body = req.body;
    res.status = 201;
    res.set_content(validBody(), "application/json");
  });
  auto r = enroll();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->device.fixed_ip, "10.20.0.7");
  EXPECT_EQ(r->credentials.password, "secret");
  EXPECT_EQ(auth, "Bearer tok-123");
  EXPECT_EQ(type, "application/json");
  // Compared as text, so key order and the absence of white space count too. The token is in the
  // header and not in the body.
  EXPECT_EQ(body, R"({"account_id":"acct","client_version":"1.2.27","name":"laptop"})");
}

TEST_F(EnrollExchangeTest, MapsServerAnswersToStableCodes) {
  struct Case {
    int status;
    std::string body;
    std::string location;
    const char* code;
  };
  // A redirect counts as an uncertain outcome, whether it points to another address (301) or to a
  // path on the same server (307). The 70000 blanks precede a valid body and are legal JSON, so
  // size alone causes that refusal. The last body decodes but lacks most fields, so validation
  // refuses it.
  std::vector<Case> cases = {
      {200, validBody(), "", "enrollment_rejected_uncertain"},
      {202, validBody(), "", "enrollment_rejected_uncertain"},
      {301, "", "https://127.0.0.1:1/elsewhere", "enrollment_outcome_uncertain"},
      {307, "", "/elsewhere", "enrollment_outcome_uncertain"},
      {201, std::string(70000, ' ') + validBody(), "", "enrollment_response_limit_uncertain"},
      {201, "{not json", "", "enrollment_response_invalid"},
      {201, R"({"device":)" + fakes::nestedArrays() + "}", "",
       "enrollment_response_invalid: enrollment answer nested too deeply"},
      {201, R"({"device":{"role":"client"}})", "", "enrollment_response_invalid"},
  };
  size_t index = 0;
  // One handler serves all cases: it reads index by reference, and the loop advances index after
  // enroll() has returned.
  server.server().Post("/api/v1/devices/enroll", [&](const httplib::Request&, httplib::Response& res) {
    const Case& c = cases[index];
    res.status = c.status;
    if (!c.location.empty()) res.set_header("Location", c.location);
    res.set_content(c.body, "application/json");
  });
  for (; index < cases.size(); ++index) {
    auto r = enroll();
    ASSERT_FALSE(r) << index;
    EXPECT_EQ(r.error().message(), cases[index].code) << "case " << index;
  }
}

TEST_F(EnrollExchangeTest, ABodyOfExactlyTheLimitIsRead) {
  std::string body = validBody();
  // Trailing blanks are legal JSON, so the padding changes nothing but the size. The subtraction
  // is unsigned and relies on validBody() being shorter than the limit.
  answer(201, body + std::string(kMaxEnrollmentResponseBytes - body.size(), ' '));
  auto r = enroll();
  EXPECT_TRUE(r) << r.error().message();
}

// The server has a good answer ready both times. A certificate that is not trusted and a context
// cancelled before the call give the same code.
TEST_F(EnrollExchangeTest, UntrustedServerAndEndedContextAreUncertain) {
  answer(201, validBody());
  auto untrusted = enroll(Background(), false);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "enrollment_outcome_uncertain");
  auto cancelled = WithCancel(Background());
  cancelled.cancel();
  auto r = enroll(cancelled.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enrollment_outcome_uncertain");
}

}  // namespace
}  // namespace tessaro::control
