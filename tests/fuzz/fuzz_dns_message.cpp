// DNS wire messages from clients and upstream servers: header, question,
// names with compression pointers, answer addresses, and the structural
// check of an answer against its query. The input is a query chunk and an
// answer chunk.
#include <cstdlib>

#include "dns/dnspolicy/dns_cache.h"
#include "dns/dnspolicy/dns_upstream.h"
#include "fuzz/fuzz_input.h"

using namespace tessaro;
using namespace tessaro::dnspolicy;

namespace {

void walk(ByteView msg) {
  (void)parseDnsHeader(msg);
  auto q = parseDnsQuestion(msg);
  auto k = parseQuestionKey(msg);
  // The cache key read in one pass is the lower-cased question's CacheKey.
  if (q.has_value() != k.has_value()) std::abort();
  if (q) {
    std::string lower = q->question.Name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (k->key != CacheKey(lower, q->question.QType, q->question.QClass) || k->name() != lower) std::abort();
  }
  for (size_t offset = 12; offset < msg.size() && offset < 64; offset += 7) (void)parseDnsName(msg, offset);
  (void)extractAnswerIPs(msg);
  (void)getRCode(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  auto query = in.chunk();
  auto answer = in.rest();
  walk(query);
  walk(answer);
  (void)ValidateResponse(query, answer);
  ByteBuf copy(answer.begin(), answer.end());
  setTransactionID(copy, 0x1234);
  return 0;
}
