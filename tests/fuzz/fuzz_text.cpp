// The small text readers every file and peer reply goes through: JSON with
// its size and depth limits, RFC 3339 times, IPv4 addresses, prefixes and
// netmasks. The first byte picks the reader, the rest is the text.
#include "fuzz/fuzz_input.h"
#include "runtime/ipv4.h"
#include "runtime/json.h"
#include "runtime/time.h"

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.byte();
  const std::string text = in.restText();
  switch (pick % 5) {
    case 0:
      if (auto j = parseJson(text, JsonLimits{1 << 16, 8})) (void)j->dump();
      break;
    case 1:
      if (auto t = parseRFC3339(text)) (void)formatRFC3339Nano(*t);
      break;
    case 2:
      if (auto a = IPv4Addr::parse(text)) (void)a->toString();
      break;
    case 3:
      if (auto p = IPv4Prefix::parse(text)) {
        (void)p->toString();
        (void)p->isCanonical();
      }
      break;
    case 4:
      (void)netmaskBits(text);
      break;
  }
  // Every text also goes through the JSON reader with its default limits.
  (void)parseJson(text);
  return 0;
}
