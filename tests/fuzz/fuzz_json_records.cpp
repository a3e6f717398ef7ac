// The records the window and the network-exit engine hand over as JSON,
// read by the strict field decoders (unknown members and wrong types
// refused): a profile, its advanced configuration, the connect and
// enrolment requests, the page's activity report, the network-exit
// snapshot and login request. The first byte picks the record, the rest is
// the JSON text. A record that decodes is encoded again, and the encoding
// re-parsed and decoded must give the same record.
#include <cstdlib>

#include "app/gui_records.h"
#include "fuzz/fuzz_input.h"
#include "netexit/exit_api.h"
#include "netexit/exit_sdk.h"
#include "runtime/json.h"

using namespace tessaro;

namespace {

// Encoded, parsed and decoded again, `record` must encode to the same text.
template <typename Record>
void mustRoundTrip(const Record& record) {
  const std::string text = encodeJsonCompact(record.toJson());
  auto parsed = parseJson(text);
  if (!parsed) std::abort();
  auto again = Record::fromJson(*parsed);
  if (!again || encodeJsonCompact(again->toJson()) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.byte();
  auto json = parseJson(in.restText());
  if (!json) return 0;
  switch (pick % 7) {
    case 0:
      if (auto p = GUIProfile::fromJson(*json)) mustRoundTrip(*p);
      break;
    case 1:
      if (auto c = GUIBaseConfig::fromJson(*json)) mustRoundTrip(*c);
      break;
    case 2:
      if (auto r = GUIConnectRequest::fromJson(*json)) mustRoundTrip(r->Profile);
      break;
    case 3:
      (void)GUIEnrollmentRequest::fromJson(*json);
      break;
    case 4:
      (void)GUIFrontendActivity::fromJson(*json);
      break;
    case 5:
      if (auto s = exitsdk::Snapshot::fromJson(*json)) {
        mustRoundTrip(*s);
        auto again = exitsdk::Snapshot::fromJson(*parseJson(encodeJsonCompact(s->toJson())));
        if (!again || !(*again == *s)) std::abort();
      }
      break;
    case 6:
      (void)NetworkExitLoginRequest::fromJson(*json);
      break;
  }
  return 0;
}
