// The session's side of frame dispatch for the PPP fuzz targets: every log
// line enabled (so the formatting runs) and dropped, IPv4 delivered
// nowhere, frames the client sends dropped unless a target looks at them.
#pragma once

#include "base/i18n.h"
#include "tunnel/ppp/ppp_dispatch.h"

namespace tessaro::fuzz {

struct QuietFrameSink : PPPFrameSink {
  PPPManager* ppp = nullptr;
  Translator tr{"en"};
  bool frameLogEnabled(int) const override { return true; }
  void frameLog(int, std::string_view, const std::string&, const BilingualText&) override {}
  const Translator& frameTranslator() const override { return tr; }
  PPPManager* currentPPP() override { return ppp; }
  Error deliverIPv4(std::span<const uint8_t>, PPPManager*) override { return {}; }
  Error sendFrame(std::span<const uint8_t>) override { return {}; }
  Error closingError() const override { return Error::New("connection is closing"); }
};

}  // namespace tessaro::fuzz
