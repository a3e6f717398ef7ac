#include "shell/bridge_message.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "app/gui_binding.h"

namespace tessaro {

namespace {

// A call of the page is read whole before the binding checks it: the bridge
// takes every call the binding would (its arguments within
// kMaxGUICallArgumentBytes, written by the page as compactly as the binding
// measures them) with the bridge's key, kind and method name around them.
constexpr size_t kBridgeRoomBesideTheArguments = 64 * 1024;
constexpr JsonLimits kBridgeLimits{kMaxGUICallArgumentBytes + kBridgeRoomBesideTheArguments, 64};

Result<BridgeMessage> readUnchecked(std::string_view raw, std::string_view key) {
  if (key.empty() || raw.substr(0, key.size()) != key) return Fail(Error::New(kBridgeNotThePage));
  auto parsed = parseJson(raw.substr(key.size()), kBridgeLimits);
  if (!parsed || !parsed->is_object()) return Fail(Error::New(kBridgeMalformed));
  const Json& message = *parsed;
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return Fail(Error::New(kBridgeMalformed));
  const std::string& word = kind->get_ref<const std::string&>();
  BridgeMessage out;
  if (word == "call") {
    auto method = message.find("method");
    auto args = message.find("args");
    if (method == message.end() || !method->is_string()) return Fail(Error::New(kBridgeMalformed));
    if (args == message.end() || !args->is_array()) return Fail(Error::New(kBridgeMalformed));
    out.kind = BridgeMessage::Kind::Call;
    out.method = method->get<std::string>();
    // The controller's binding reads plain nlohmann::json; the text came
    // from a valid document, so this parse cannot fail.
    out.args = nlohmann::json::parse(args->dump());
    return out;
  }
  if (word == "dom-ready") {
    out.kind = BridgeMessage::Kind::DomReady;
    return out;
  }
  if (word == "trace") {
    out.kind = BridgeMessage::Kind::Trace;
    if (auto record = message.find("record"); record != message.end()) out.record = *record;
    return out;
  }
  return Fail(Error::New(kBridgeMalformed));
}

}  // namespace

Result<BridgeMessage> readBridgeMessage(std::string_view raw, std::string_view key) {
  try {
    return readUnchecked(raw, key);
  } catch (...) {
    // The JSON library throws on what the checks above should already have
    // turned away; a message is never worth the program.
    return Fail(Error::New(kBridgeMalformed));
  }
}

std::string newBridgeKey() {
  uint8_t bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    std::random_device device;
    for (size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(device());
  }
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (uint8_t b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

}  // namespace tessaro
