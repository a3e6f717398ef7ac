// JSON on top of nlohmann::ordered_json: strict decoding for the files and
// messages whose unknown members must be refused, and the encoder that every
// saved file uses (Go's encoding/json output).
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.h"

namespace tessaro {

using Json = nlohmann::ordered_json;

struct JsonLimits {
  size_t maxBytes = 2 * 1024 * 1024;
  int maxDepth = 32;
};

// Parses one JSON value. Refuses: more than maxBytes, nesting deeper than
// maxDepth, invalid text, and anything but white space after the value.
Result<Json> parseJson(std::string_view text, const JsonLimits& limits = {});

// Reads the members of one object into typed fields and refuses members the
// caller did not ask for, like Go's DisallowUnknownFields:
//
//   StrictObject obj(json, "route grant");
//   obj.field("prefix", prefix);          // required unless optional=true
//   obj.optionalField("ttl_seconds", ttl);
//   if (auto err = obj.finish()) return Fail(err);
//
// Type mismatches and unknown members are reported by finish() with the
// member's name: `json: unknown field "x"`, `json: cannot unmarshal string
// into field ttl_seconds of type int`.
class StrictObject {
 public:
  StrictObject(const Json& value, std::string_view what = "object");

  template <typename T>
  void field(std::string_view name, T& out) { read(name, out, true); }
  template <typename T>
  void optionalField(std::string_view name, T& out) { read(name, out, false); }

  Error finish();

 private:
  template <typename T>
  void read(std::string_view name, T& out, bool required) {
    if (!err_.ok()) return;
    seen_.insert(std::string(name));
    const Json* member = find(name);
    if (!member) {
      if (required) fail(std::string("json: missing field \"") + std::string(name) + "\"");
      return;
    }
    if (!assign(*member, out)) fail(typeError(name, *member));
  }
  const Json* find(std::string_view name) const;
  void fail(std::string message);
  static std::string typeError(std::string_view name, const Json& member);

  static bool assign(const Json& v, std::string& out);
  static bool assign(const Json& v, bool& out);
  static bool assign(const Json& v, int& out);
  static bool assign(const Json& v, int64_t& out);
  static bool assign(const Json& v, uint64_t& out);
  static bool assign(const Json& v, double& out);
  static bool assign(const Json& v, std::vector<std::string>& out);
  static bool assign(const Json& v, Json& out);

  const Json& value_;
  std::string what_;
  std::set<std::string, std::less<>> seen_;
  Error err_;
};

// Go's json.MarshalIndent(v, "", "  ") plus a trailing newline: members in
// insertion order, "<", ">" and "&" written as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, no escaping of "/".
std::string encodeJsonIndent(const Json& value);
// The same without indentation or trailing newline (Go's json.Marshal).
std::string encodeJsonCompact(const Json& value);

}  // namespace tessaro
