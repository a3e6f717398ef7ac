// The arbitration between the two upstream groups' answers, as the engine
// calls it once both groups have answered or failed: the poison filter,
// the IP-to-country placing of every address, the likely-local names and
// the strict handling of a failed remote group. The input is a settings
// byte, the name, a poison entry, then per group (cn, global) a byte that
// says whether it answered, failed or is missing and the answer's bytes.
// A chosen answer is always one group's own answer.
#include <cstdlib>

#include "dns/dnspolicy/dns_cache.h"
#include "dns/dnspolicy/dns_engine.h"
#include "fuzz/fuzz_input.h"

using namespace tessaro;
using namespace tessaro::dnspolicy;

namespace {

// A country for each address that the fuzzer steers with its first byte,
// including the forms a table may give back: lower case, padded, unknown.
std::string country(std::span<const uint8_t> ip) {
  if (ip.empty()) return "";
  static const char* const kCodes[] = {"CN", "US", "ZZ", "", " cn ", "JP", "us"};
  return kCodes[ip[0] % 7];
}

std::optional<groupResult> group(fuzz::FuzzInput& in, const char* name) {
  const uint8_t how = in.byte();
  auto bytes = in.chunk();
  if (how % 3 == 0) return std::nullopt;
  groupResult r;
  r.group = name;
  if (how % 3 == 1) {
    r.err = Error::New(std::string(fuzz::asText(bytes)));
    return r;
  }
  r.response.assign(bytes.begin(), bytes.end());
  // The addresses and time to live as the engine reads them from the answer.
  if (auto got = extractAnswerIPs(r.response)) {
    r.ips = std::move(got->ips);
    r.ttl = got->ttl;
  }
  return r;
}

DnsEngine& engine() {
  static DnsEngine* e = new DnsEngine(NewDnsCache(4), NewUpstreamPool(), [](const std::string&) {});
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t settings = in.byte();
  const std::string name = in.chunkText();
  const std::string poisonEntry = in.chunkText();
  auto cn = group(in, "cn");
  auto global = group(in, "global");

  static const char* const kLocal[] = {"CN", "", "us", " jp ", "ZZ"};
  DnsEngine& e = engine();
  e.SetLocalCountry(kLocal[((settings >> 1) & 7) % 5]);
  e.SetStrictRemoteFailures(settings & 1);
  e.SetCountryLookup(settings & 0x10 ? CountryLookup(country) : CountryLookup());
  e.SetQueryLogging([settings] { return (settings & 0x20) != 0; });
  if (settings & 0x40) {
    auto poison = NewPoisonFilter();
    (void)poison->AddPoisonIPs({poisonEntry});
    e.SetPoisonFilter(poison);
  } else {
    e.SetPoisonFilter(nullptr);
  }

  const ByteBuf cnAnswer = cn ? cn->response : ByteBuf{};
  const ByteBuf globalAnswer = global ? global->response : ByteBuf{};
  auto chosen = e.arbitrate(name, std::move(cn), std::move(global));
  if (chosen) {
    const bool fromCn = chosen->group == "cn" && chosen->response == cnAnswer;
    const bool fromGlobal = chosen->group == "global" && chosen->response == globalAnswer;
    if (!fromCn && !fromGlobal) std::abort();
  }
  return 0;
}
