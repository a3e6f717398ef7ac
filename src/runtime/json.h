// JSON on top of nlohmann::ordered_json: strict decoding for the files and
// messages whose unknown members must be refused, and the encoder that every
// saved file uses (Go's encoding/json output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.h"

namespace tessaro {

using Json = nlohmann::ordered_json;

struct JsonLimits {
  size_t maxBytes = 2 * 1024 * 1024;
  // Arrays and objects nested in one another: "[]" has depth 1, "[[]]" depth 2.
  int maxDepth = 32;
};

// Parses one JSON value. Refuses: more than maxBytes ("json: input exceeds %d
// bytes"), nesting deeper than maxDepth ("json: nesting exceeds depth %d",
// found before any value is built), invalid text (Go's "unexpected end of JSON
// input" or "invalid character 'x' ..."), and anything but white space after
// the value ("invalid character 'x' after top-level value").
Result<Json> parseJson(std::string_view text, const JsonLimits& limits = {});
// What parseJson's errors for content after the value, a longer input and a
// deeper one wrap.
extern const Error ErrJsonTrailingData;
extern const Error ErrJsonTooLarge;
extern const Error ErrJsonTooDeep;

// Answers of servers and of the tools the program runs are input it does
// not control: each is held to its client's size and nesting depth before
// anything is built from it, so that no reader walks or copies a value
// nested deeper than that. `who` names the answer in the refusals.
//
// Past limits.maxBytes: "<who> answer exceeds %d bytes" (ErrJsonTooLarge);
// nested deeper than limits.maxDepth: "<who> answer nested too deeply"
// (ErrJsonTooDeep), found in one pass that builds nothing.
Error checkJsonAnswer(std::string_view answer, std::string_view who, const JsonLimits& limits);
// checkJsonAnswer, then parseJson.
Result<Json> parseJsonAnswer(std::string_view answer, std::string_view who, const JsonLimits& limits);
// The error of a client whose own text for an answer it cannot use is
// `invalid`: that text followed by the refusal when the answer was past its
// limits ("invalid route sync response envelope: route sync answer nested
// too deeply"), alone for any other fault, whose detail the client keeps to
// itself.
Error answerError(std::string_view invalid, const Error& refused);

// Reads the members of one object into typed fields and refuses members the
// caller did not ask for, like Go's DisallowUnknownFields:
//
//   StrictObject obj(json, "route grant");
//   obj.field("prefix", prefix);          // required unless optional=true
//   obj.optionalField("ttl_seconds", ttl);
//   if (auto err = obj.finish()) return Fail(err);
//
// finish() reports the first problem in document order, as Go does:
// `json: unknown field "x"`, `json: cannot unmarshal string into field
// ttl_seconds of type int`; then a missing required member, `json: missing
// field "prefix"`. Member names match exactly (Go would also accept other
// letter cases). A null member leaves an optional field unchanged and counts
// as missing for a required one. A value that is not an object gives
// `json: cannot unmarshal array into <what>`.
class StrictObject {
 public:
  StrictObject(const Json& value, std::string_view what = "object");

  template <typename T>
  void field(std::string_view name, T& out) { read(name, out, true); }
  template <typename T>
  void optionalField(std::string_view name, T& out) { read(name, out, false); }

  Error finish();

  // What Go names in its type error: the JSON value ("string", "number",
  // "number 1.5", "array", ...) and the Go type it did not fit ("int").
  // A fraction that holds a whole number is named as one ("number 443.0"
  // for 4.43e2), never as the whole number the field would have taken.
  struct Mismatch {
    std::string value;
    std::string type;
  };

 private:
  template <typename T>
  void read(std::string_view name, T& out, bool required) {
    seen_.insert(std::string(name));
    if (!isObject_) return;
    const Json* member = find(name);
    if (!member || member->is_null()) {
      if (required) missing_.emplace_back(name);
      return;
    }
    if (auto mismatch = assign(*member, out)) {
      fieldErrors_.emplace(std::string(name), typeError(name, *mismatch));
    }
  }

  const Json* find(std::string_view name) const;
  static std::string typeError(std::string_view name, const Mismatch& mismatch);

  // Leave `out` untouched and return the mismatch when the value does not fit.
  static std::optional<Mismatch> assign(const Json& v, std::string& out);
  static std::optional<Mismatch> assign(const Json& v, bool& out);
  static std::optional<Mismatch> assign(const Json& v, int& out);
  static std::optional<Mismatch> assign(const Json& v, int64_t& out);
  static std::optional<Mismatch> assign(const Json& v, uint64_t& out);
  static std::optional<Mismatch> assign(const Json& v, uint32_t& out);
  static std::optional<Mismatch> assign(const Json& v, uint16_t& out);
  static std::optional<Mismatch> assign(const Json& v, double& out);
  static std::optional<Mismatch> assign(const Json& v, std::vector<std::string>& out);
  static std::optional<Mismatch> assign(const Json& v, std::map<std::string, std::string>& out);
  static std::optional<Mismatch> assign(const Json& v, Json& out);

  const Json& value_;
  std::string what_;
  bool isObject_;
  std::set<std::string, std::less<>> seen_;
  std::map<std::string, std::string, std::less<>> fieldErrors_;
  std::vector<std::string> missing_;
};

// Go's json.MarshalIndent(v, "", "  ") plus a trailing newline: members in
// insertion order, "<", ">" and "&" written as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, other UTF-8 kept as is, invalid UTF-8 as \ufffd, no
// escaping of "/", numbers as Go prints float64 ("1e+21", "1e-7", "0.5").
// NaN and infinities, which Go refuses to encode, are written as null.
std::string encodeJsonIndent(const Json& value);
// The same without indentation or trailing newline (Go's json.Marshal).
std::string encodeJsonCompact(const Json& value);

}  // namespace tessaro
