// Writes the seed corpora (corpus/<target>/) from valid messages, built with
// the project's own encoders where it has them, so the seeds follow the
// formats when they change. Run from the build: make_seed_corpus <corpus dir>.
// Seeds found by fuzzing campaigns are added to the folders by hand and are
// not touched here.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gui_profile.h"
#include "control/route_sync_journal.h"
#include "dns/message_builder.h"
#include "gateway/gateway_manager.h"
#include "gateway/lanpair/transport.h"
#include "gateway/packet_helper.h"
#include "netexit/exit_sdk.h"
#include "netexit/exit_store.h"
#include "platform/darwin_route_msg.h"
#include "platform/mac_host_sim.h"
#include "platform/mac_host_state.h"

using namespace tessaro;
using Bytes = std::vector<uint8_t>;

namespace {

// Base folder of every path seed() writes. main sets it before it calls the first builder; while
// it is empty, seeds would land relative to the current directory.
std::filesystem::path root;

// Copies the characters as they are and adds no terminating zero, so text seeds end at their last
// character.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Keeps just the hexadecimal digits and pairs them up, so spaces in the literals are free
// grouping: "FF03 8057" gives the four bytes FF 03 80 57. Letters a to f count as digits wherever
// they stand, so the argument must hold nothing but hex and separators.
Bytes hex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  // The bound i + 1 stops before an unpaired last digit, which is dropped: "ABC" gives the single
  // byte AB.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The framing of FuzzInput::chunk().
Bytes chunk(const Bytes& b) {
  // The length goes first, high byte first: 300 bytes start with 01 2C, and an empty chunk is just
  // 00 00. It has 16 bits, so `b` must not exceed 65535 bytes or the reader would cut the input in
  // the wrong places.
  Bytes out{static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Concatenates without any framing, which suits selector bytes in front and the unframed rest at
// the end. In the calls below, {4} is a vector holding the one byte 4, whereas Bytes(4) would be
// four zero bytes.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frames each part on its own, so an empty part survives as 00 00. The ppp_negotiation seeds rely
// on that, because their harness takes an empty chunk as the moment to start IPCP.
Bytes chunks(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) {
    Bytes c = chunk(p);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// One piece of expandProgram(): repeat = count * 16 + 1.
Bytes repeatPiece(uint16_t count, std::string_view piece) {
  // The count is written high byte first, followed by the framed piece. Count 0 stands for one
  // copy and 4096 for 65537 copies, so the number of copies is always one more than a multiple of
  // 16.
  return join({{static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)}, chunk(bytes(piece))});
}

// Creates the target's folder when needed and replaces a seed of the same name, so names must be
// unique within a target. Binary mode keeps line endings and raw bytes exactly as built on every
// platform.
void seed(const std::string& target, const std::string& name, const Bytes& data) {
  auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

// SSTP packets: version 1.0, data (0) or control (1), 16-bit length with the header.
Bytes sstpData(const Bytes& frame) {
  // The length counts the four header bytes too: the 17-byte LCP request below is sent with length
  // 21 (00 15).
  const size_t n = frame.size() + 4;
  return join({{0x10, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, frame});
}

// The smallest control message: total length 8, a two-byte message type whose high byte is zero,
// and an attribute count of zero.
Bytes sstpControl(uint8_t type) { return {0x10, 0x01, 0x00, 0x08, 0x00, type, 0x00, 0x00}; }

void sstpSeeds() {
  const Bytes lcpRequest = hex("FF03C021 0101000D 0305C22381 010405DC");
  const Bytes echo = sstpControl(8);
  const Bytes disconnect = sstpControl(6);
  seed("sstp_session", "lcp_echo_disconnect", chunks({sstpData(lcpRequest), echo, disconnect}));
  // The four stray bytes come before a valid header, so the reader has to find the next packet
  // start by itself. The echo at the end shows whether it is back in step.
  seed("sstp_session", "garbage_then_resync", chunks({hex("ff ee 01 02"), hex("10 00 00 06 00 21"), echo}));
  // The first read ends after two of the four header bytes, so the reader has to keep a partial
  // header between reads.
  seed("sstp_session", "split_ipv4", chunks({hex("10 00"), hex("00 18 ff 03 00 21"), hex("45000014 00000000 40110000 0A000001 0A000002")}));
  // Type 77 is not an SSTP message type, so it takes the path for unknown control messages.
  seed("sstp_session", "abort_and_unknown", chunks({sstpControl(5), sstpControl(77)}));
}

void pppSeeds() {
  // The CHAP length 0018 is 24: four header bytes, the size byte 10, the 16 challenge bytes it
  // announces and a three-byte server name. All of these must change together.
  const Bytes challenge = hex("FF03C223 01050018 10 5B5D7C7D7B3F2F3E3C2C602132262628 737276");
  // The Configure-Ack has to repeat the client's own request. Its identifier 1 and magic number
  // 11223344 are the first nextMessageID value and the magicNumber fixed in the ppp_negotiation
  // harness, so a change there must be made here too. The empty chunk after the CHAP Success
  // starts IPCP.
  seed("ppp_negotiation", "chap_to_ipcp",
       chunks({hex("FF03C021 0101000D 0305C22381 010405DC"), hex("FF03C021 0201000E 010405DC 050611223344"), challenge,
               hex("FF03C223 03050004"), {},
               hex("FF038021 0364000A 03060A000005"), hex("FF038021 01010004")}));
  // The server rejects the client's magic number option, then sends an echo request, then a frame
  // of protocol 8057, which is neither LCP, CHAP nor IPCP.
  seed("ppp_negotiation", "lcp_reject_and_echo",
       chunks({hex("FF03C021 0401000A 0506 11223344"), hex("FF03C021 09020008 00000000"), hex("FF03 8057 01020304")}));
  // This server's LCP request has no authentication option, so the empty chunk starts IPCP without
  // any CHAP exchange. The Nak's length 0016 is 22: four header bytes and three six-byte options,
  // the address and two DNS servers.
  seed("ppp_negotiation", "no_auth_ipcp_nak",
       chunks({hex("FF03C021 01010008 010405DC"), hex("FF03C021 0201000E 010405DC 050611223344"), {},
               hex("FF038021 03640016 03060A000005 81060A000001 83060A000002")}));
}

void pppAuthSeeds() {
  // The server's side of a whole negotiation; the empty acknowledgements
  // and the "S=0000..." authenticator are completed by the harness.
  const Bytes serverLCP = hex("FF03C021 0101000D 0305C22381 010405DC");
  // Identifier 0 is of no matter: for an acknowledgement without options the harness rebuilds the
  // whole frame from the client's last request of that protocol.
  const Bytes emptyLCPAck = hex("FF03C021 02000004");
  const Bytes challenge = hex("FF03C223 01050018 10 5B5D7C7D7B3F2F3E3C2C602132262628 737276");
  // Code 3 with identifier 5, the identifier of the challenge above. The two length bytes follow
  // once the message is known.
  Bytes success = hex("FF03C223 0305");
  const std::string message = "S=" + std::string(40, '0') + " M=Welcome";
  // The CHAP length includes its four-byte header. The message has 52 characters (2 for "S=", 40
  // digits, 10 for the text), so the length is 56, written 00 38.
  const size_t length = 4 + message.size();
  success.push_back(static_cast<uint8_t>(length >> 8));
  success.push_back(static_cast<uint8_t>(length));
  success.insert(success.end(), message.begin(), message.end());
  const Bytes serverIPCP = hex("FF038021 0101000A 0306C0A81E01");
  const Bytes ipcpNak = hex("FF038021 03640016 03060A000005 81060A000001 83060A000002");
  const Bytes emptyIPCPAck = hex("FF038021 02000004");
  seed("ppp_auth_to_ipcp", "chap_then_ipcp",
       chunks({serverLCP, emptyLCPAck, challenge, success, serverIPCP, ipcpNak, emptyIPCPAck}));
  // Length 002E is 46, that is four header bytes and 42 of message. Those 42 are the fewest for
  // which the harness still fills in the authenticator.
  seed("ppp_auth_to_ipcp", "wrong_authenticator",
       chunks({serverLCP, emptyLCPAck, challenge, join({hex("FF03C223 0305002E"), bytes(std::string("S=") + std::string(40, '1'))})}));
  // With the four bytes in front the frame has 4091 bytes, and 4095 with the SSTP header, the most
  // a 12-bit length can express. A Protocol-Reject that quoted it whole would no longer fit one
  // packet, and the harness aborts on such a frame.
  seed("ppp_auth_to_ipcp", "huge_unknown_protocol_after_auth",
       chunks({serverLCP, emptyLCPAck, challenge, success, join({hex("FF03 8057"), Bytes(4087, 0x41)})}));
  seed("ppp_auth_to_ipcp", "chap_failure", chunks({serverLCP, emptyLCPAck, challenge, hex("FF03C223 04050008 453D3639")}));
}

// The first byte of each seed is the case number in the route_tool_output harness. The prefix
// chunk follows, left empty where the parser takes no prefix. The netstat and route texts are
// printed by the simulated Mac, so they follow its output format.
void routeToolSeeds() {
  auto st = machost::seedScenario("wifi-dhcp");
  // Without the scenario the whole function ends here, so the Linux and Windows seeds are not
  // written either.
  if (!st) return;
  machost::Route r;
  r.destination = "10.1.0.0/16";
  r.gateway = "utun4";
  r.interface = "utun4";
  r.flags = "UScg";
  r.hopcount = 1073741825;
  r.hopcountLocked = true;
  // The route has to be in the state before runNetstat and runRoute print it. The exact lookup
  // below asks for this same prefix, as the harness demands that the answer name the prefix asked
  // about.
  st->extraRoutes.push_back(r);
  seed("route_tool_output", "darwin_netstat",
       join({{0}, chunk({}), bytes(machost::runNetstat(*st, {"-rn", "-f", "inet"}).out)}));
  seed("route_tool_output", "darwin_exact",
       join({{1}, chunk(bytes("10.1.0.0/16")), bytes(machost::runRoute(*st, {"-n", "get", "-net", "10.1.0.0/16"}).out)}));
  seed("route_tool_output", "darwin_prefix", join({{2}, chunk({}), bytes("10.1/16")}));
  seed("route_tool_output", "linux_routes",
       join({{3}, chunk({}),
             bytes(R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]},)"
                   R"({"dst":"10.1.0.0/16","dev":"ppp0","protocol":"242","metric":1073741825,"flags":[]}])")}));
  seed("route_tool_output", "linux_rules",
       join({{4}, chunk({}),
             bytes(R"([{"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":"main"},)"
                   R"({"priority":32767,"src":"all","table":"default"}])")}));
  // The output starts with a UTF-8 byte order mark, which the parser has to get past before the
  // JSON. The prefix chunk equals the listed prefix, so the exact pick from the inventory has
  // something to find.
  seed("route_tool_output", "windows_inventory",
       join({{5}, chunk(bytes("10.1.0.0/16")),
             bytes("\xEF\xBB\xBF"
                   R"([{"Prefix":"10.1.0.0/16","Device":"SSTP VPN","IfIndex":12,"Gateway":"0.0.0.0","Metric":256,)"
                   R"("Protocol":"NetMgmt","Store":"ActiveStore"}])")}));
}

// One operation byte of the cache harness: `code` % 7 picks the operation,
// the bits above the lowest three pick the key.
uint8_t cacheOp(int code, int key) {
  // Returns the lowest byte that meets both conditions. For code 1 and key 2 the candidates are 16
  // to 23, and 22 is the one that leaves 1 when divided by 7. Eight neighbouring bytes share a key
  // and cover all seven remainders, so a match exists for every code from 0 to 6 and key from 0 to
  // 4.
  for (int b = 0; b < 256; ++b) {
    if (b % 7 == code && (b >> 3) % 5 == key) return static_cast<uint8_t>(b);
  }
  // Reached only for a code or key outside those ranges; the result then reads as operation 0 on
  // key 0.
  return 0;
}

void dnsCacheSeeds() {
  const Bytes answer = dnstest::response(1, "example.com.", 0, {dnstest::A(1, 2, 3, 4)});
  // Layout: operation byte, flags, TTL with the high byte first, then the framed answer. put(2, 0,
  // 45) starts with 15 00 00 2D.
  auto put = [&](int key, uint8_t flags, uint16_t ttl) {
    return join({{cacheOp(0, key), flags, static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl)}, chunk(answer)});
  };
  auto op = [](int code, int key) { return Bytes{cacheOp(code, key)}; };
  auto advance = [](uint16_t quarterMs) {
    return Bytes{cacheOp(3, 0), static_cast<uint8_t>(quarterMs >> 8), static_cast<uint8_t>(quarterMs)};
  };
  seed("dns_cache", "store_hit_refresh_expire",
       join({{4}, put(2, 0, 45), op(1, 2), op(1, 2), advance(10000), op(2, 2), advance(2000), op(1, 2), op(6, 0)}));
  seed("dns_cache", "full_cache_evicts",
       join({{2}, put(1, 0, 30), put(2, 1, 600), op(1, 1), put(3, 2, 10), op(6, 0), advance(0xffff), put(4, 0, 60),
             op(1, 3), op(5, 0), op(1, 4)}));
  seed("dns_cache", "byte_budget",
       join({{8}, put(1, 0, 60), put(2, 0, 60), put(3, 0, 60), Bytes{cacheOp(4, 0), 0x01, 0x40}, op(1, 1), put(4, 0, 60),
             Bytes{cacheOp(4, 0), 0x00, 0x00}, put(0, 0, 60)}));
}

void dnsArbitrationSeeds() {
  const Bytes local = dnstest::response(1, "www.example.com.", 0, {dnstest::A(7, 1, 2, 3)});     // placed in CN
  const Bytes foreign = dnstest::response(1, "www.example.com.", 0, {dnstest::A(8, 8, 8, 8)});  // placed in US
  const Bytes nxdomain = dnstest::response(1, "www.example.com.", 3, {});
  // In these seeds a 2 stands before a framed DNS answer, and a 1 before a framed error text, as
  // in strict_cn_only.
  auto answered = [](const Bytes& a) { return join({{2}, chunk(a)}); };
  seed("dns_arbitration", "both_answered_placed",
       join({{0x30}, chunk(bytes("www.example.com.")), chunk({}), answered(local), answered(foreign)}));
  seed("dns_arbitration", "strict_cn_only",
       join({{0x31}, chunk(bytes("www.example.com.")), chunk({}), answered(foreign), {1}, chunk(bytes("i/o timeout"))}));
  seed("dns_arbitration", "poisoned_cn",
       join({{0x70}, chunk(bytes("twitter.com.")), chunk(bytes("7.1.2.3")), answered(local), answered(foreign)}));
  seed("dns_arbitration", "nxdomain_against_answer",
       join({{0x12}, chunk(bytes("shop.example.jp.")), chunk({}), answered(nxdomain), answered(foreign)}));
}

void dnsPolicyFileSeeds() {
  // Mixes LF and CRLF endings, a comment, a blank line and a rule without kind or group, so one
  // file passes through many branches of the line reader.
  seed("dns_policy_file", "mixed",
       bytes("# local rules\nsuffix:corp.example group=cn\r\nfull:www.example.com group=global\n"
             "keyword:ads group=block\nregexp:^cdn[0-9]+\\. group=global\nplain.example\n\n"));
  // The second rule differs from the first in letter case and a trailing dot, neither of which
  // makes a different DNS name, and it gives another group.
  seed("dns_policy_file", "duplicates", bytes("suffix:a.test group=cn\nSUFFIX:A.TEST. group=cn-local\nfull:b.test\n"));
}

// The first byte is the case number in the json_records harness. Records with an encoder are
// written through toJson(), so they follow a renamed member by themselves; the texts spelled out
// by hand must be changed along with their decoders, which refuse unknown members.
void jsonRecordSeeds() {
  GUIProfile profile = DefaultGUIProfile();
  profile.ID = "work";
  profile.Name = "Work";
  profile.Server = "vpn.example.com";
  profile.Port = 443;
  profile.Username = "alice";
  profile.ExcludeRoutes = {"10.0.0.0/8"};
  seed("json_records", "profile", join({{0}, bytes(profile.toJson().dump())}));
  GUIBaseConfig base{DefaultConfig()};
  seed("json_records", "base_config", join({{1}, bytes(base.toJson().dump())}));
  // The encoded profile is inserted as a nested object, without quotes, between the hand-written
  // members.
  seed("json_records", "connect_request",
       join({{2}, bytes(R"({"profile":)" + profile.toJson().dump() + R"(,"password":"pw","rememberPassword":true})")}));
  seed("json_records", "enrollment_request",
       join({{3}, bytes(R"({"controlURL":"https://control.example","account":"a","name":"laptop","token":"t",)"
                        R"("host":"vpn.example.com","port":443,"caCert":"","routeSync":true})")}));
  seed("json_records", "frontend_activity", join({{4}, bytes(R"({"active":true,"stateReads":3,"logRenders":1})")}));
  exitsdk::Snapshot snapshot;
  snapshot.SchemaVersion = 1;
  snapshot.SDKVersion = "0.1.0";
  snapshot.RunID = "run-1";
  snapshot.Sequence = 7;
  snapshot.State = "running";
  snapshot.Scope = "platform_pool";
  snapshot.Sessions = 2;
  snapshot.BytesIn = 1024;
  snapshot.BytesOut = 2048;
  seed("json_records", "exit_snapshot", join({{5}, bytes(snapshot.toJson().dump())}));
  seed("json_records", "exit_login",
       join({{6}, bytes(R"({"apiBase":"https://api.example","account":"a","password":"p","deviceName":"mac"})")}));
}

void dnsSeeds() {
  // The answers below repeat the identifier 0x1234 and the name, since a DNS reply is matched to
  // its query by them.
  const Bytes query = dnstest::query(0x1234, "www.example.com");
  const Bytes answer = dnstest::response(0x1234, "www.example.com.", 0, {dnstest::A(1, 2, 3, 4)});
  const Bytes foreign = dnstest::response(0x1234, "www.example.com.", 0, {dnstest::A(8, 8, 8, 8)});
  // The query is framed and the answer is the unframed rest of the input.
  seed("dns_message", "a_answer", join({chunk(query), answer}));
  seed("dns_message", "nxdomain", join({chunk(query), dnstest::response(0x1234, "www.example.com.", 3, {})}));
  seed("dns_engine", "both_groups", join({{0x80}, chunk(query), chunk(answer), chunk(foreign)}));
  seed("dns_engine", "cn_only", join({{0x81}, chunk(query), chunk(answer)}));
  seed("dns_engine", "blocked_name", join({{0x82}, chunk(dnstest::query(7, "ads.blocked.test"))}));
}

void policySeeds() {
  seed("policy_snapshot", "legacy", join({{0}, bytes("# rules\nsuffix:cn.test\nkeyword:ads group=block\nplain.test\n")}));
  seed("policy_snapshot", "explicit", join({{2}, bytes("suffix:a.test group=cn\nfull:b.test group=global\nregexp:^x[0-9]+\\. group=block\n")}));
  seed("policy_snapshot", "strict", join({{4}, bytes("keyword:video group=global\r\nregexp:(^|\\.)tracker\\. group=block\n")}));
  // 65537 copies of a 24-byte line make 1,572,888 bytes, which stays below the harness's limit of
  // 2 MiB and 4096 bytes.
  seed("policy_snapshot_big", "many_keywords", join({{0}, repeatPiece(4096, "keyword:ads group=block\n")}));
  Bytes manyRegexps{2};
  // The bound is inclusive, giving 1101 rules. Each pattern contains its own number, so the rules
  // cannot be one repeated piece; count 0 writes each of them once.
  for (int i = 0; i <= 1100; ++i) {
    Bytes piece = repeatPiece(0, "regexp:^r" + std::to_string(i) + "[a-z]{20}x group=block\n");
    manyRegexps.insert(manyRegexps.end(), piece.begin(), piece.end());
  }
  seed("policy_snapshot_big", "many_regexps", manyRegexps);
  // 1,048,561 copies of 16 letters without a line break ask for almost 16 MiB on one line, past
  // both the 1 MiB line limit and the size the harness passes to expandProgram.
  seed("policy_snapshot_big", "long_line", join({{0}, repeatPiece(0xffff, "aaaaaaaaaaaaaaaa")}));
}

void gatewaySeeds() {
  const Bytes toService = testpkt::tcp("10.8.0.5", 40000, "192.168.1.20", 80);
  // The same addresses and ports with the ends swapped, so this packet is the reply within the
  // flow toService opens.
  const Bytes fromService = testpkt::tcp("192.168.1.20", 80, "10.8.0.5", 40000);
  const Bytes dnsQuery = testpkt::udp("10.8.0.5", 5353, "192.168.1.21", 53);
  lanpair::Target target{"tcp", *IPv4Addr::parse("192.168.1.20"), 80};
  auto encoded = target.encode();
  Bytes request(encoded->begin(), encoded->end());
  seed("gateway_packets", "service_flow",
       join({{1}, chunk(toService), {2}, chunk(fromService), {3}, chunk(toService), {2}, chunk(fromService)}));
  seed("gateway_packets", "admission", join({{0}, chunk(toService), {0}, chunk(testpkt::tcp("10.8.0.5", 1, "10.8.0.2", 22)),
                                             {0}, chunk(dnsQuery), {1}, chunk(dnsQuery)}));
  seed("gateway_packets", "pair_target", join({{4}, chunk(request)}));
}

void controlSeeds() {
  // Used as the device id in both replies and inside the username device_<id>, so the records
  // agree with each other.
  const std::string id = "0123456789abcdef0123456789abcdef";
  seed("control_replies", "enrollment",
       join({{0}, bytes(R"({"device":{"id":")" + id + R"(","account_id":"acct-1","name":"laptop","role":"client","username":"device_)" + id +
                        R"(","fixed_ip":"10.20.0.7","client_version":"1.0.0","credential_version":1,"created_at":1700000000,"last_seen_at":0,"revoked_at":0},"credentials":{"username":"device_)" +
                        id + R"(","password":"secret"}})")}));
  seed("control_replies", "route_grant",
       join({{1}, bytes(R"({"success":true,"data":{"account_id":"acct-1","device_id":")" + id +
                        R"(","assigned_ip":"10.0.0.5","config_version":"v1","poll_interval_seconds":5,"valid_for_seconds":15,"routes":[
{"id":"vpn:acct-1","kind":"vpn","account_id":"acct-1","cidr":"10.20.0.0/16","revision":1},
{"id":"lan:","kind":"lan","account_id":"acct-1","cidr":"192.168.50.0/24","revision":3}]}})")}));
}

// Copies two configuration files from the test data folder and adds inline texts. The first byte
// goes with the kind of file name: 1 with .json, 0 and 2 with .yaml, 4 with none.
void configSeeds(const std::filesystem::path& testdata) {
  for (const char* name : {"config_plain.json", "config_lan_service.json"}) {
    // A file that cannot be opened reads as empty text, and the seed then consists of the selector
    // byte alone.
    std::ifstream in(testdata / name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seed("config_loader", name, join({{1}, bytes(text)}));
  }
  seed("config_loader", "nested.yaml",
       join({{0}, bytes("server:\n  host: vpn.example.com\n  port: 443\nauth:\n  username: alice\n  password: pw\n"
                        "dns_proxy:\n  enabled: true\n  policies:\n    - suffix: cn.test\n      group: cn-local\n")}));
  // Without an extension: read as YAML, and as JSON when YAML refuses it.
  seed("config_loader", "no_extension_yaml", join({{4}, bytes("server_host: vpn.example.com\nserver_port: 443\n")}));
  // The member mtu appears twice with different values, which exercises the handling of duplicate
  // keys.
  seed("config_loader", "no_extension_json", join({{4}, bytes(R"({"server_host":"vpn.example.com","mtu":1400,"mtu":1300})")}));
  seed("config_loader", "anchors.yaml",
       join({{2}, bytes("common: &c [a.test, b.test]\nexclude_routes: &r [\"10.0.0.0/8\"]\nother: *r\nserver_host: vpn.test\nlist: [*c, *c]\n")}));
  // 17 anchored lists nested around one 1 MB scalar: 17 copies of it kept
  // for aliases, one level past their budget.
  seed("config_loader_big", "nested_anchored_lists",
       join({{0}, repeatPiece(0, "a: "), repeatPiece(1, "&l ["), repeatPiece(0, "\""),
             repeatPiece(3906, "AAAAAAAAAAAAAAAA"), repeatPiece(0, "\""), repeatPiece(1, "]"), repeatPiece(0, "\n")}));
  // One server_host line, then 128001 lines of 13 bytes, about 1.66 MB, that all use the key x.
  seed("config_loader_big", "many_keys", join({{0}, repeatPiece(0, "server_host: a\n"), repeatPiece(8000, "x: [1, 2, 3]\n")}));
}

void textSeeds() {
  seed("text", "json", join({{0}, bytes(R"({"a":[1,2.5,-3e2,"\u00e9\ud83d\ude00",true,null,{"b":{}}]})")}));
  // Combines the edges of RFC 3339: 29 February of a leap year, second 60, nine fraction digits
  // and an offset other than Z.
  seed("text", "time", join({{1}, bytes("2024-02-29T23:59:60.123456789+08:00")}));
  // The third octet has leading zeros, a spelling that address readers treat differently.
  seed("text", "addr", join({{2}, bytes("192.168.001.1")}));
  seed("text", "prefix", join({{3}, bytes("10.1.2.3/8")}));
  seed("text", "netmask", join({{4}, bytes("255.255.240.0")}));
}

// One seed per scenario, with no selector byte because the harness takes the whole input as the
// state file. A scenario that yields no state is skipped.
void macStateSeeds() {
  for (const std::string& name : machost::scenarioNames()) {
    if (auto st = machost::seedScenario(name)) seed("mac_state", name, bytes(machost::toJson(*st).dump(2)));
  }
}

void journalSeeds() {
  // The route entry the journal below records as owned; its marker equals the journal's own marker
  // field.
  const std::string owned = R"({"prefix":"0.0.0.0/0","interface":"utun4","interface_index":12,"marker":1073741825,"tagged":true})";
  seed("journals", "route_journal",
       join({{0}, bytes(R"({"version":1,"marker":1073741825,"entries":[{"route":)" + owned +
                        R"(,"kind":"vpn","previous":{"prefix":"0.0.0.0/0","gateway":"192.168.1.1","interface":"en0","interface_index":4}}]})")}));
  seed("journals", "windows_journal",
       join({{1}, bytes(R"({"version":1,"boot_id":"boot-1","entries":[{"kind":"split_default","route":{"route":{"Destination":"0.0.0.0","Netmask":"128.0.0.0","Gateway":"0.0.0.0","InterfaceIndex":12,"Metric":5},"interface_guid":"{6b1f1d8e-3c5a-4c57-9f0e-2b3a4c5d6e7f}","protocol":"NetMgmt","policy_store":"ActiveStore"},"status":"created"}]})")}));
  routeSyncState rs;
  rs.owner = "0123456789abcdef0123456789abcdef";
  rs.device_id = "dev-1";
  rs.platform = "linux";
  // A literal marker in place of a path, used in the gateway journal below as well.
  rs.state_file = "@PATH@";
  rs.boot_id = "boot-1";
  rs.tun = "ppp0";
  rs.if_index = 7;
  rs.vpn_ip = "10.0.0.5";
  // Derived from the owner and the platform, so both must be set before this line. The result is
  // dereferenced without a test, so the pair has to be one routeSyncMetric accepts.
  rs.metric = *routeSyncMetric(rs.owner, rs.platform);
  rs.routes = {{"10.2.0.0/16", "created"}, {"10.1.0.0/16", "pending"}};
  seed("journals", "route_sync_journal", join({{2}, bytes(encodeRouteSyncState(rs))}));
  GatewayState gs;
  gs.Owner = "0123456789abcdef";
  gs.Spec.config.enabled = true;
  gs.Spec.config.id = "home";
  gs.Spec.config.mode = "nat";
  gs.Spec.config.lan_interface = "en0";
  gs.Spec.config.published_cidrs = {"192.168.1.0/24"};
  gs.Spec.config.allowed_sources = {"10.8.0.0/24"};
  gs.Spec.config.state_file = "@PATH@";
  gs.Spec.platform = "darwin";
  gs.Spec.tun = "utun4";
  gs.Spec.vpn_ip = "10.8.0.2";
  gs.Phase = "active";
  gs.ForwardingBefore = "1";
  gs.Routes = {{"10.8.0.0/24", "created"}};
  seed("journals", "gateway_journal", join({{3}, bytes(encodeGatewayState(gs))}));
}

void routeSocketSeeds() {
  darwinrt::RouteMessage add;
  add.type = darwinrt::kRTM_ADD;
  add.flags = 0x803;
  add.seq = 1;
  // The address slots are reached by index, so the list must have its full size before they are
  // filled. Slots 0, 1 and 2 are destination, gateway and netmask.
  add.addrs.resize(darwinrt::kRTAX_MAX);
  add.addrs[0] = darwinrt::Inet4Addr{{0, 0, 0, 0}};
  add.addrs[1] = darwinrt::Inet4Addr{{192, 168, 1, 1}};
  add.addrs[2] = darwinrt::Inet4Addr{{0, 0, 0, 0}};
  // Copied after `add` is complete, so it shares destination, netmask, flags and sequence number;
  // just the type and the gateway, now a link address, differ.
  darwinrt::RouteMessage get = add;
  get.type = darwinrt::kRTM_GET;
  get.addrs[1] = darwinrt::LinkAddr{4, "en0", {0x02, 0, 0, 0, 0, 1}};
  auto a = darwinrt::marshal(add);
  auto g = darwinrt::marshal(get);
  if (a) seed("route_socket", "add_default", *a);
  // Routing messages state their own length, so a table dump is simply one message after another.
  if (a && g) seed("route_socket", "dump", join({*a, *g}));
}

void netexitSeeds() {
  exitStoredState s;
  exitIdentityRecord id;
  id.accountLabel = "alice@example.com";
  id.apiBase = "https://api.example";
  id.ownerID = "owner-1";
  id.deviceID = "device-1";
  id.hardwareID = "darwin-hw-sha256-" + std::string(64, 'c');
  id.controlURL = "https://control.example/v1";
  id.expiresAt = WallTime(std::chrono::seconds(1900000000));
  s.identity = id;
  // Built from id.key(), so the identity fields must be filled in first; a later change to them
  // would leave the reference pointing elsewhere.
  s.credentialRef = exitTokenReference(id.key()) + "/" + std::string(32, 'a');
  s.requested = true;
  // The values go by position and are all text, so a swapped pair would still compile. The first
  // four repeat the identity above, which keeps bundle and state file in agreement.
  exitCredentialBundle b{"https://api.example", "owner-1", "device-1", id.hardwareID, "sstp-token", "refresh-token"};
  seed("netexit_records", "signed_in",
       join({chunk(bytes(s.toJson().dump())), chunk(bytes(b.toJson().dump())),
             bytes(R"({"schema_version":1,"sdk_version":"1.0","run_id":"r","sequence":3,"state":"running","code":"","scope":"platform_pool","sessions":1,"bytes_in":10,"bytes_out":20})")}));
  // The signed-out case: an empty state, an empty bundle, and a login request as the rest instead
  // of a snapshot.
  seed("netexit_records", "empty_and_login",
       join({chunk(bytes(emptyExitState().toJson().dump())), chunk({}),
             bytes(R"({"apiBase":"https://api.example","account":"a","password":"p","deviceName":"mac"})")}));
}

}  // namespace

// Takes two folders, the corpus to write and the test data that configSeeds reads, and exits with
// 2 when the number of arguments differs. The builders share nothing but `root`, so their order is
// free once it is set.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seed_corpus <corpus dir> <tests/base/testdata dir>\n");
    return 2;
  }
  root = argv[1];
  sstpSeeds();
  pppSeeds();
  pppAuthSeeds();
  routeToolSeeds();
  dnsSeeds();
  dnsCacheSeeds();
  dnsArbitrationSeeds();
  dnsPolicyFileSeeds();
  jsonRecordSeeds();
  policySeeds();
  gatewaySeeds();
  controlSeeds();
  configSeeds(argv[2]);
  textSeeds();
  macStateSeeds();
  journalSeeds();
  routeSocketSeeds();
  netexitSeeds();
  return 0;
}
