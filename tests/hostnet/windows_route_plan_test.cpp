// Route specifications, prefixes and owned-route safety on the Windows side,
// and the PowerShell scripts the backend sends (checked against the literal
// texts, through the scripted command runner).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/hostile_json.h"
#include "hostnet/network_windows_journal.h"
#include "hostnet/windows_route_plan.h"
#include "platform/powershell.h"
#include "manager_fixture.h"

namespace tessaro {
namespace {

// Follows a route from user text to a PowerShell command and back. The first tests give literal
// values to newWindowsRouteSpec, windowsRoutePrefix and the two validation steps, and compare
// results and error texts exactly. The later ones drive the backend over a fake command runner: a
// reply is registered for an exact argument list before the call, so the script text must match
// character for character. Most owned-route tests start from safeRoute(), whose values are written
// out again in the expected keys, messages and scripts and have to change together with them.
const std::string kGUID = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";

windowsOwnedRoute safeRoute() {
  return windowsOwnedRoute{{"10.8.0.0", "255.255.0.0", "192.168.1.1", 7, 25}, kGUID, "NetMgmt", "ActiveStore"};
}

// ---- targets and new specifications

struct TargetCase {
  std::string target;
  std::string gateway;
  std::string destination;
  std::string netmask;
  // Differs from the gateway given only where the input carries spaces around the address.
  std::string canonicalGateway;
};

class NewWindowsRouteSpecAccepts : public ::testing::TestWithParam<TargetCase> {};

// Index 3 and metric 10 must come through unchanged, so the rows need to vary only the address
// text.
TEST_P(NewWindowsRouteSpecAccepts, ClearsHostBitsAndWritesDottedMask) {
  const auto& c = GetParam();
  auto spec = newWindowsRouteSpec(c.target, c.gateway, 3, 10);
  // Has to be an ASSERT: the lines after it dereference the result, which holds no spec on
  // failure.
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->Destination, c.destination);
  EXPECT_EQ(spec->Netmask, c.netmask);
  EXPECT_EQ(spec->Gateway, c.canonicalGateway);
  EXPECT_EQ(spec->InterfaceIndex, 3);
  EXPECT_EQ(spec->Metric, 10);
}

INSTANTIATE_TEST_SUITE_P(Targets, NewWindowsRouteSpecAccepts,
                         ::testing::ValuesIn(std::vector<TargetCase>{
                             {"10.1.2.3/8", "10.0.0.1", "10.0.0.0", "255.0.0.0", "10.0.0.1"},
                             {"10.1.2.3", "10.0.0.1", "10.1.2.3", "255.255.255.255", "10.0.0.1"},
                             {"  172.16.9.9/12\t", " 0.0.0.0 ", "172.16.0.0", "255.240.0.0", "0.0.0.0"},
                             {"0.0.0.0/0", "10.0.0.1", "0.0.0.0", "0.0.0.0", "10.0.0.1"},
                             {"128.0.0.0/1", "0.0.0.0", "128.0.0.0", "128.0.0.0", "0.0.0.0"},
                         }));

struct RefusedCase {
  std::string target;
  std::string gateway;
  // Signed, so that a row can carry a negative index or metric to the check.
  int index;
  int metric;
  std::string error;
};

class NewWindowsRouteSpecRefuses : public ::testing::TestWithParam<RefusedCase> {};

// The whole message is compared, because it quotes the rejected value and so tells which argument
// was at fault.
TEST_P(NewWindowsRouteSpecRefuses, WithItsMessage) {
  const auto& c = GetParam();
  auto spec = newWindowsRouteSpec(c.target, c.gateway, c.index, c.metric);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), c.error);
}

// Each row spoils one argument and keeps the others valid, so its message can come from one check
// only. The target of two spaces counts as empty, which shows that trimming comes before the
// emptiness check.
INSTANTIATE_TEST_SUITE_P(
    BadInput, NewWindowsRouteSpecRefuses,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        {"  ", "10.0.0.1", 1, 1, "Windows route target is empty"},
        {"10.0.0.0/8", "", 1, 1, "invalid Windows route gateway \"\""},
        {"10.0.0.0/8", "10.0.0", 1, 1, "invalid Windows route gateway \"10.0.0\""},
        {"10.0.0.0/8", "10.0.0.1", -1, 1, "invalid Windows interface index -1"},
        {"10.0.0.0/8", "10.0.0.1", 1, -5, "invalid Windows route metric -5"},
        {"10.0.0.0/33", "10.0.0.1", 1, 1, "invalid Windows IPv4 route target \"10.0.0.0/33\""},
        {"fe80::1", "10.0.0.1", 1, 1, "invalid Windows IPv4 route target \"fe80::1\""},
        {"example.com", "10.0.0.1", 1, 1, "invalid Windows IPv4 route target \"example.com\""},
    }));

// ---- prefixes and spec checks

TEST(WindowsRoutePrefix, ClearsHostBitsAndCountsMaskBits) {
  auto p = windowsRoutePrefix({"10.1.2.3", "255.255.0.0", "0.0.0.0", 1, 1});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, "10.1.0.0/16");
  auto host = windowsRoutePrefix({"10.1.2.3", "255.255.255.255", "0.0.0.0", 1, 1});
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "10.1.2.3/32");
}

TEST(WindowsRoutePrefix, RefusesAMaskWithAHoleAndReportsSpecChecksInOrder) {
  auto p = windowsRoutePrefix({"10.0.0.0", "255.0.255.0", "0.0.0.0", 1, 1});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "Windows route netmask \"255.0.255.0\" is not contiguous");

  // Every field is wrong: the destination is reported first, then each in turn.
  windowsRouteSpec spec{"x", "y", "z", -1, -1};
  EXPECT_EQ(validateWindowsRouteSpec(spec).message(), "invalid Windows route destination \"x\"");
  // Repairing one field at a time moves the report on to the next check. This pins the order
  // destination, netmask, gateway, index, metric.
  spec.Destination = "1.2.3.4";
  EXPECT_EQ(validateWindowsRouteSpec(spec).message(), "invalid Windows route netmask \"y\"");
  spec.Netmask = "255.0.0.0";
  EXPECT_EQ(validateWindowsRouteSpec(spec).message(), "invalid Windows route gateway \"z\"");
  spec.Gateway = "0.0.0.0";
  EXPECT_EQ(validateWindowsRouteSpec(spec).message(), "invalid Windows interface index -1");
  // Zero is the lowest index that passes here. An owned route needs more: the IndexZero row below
  // is refused.
  spec.InterfaceIndex = 0;
  EXPECT_EQ(validateWindowsRouteSpec(spec).message(), "invalid Windows route metric -1");
  spec.Metric = 0;
  // An Error that converts to false means success, here and in the backend tests.
  EXPECT_FALSE(validateWindowsRouteSpec(spec));
}

TEST(WindowsOwnedRouteKey, IsPrefixAndIndexAndEmptyPrefixForAnInvalidSpec) {
  // Gateway and metric are not part of the key: two routes to the same prefix on the same
  // interface get the same key even if those differ.
  EXPECT_EQ(windowsOwnedRouteKey(safeRoute()), "10.8.0.0/16|7");
  auto bad = safeRoute();
  bad.Spec.Netmask = "255.0.255.0";
  // The key is a plain string with no way to report an error, so an invalid mask leaves the prefix
  // part empty and keeps the index.
  EXPECT_EQ(windowsOwnedRouteKey(bad), "|7");
}

// ---- owned-route safety

struct SafetyCase {
  // Becomes part of the test's name through the generator at the end of the list, so it must be
  // unique and hold only letters, digits or underscores.
  std::string name;
  // A plain function pointer, so the lambdas in the rows cannot capture. They can still use kGUID
  // because it lives at namespace scope.
  void (*mutate)(windowsOwnedRoute&);
  // False stands for the "unsafe" message in particular; a spoiled field that the spec check
  // already rejects does not belong in this table.
  bool safe;
};

class WindowsOwnedRouteSafety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(WindowsOwnedRouteSafety, AcceptsOnlyRoutesThatCannotHurtTheHost) {
  auto route = safeRoute();
  GetParam().mutate(route);
  Error err = route.validate();
  if (GetParam().safe) {
    EXPECT_FALSE(err) << err.message();
  } else {
    ASSERT_TRUE(err);
    // The expected text is built from the route after its change, so the message must show the
    // offending value.
    EXPECT_EQ(err.message(), "unsafe Windows owned route " + describeWindowsOwnedRoute(route));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, WindowsOwnedRouteSafety,
    ::testing::ValuesIn(std::vector<SafetyCase>{
        {"Baseline", [](windowsOwnedRoute&) {}, true},
        {"Metric65535", [](windowsOwnedRoute& r) { r.Spec.Metric = 65535; }, true},
        {"SplitDefaultHalf",
         [](windowsOwnedRoute& r) { r.Spec = {"128.0.0.0", "128.0.0.0", "0.0.0.0", 7, 5}; }, true},
        {"DefaultRoute", [](windowsOwnedRoute& r) { r.Spec = {"0.0.0.0", "0.0.0.0", "10.0.0.1", 7, 5}; }, false},
        {"IndexZero", [](windowsOwnedRoute& r) { r.Spec.InterfaceIndex = 0; }, false},
        {"Metric65536", [](windowsOwnedRoute& r) { r.Spec.Metric = 65536; }, false},
        {"NonContiguousMask", [](windowsOwnedRoute& r) { r.Spec.Netmask = "255.0.255.0"; }, false},
        {"OtherProtocol", [](windowsOwnedRoute& r) { r.Protocol = "Local"; }, false},
        {"OtherStore", [](windowsOwnedRoute& r) { r.PolicyStore = "PersistentStore"; }, false},
        {"GUIDInCapitals", [](windowsOwnedRoute& r) { r.InterfaceGUID = "6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B"; }, false},
        {"GUIDInBraces", [](windowsOwnedRoute& r) { r.InterfaceGUID = "{" + kGUID + "}"; }, false},
        {"GUIDMissing", [](windowsOwnedRoute& r) { r.InterfaceGUID.clear(); }, false},
    }),
    [](const auto& info) { return info.param.name; });

TEST(WindowsOwnedRouteSafety, ReportsSpecErrorsBeforeSafetyAndPrintsFieldNames) {
  auto route = safeRoute();
  // The gateway cannot be read at all, so the spec check answers first with its own message and
  // the safety check has no say.
  route.Spec.Gateway = "nope";
  EXPECT_EQ(route.validate().message(), "invalid Windows route gateway \"nope\"");
  route = safeRoute();
  route.Protocol = "Local";
  EXPECT_EQ(route.validate().message(),
            "unsafe Windows owned route {Spec:{Destination:10.8.0.0 Netmask:255.255.0.0 Gateway:192.168.1.1 "
            "InterfaceIndex:7 Metric:25} InterfaceGUID:" +
                kGUID + " Protocol:Local PolicyStore:ActiveStore}");
}

// Inside a single-quoted PowerShell string the apostrophe is the only special character, and
// doubling it writes one. In the second case the three leading apostrophes are the opening quote
// and one doubled apostrophe, so the semicolon and the command after it stay text. Backslashes are
// left as they are.
TEST(PowerShellQuote, DoublesApostrophesSoTextCannotLeaveTheLiteral) {
  EXPECT_EQ(powerShellLiteral("it's"), "'it''s'");
  EXPECT_EQ(powerShellLiteral("'; Remove-Item C:\\ #"), "'''; Remove-Item C:\\ #'");
  EXPECT_EQ(powerShellLiteral(""), "''");
}

// ---- the PowerShell backend over a scripted runner

const std::string kPrelude =
    "$ErrorActionPreference = 'Stop'; $ProgressPreference = 'SilentlyContinue'; [Console]::OutputEncoding = "
    "New-Object System.Text.UTF8Encoding($false); ";

// Prelude and script travel as one argument after -Command. The prelude's 'Stop' turns cmdlet
// errors into terminating ones, and the encoding without a byte order mark keeps stray bytes out
// of the output that List parses.
std::vector<std::string> powershellArgv(const std::string& script) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", kPrelude + script};
}

// An interface index alone does not prove identity, so the adapter holding index 7 must also have
// the recorded GUID. Windows reports it in braces and capitals; Trim and ToLowerInvariant bring it
// to the form of kGUID before comparing.
const std::string kAdapterCheck =
    "$adapter = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.ifIndex -eq 7 }); if ($adapter.Count -ne 1 -or "
    "([string]$adapter[0].InterfaceGuid).Trim('{}').ToLowerInvariant() -ne '" +
    kGUID + "') { throw 'Windows route adapter identity changed' }; ";
// Get-NetRoute raises an error when nothing matches. The catch swallows only that one and rethrows
// the rest, so a failed query is never taken for "no such route". The outer @( ) makes Count
// usable for zero, one or many results.
const std::string kPrefixQuery =
    "@(try { Get-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix '10.8.0.0/16' "
    "-InterfaceIndex 7 -ErrorAction Stop } catch { if ($_.FullyQualifiedErrorId -notlike "
    "'CmdletizationQuery_NotFound*') { throw } })";

struct BackendFixture : ::testing::Test {
  // Declared before the backend, which keeps a pointer into it: members are built in this order
  // and destroyed in reverse.
  testing_hostnet::ManagerOverFake m;
  windowsPowerShellRouteBackend backend{&m.nm};
};

// Every script runs behind the prelude, within the network command limit,
// with its error output read together with its output; a failure carries
// the trimmed output.
TEST_F(BackendFixture, ScriptsRunBehindThePreludeWithinTheCommandLimit) {
  m.fake->onArgv(powershellArgv("Get-Date"), FakeCommandRunner::Reply::ok("today\n"));
  auto out = m.nm.windowsPowerShell("Get-Date");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "today\n");
  // A copy, so the checks below do not depend on the fake's list, which grows with the next
  // command.
  const auto call = m.fake->calls().at(0);
  EXPECT_TRUE(call.mergeOutput);
  ASSERT_TRUE(call.timeout.has_value());
  EXPECT_LE(*call.timeout, std::chrono::seconds(20));

  m.fake->onArgv(powershellArgv("Get-Nothing"), FakeCommandRunner::Reply::exit(1, "  no such cmdlet \n"));
  auto failed = m.nm.windowsPowerShell("Get-Nothing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Windows network command: exit status 1; output: no such cmdlet");
}

// Looking for an existing route and creating the new one share a single script, which leaves no
// second process start between check and change.
TEST_F(BackendFixture, AddChecksAdapterAndRefusesAnExistingRouteInTheSameScript) {
  std::string script = kAdapterCheck + "$existing = " + kPrefixQuery +
                       "; if ($existing.Count -ne 0) { throw 'Windows route appeared after ownership preflight' }; "
                       "New-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix '10.8.0.0/16' "
                       "-InterfaceIndex 7 -NextHop '192.168.1.1' -RouteMetric 25 -Protocol NetMgmt -ErrorAction Stop "
                       "| Out-Null";
  m.fake->onArgv(powershellArgv(script), FakeCommandRunner::Reply::ok());
  EXPECT_FALSE(backend.Add(safeRoute()));
  EXPECT_TRUE(m.fake->unexpected().empty());
  // One call proves that the adapter check did not run as a command of its own.
  EXPECT_EQ(m.fake->calls().size(), 1u);
}

// Prefix and index select the candidates; next hop, metric and protocol must then match too. With
// any count other than one the script throws before Remove-NetRoute, so a route that was altered
// since it was added stays in place.
TEST_F(BackendFixture, DeleteRemovesOnlyTheOneExactlyMatchingRoute) {
  std::string script = kAdapterCheck + "$owned = @(" + kPrefixQuery +
                       " | Where-Object { $_.NextHop -eq '192.168.1.1' -and $_.RouteMetric -eq 25 -and "
                       "[string]$_.Protocol -eq 'NetMgmt' }); if ($owned.Count -ne 1) { throw 'Windows owned route "
                       "changed before deletion' }; $owned[0] | Remove-NetRoute -Confirm:$false -ErrorAction Stop";
  m.fake->onArgv(powershellArgv(script), FakeCommandRunner::Reply::ok());
  EXPECT_FALSE(backend.Delete(safeRoute()));
  EXPECT_TRUE(m.fake->unexpected().empty());
}

TEST_F(BackendFixture, UnsafeRoutesNeverReachPowerShell) {
  // Any command would now succeed, so the errors expected below can only come from the check made
  // before PowerShell is started.
  m.fake->allowUnexpected(FakeCommandRunner::Reply::ok());
  auto route = safeRoute();
  route.Spec = {"0.0.0.0", "0.0.0.0", "10.0.0.1", 7, 1};
  EXPECT_TRUE(backend.Add(route));
  EXPECT_TRUE(backend.Delete(route));
  route = safeRoute();
  route.InterfaceGUID = "{" + kGUID + "}";
  EXPECT_TRUE(backend.Add(route));
  EXPECT_TRUE(m.fake->calls().empty());
}

TEST_F(BackendFixture, AFailingScriptReportsItsCauseAndTrimmedOutput) {
  // The script text does not matter here, so every command gets the same failure.
  m.fake->onAny([](const CommandSpec&) {
    return FakeCommandRunner::Reply::exit(1, "  Windows route adapter identity changed\r\n");
  });
  Error err = backend.Add(safeRoute());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Windows network command: exit status 1; output: Windows route adapter identity changed");
  // The message is wrapped, yet the cause must stay recognisable to callers that test for it by
  // kind.
  EXPECT_TRUE(errorIs(err, ErrCommandExit));
}

// Joins each route to its adapter by index; without a matching adapter the GUID becomes an empty
// string. Passing the records with -InputObject and not through a pipe keeps the output a JSON
// array even for one record or none.
const std::string kListScript =
    "$adapters = @(Get-NetAdapter -IncludeHidden); $routes = @(try { Get-NetRoute -AddressFamily IPv4 -PolicyStore "
    "ActiveStore -ErrorAction Stop } catch { if ($_.FullyQualifiedErrorId -notlike 'CmdletizationQuery_NotFound*') { "
    "throw } }); $records = @($routes | ForEach-Object { $r = $_; $a = @($adapters | Where-Object { $_.ifIndex -eq "
    "$r.InterfaceIndex })[0]; [PSCustomObject]@{ Prefix = [string]$r.DestinationPrefix; Gateway = [string]$r.NextHop; "
    "InterfaceIndex = [int]$r.InterfaceIndex; Metric = [int]$r.RouteMetric; InterfaceGUID = [string]$a.InterfaceGuid; "
    "Protocol = [string]$r.Protocol } }); ConvertTo-Json -InputObject $records -Compress -Depth 4";

TEST_F(BackendFixture, ListTurnsEveryRecordIntoANormalisedOwnedRoute) {
  m.fake->onArgv(powershellArgv(kListScript),
                 FakeCommandRunner::Reply::ok(
                     R"([{"Prefix":"0.0.0.0/1","Gateway":"0.0.0.0","InterfaceIndex":12,"Metric":5,)"
                     R"("InterfaceGUID":"{6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B}","Protocol":"NetMgmt"},)"
                     R"({"Prefix":"192.168.1.7/24","Gateway":"192.168.1.1","InterfaceIndex":3,"Metric":0,)"
                     R"("InterfaceGUID":"","Protocol":"Dhcp"}])"
                     "\r\n"));
  auto routes = backend.List();
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0], (windowsOwnedRoute{{"0.0.0.0", "128.0.0.0", "0.0.0.0", 12, 5}, kGUID, "NetMgmt", "ActiveStore"}));
  EXPECT_EQ((*routes)[1],
            (windowsOwnedRoute{{"192.168.1.0", "255.255.255.0", "192.168.1.1", 3, 0}, "", "Dhcp", "ActiveStore"}));
}

TEST_F(BackendFixture, ListStopsAtUnparsableOutputOrTheFirstBadRecord) {
  // The argument list is the same for every List call, so each reply is registered for one use
  // just before the call that takes it.
  m.fake->onceArgv(powershellArgv(kListScript), FakeCommandRunner::Reply::ok("WARNING: something\n[]"));
  auto garbled = backend.List();
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("parse Windows route table: ")) << garbled.error().message();
  // Past its limits the reason is said.
  m.fake->onceArgv(powershellArgv(kListScript), FakeCommandRunner::Reply::ok("[" + fakes::nestedArrays() + "]"));
  EXPECT_EQ(backend.List().error().message(), "parse Windows route table: Windows route table answer nested too deeply");
  // Spaces are legal between JSON brackets, so only the size can be refused. The two brackets take
  // the text two bytes past the limit.
  m.fake->onceArgv(powershellArgv(kListScript),
                   FakeCommandRunner::Reply::ok("[" + std::string(JsonLimits{}.maxBytes, ' ') + "]"));
  EXPECT_EQ(backend.List().error().message(), "parse Windows route table: Windows route table answer exceeds 2097152 bytes");

  m.fake->onceArgv(powershellArgv(kListScript),
                   FakeCommandRunner::Reply::ok(R"([{"Prefix":"10.0.0.0/8","Gateway":"on-link","InterfaceIndex":1,)"
                                                R"("Metric":1,"InterfaceGUID":"","Protocol":"NetMgmt"}])"));
  // One unreadable record fails the whole listing; it is not skipped.
  auto bad = backend.List();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid Windows route gateway \"on-link\"");

  // An empty table is a valid answer and must not be confused with a failure.
  m.fake->onceArgv(powershellArgv(kListScript), FakeCommandRunner::Reply::ok("[]"));
  auto empty = backend.List();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

// ---- adapter GUID

TEST_F(BackendFixture, AdapterGUIDIsNormalisedAndChecked) {
  const std::string script =
      "$a = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.ifIndex -eq 12 }); if ($a.Count -ne 1) { throw "
      "'Windows adapter unavailable' }; Write-Output ([string]$a[0].InterfaceGuid)";
  m.fake->onceArgv(powershellArgv(script), FakeCommandRunner::Reply::ok("{6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B}\r\n"));
  auto guid = m.nm.windowsAdapterGUID(12);
  ASSERT_TRUE(guid) << guid.error().message();
  EXPECT_EQ(*guid, kGUID);

  // The command succeeds but prints only a line end, so the refusal comes from checking the text
  // and not from the exit status.
  m.fake->onceArgv(powershellArgv(script), FakeCommandRunner::Reply::ok("\r\n"));
  auto empty = m.nm.windowsAdapterGUID(12);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Windows adapter GUID is invalid");

  // No reply is registered for index 0. The empty list of unexpected commands at the end shows
  // that it is refused before any script runs.
  auto zero = m.nm.windowsAdapterGUID(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid Windows adapter index");
  EXPECT_TRUE(m.fake->unexpected().empty());
}

}  // namespace
}  // namespace tessaro
