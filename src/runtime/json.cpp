/*
 * Reads JSON under size and depth limits, converts it strictly into typed fields and writes it
 * back in the style of Go's encoding/json. parseJson checks the byte count, then the nesting, and
 * only then runs nlohmann's parser, whose errors syntaxErrorText rewords. For a StrictObject, the
 * assign overloads return a mismatch instead of throwing, and finish, which has to run after the
 * fields were read, turns the collected state into one error. Both encoders share the recursive
 * encode and differ only in layout.
 */
#include "runtime/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "runtime/base64.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

// `fmt` must hold exactly one %lld. The parameter type widens an int argument such as the depth
// limit, so that it matches. Text beyond 95 characters is cut.
std::string errorText(const char* fmt, long long value) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Go's quoteChar: the offending byte in single quotes, escaped like strconv.Quote.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\a': return "'\\a'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  // A single byte from 0x80 up is no character by itself, so the escape of the replacement
  // character stands in for it.
  if (c >= 0x80) return "'\\ufffd'";
  return std::string("'") + static_cast<char>(c) + "'";
}

// Nesting depth found without building anything, so that a hostile document
// of a few megabytes of "[" costs one pass and no allocation.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // Stops at the first level beyond the limit, so the result is then limit + 1 and not the
          // true depth. Callers may only compare it with the limit.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A surplus closing bracket must not push the depth below zero, where it would hide later
        // nesting. The parser refuses such text afterwards.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

// Go-style text for a syntax error reported by nlohmann's parser;
// `trailing` tells content after a complete value from a malformed value.
std::string syntaxErrorText(std::string_view text, const Json::parse_error& e, bool& trailing) {
  trailing = false;
  std::string what = e.what();
  // The parser counts bytes from 1, with 0 for no position; this makes it an index into the text.
  size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  // This test has to precede the one for "expected end of input", because "unexpected end of
  // input" contains those very words and a truncated document would pass for trailing content.
  if (pos >= text.size() || what.find("unexpected end of input") != std::string::npos) {
    return "unexpected end of JSON input";
  }
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (what.find("unexpected string literal") != std::string::npos) c = '"';
  std::string context;
  // Comes before the tests for bad tokens, since one message can name both: in `{} x` the word is
  // invalid and the end was expected. Such text counts as trailing data.
  if (what.find("expected end of input") != std::string::npos) {
    context = "after top-level value";
    trailing = true;
  } else if (what.find("invalid string") != std::string::npos) {
    context = "in string literal";
  } else if (what.find("invalid number") != std::string::npos) {
    context = "in numeric literal";
  } else if (what.find("invalid literal") != std::string::npos) {
    // Inside a word such as "tru_e" Go names the literal; a character that
    // starts no value at all is "looking for beginning of value".
    bool startsToken = pos == 0 || std::string_view(" \t\r\n,:[{").find(text[pos - 1]) != std::string_view::npos;
    // In "[x" the byte before 'x' is '[', so no value has begun; in "tru_e" the byte before '_' is
    // 'u', so the error lies inside a word.
    context = startsToken ? "looking for beginning of value" : "in literal";
  } else if (what.find("expected ':'") != std::string::npos) {
    context = "after object key";
  } else if (what.find("expected '}'") != std::string::npos) {
    context = "after object key:value pair";
  } else if (what.find("expected ']'") != std::string::npos) {
    context = "after array element";
  } else if (what.find("expected string literal") != std::string::npos) {
    context = "looking for beginning of object key string";
  } else {
    context = "looking for beginning of value";
  }
  return "invalid character " + quoteChar(c) + " " + context;
}

// strconv.AppendFloat(f, 'f' or 'e', -1, 64) as encoding/json picks it.
std::string goFloat(double f) {
  // JSON has no form for NaN or infinity.
  if (std::isnan(f) || std::isinf(f)) return "null";
  double a = std::fabs(f);
  // Zero is excluded by name, since it is below 1e-6 but has to print as "0", not in exponent
  // form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // The range chosen above keeps the fixed form far shorter than the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as encoding/json trims it.
    size_t n = out.size();
    // Only a two-digit negative exponent with a leading zero matches: "1e-07" loses its zero,
    // while "1e-10" and "1e+21" stay as they are.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

// encoding/json's string encoder with HTML escaping on.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = text::utf8Length(s, i, cp);
    // Each undecodable byte becomes one replacement escape, and the one-byte step guarantees
    // progress.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON strings, but JavaScript has long treated them as line
    // ends, so they are escaped as encoding/json does.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Binary data becomes a base64 string, as encoding/json writes a []byte.
void appendBase64(std::string& out, const std::vector<uint8_t>& data) {
  out += '"';
  out += base64Encode(data);
  out += '"';
}

// Starts a new line two spaces deeper per level; in compact mode it writes nothing, so encode can
// call it unconditionally.
void newline(std::string& out, bool indent, int level) {
  if (!indent) return;
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// Appends `v` to `out` by recursion. `level` is the depth of the value itself: its members are
// written at level + 1 and the closing bracket returns to `level`. The recursion goes as deep as
// the value is nested, which for parsed input is bounded by the limit that parseJson enforces.
void encode(std::string& out, const Json& v, bool indent, int level) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    // Kept apart from signed integers so that values above the int64_t maximum print correctly.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += goFloat(v.get<double>());
      return;
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      appendBase64(out, v.get_binary());
      return;
    case Json::value_t::array: {
      // An empty array stays "[]" in the indented form too; the general path would put a line
      // break between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, level + 1);
        encode(out, item, indent, level + 1);
      }
      newline(out, indent, level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, level + 1);
        appendString(out, key);
        out += indent ? ": " : ":";
        encode(out, item, indent, level + 1);
      }
      newline(out, indent, level);
      out += '}';
      return;
    }
  }
}

// Names a value's kind for error messages. The default case takes in all three number types, and
// binary counts as an array.
const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array:
    case Json::value_t::binary: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// Go names a number that did not fit an integer type with its literal.
std::string numberText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return "number " + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return "number " + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      // The parsed value keeps no text of its own: a fraction or exponent
      // holding a whole number ("4.43e2") is named as a fraction ("443.0"),
      // never as the whole number an integer field would have taken.
      const double value = v.get<double>();
      std::string text = goFloat(value);
      // Infinity prints as "null", and the isfinite test keeps it from becoming "null.0". Text
      // such as "1e+21" already shows its exponent and gets no suffix.
      if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return "number " + text;
    }
    default: return jsonKind(v);
  }
}

// Declared ahead of its definition further down, which belongs to the same unnamed namespace.
template <typename Int>
std::optional<StrictObject::Mismatch> assignInteger(const Json& v, Int& out, const char* typeName);

}  // namespace

// These are attached as causes, so callers can tell the refusals apart with errorIs, as
// answerError does, whatever the message says.
const Error ErrJsonTrailingData = Error::Sentinel("json: content after the value");
const Error ErrJsonTooLarge = Error::Sentinel("json: input too large");
const Error ErrJsonTooDeep = Error::Sentinel("json: nesting too deep");

Result<Json> parseJson(std::string_view text, const JsonLimits& limits) {
  // The cheapest check comes first, and a text of exactly maxBytes still passes.
  if (text.size() > limits.maxBytes) {
    return Fail(Error::WithCauses(
        errorText("json: input exceeds %lld bytes", static_cast<long long>(limits.maxBytes)), {ErrJsonTooLarge}));
  }
  // Runs before the parser, so text that is too deep is refused before any value is built from it.
  if (nestingDepth(text, limits.maxDepth) > limits.maxDepth) {
    return Fail(Error::WithCauses(errorText("json: nesting exceeds depth %lld", limits.maxDepth), {ErrJsonTooDeep}));
  }
  try {
    // The arguments after the text mean no callback, errors thrown as exceptions, and comments not
    // accepted as JSON.
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::parse_error& e) {
    bool trailing = false;
    std::string message = syntaxErrorText(text, e, trailing);
    if (trailing) return Fail(Error::WithCauses(std::move(message), {ErrJsonTrailingData}));
    return Fail(Error::New(std::move(message)));
  } catch (const Json::exception& e) {
    // Reached for library errors other than syntax, such as a number too large for a double
    // (1e999). parse_error derives from this type, so its handler has to stand first.
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

// Applies the limits only; the syntax is not looked at. An empty Error means the answer is within
// them. The messages name `who` and leave the details of the document out.
Error checkJsonAnswer(std::string_view answer, std::string_view who, const JsonLimits& limits) {
  if (answer.size() > limits.maxBytes) {
    return Error::WithCauses(std::string(who) + " answer exceeds " + std::to_string(limits.maxBytes) + " bytes",
                             {ErrJsonTooLarge});
  }
  if (nestingDepth(answer, limits.maxDepth) > limits.maxDepth) {
    return Error::WithCauses(std::string(who) + " answer nested too deeply", {ErrJsonTooDeep});
  }
  return {};
}

Result<Json> parseJsonAnswer(std::string_view answer, std::string_view who, const JsonLimits& limits) {
  // Checking here first makes a refusal name the sender; parseJson repeats the same limits, which
  // then pass.
  if (Error refused = checkJsonAnswer(answer, who, limits)) return Fail(refused);
  return parseJson(answer, limits);
}

Error answerError(std::string_view invalid, const Error& refused) {
  // A limit error keeps its reason and its cause, for example "bad reply: peer answer nested too
  // deeply" when `invalid` is "bad reply". Any other error is reduced to the text of `invalid`,
  // and the parser's message and causes are dropped.
  if (errorIs(refused, ErrJsonTooLarge) || errorIs(refused, ErrJsonTooDeep)) {
    return Error::WithCauses(std::string(invalid) + ": " + refused.message(), {refused});
  }
  return Error::New(std::string(invalid));
}

// A value that is not an object is only noted here; finish reports it.
StrictObject::StrictObject(const Json& value, std::string_view what)
    : value_(value), what_(what), isObject_(value.is_object()) {}

const Json* StrictObject::find(std::string_view name) const {
  // On a value that is no object, the library's find returns end(), so the result is null and
  // nothing is thrown. A non-null pointer refers into value_ and is valid only as long as that is.
  auto it = value_.find(name);
  return it == value_.end() ? nullptr : &*it;
}

// With a string where field "port" wants an int: "json: cannot unmarshal string into field port of
// type int".
std::string StrictObject::typeError(std::string_view name, const Mismatch& mismatch) {
  return "json: cannot unmarshal " + mismatch.value + " into field " + std::string(name) + " of type " + mismatch.type;
}

// Returns the first problem or an empty Error. Members missing from seen_ count as unknown, so
// each expected name has to be entered there before this runs. A value that is no object is
// refused first.
Error StrictObject::finish() {
  if (!isObject_) return Error::New("json: cannot unmarshal " + std::string(jsonKind(value_)) + " into " + what_);
  // Unknown fields and recorded type errors are found in one pass over the members, so the member
  // that comes first decides, not the order in which fields were read.
  for (const auto& [key, member] : value_.items()) {
    if (!seen_.contains(key)) {
      std::string text = "json: unknown field ";
      appendString(text, key);
      return Error::New(std::move(text));
    }
    if (auto it = fieldErrors_.find(key); it != fieldErrors_.end()) return Error::New(it->second);
  }
  // Missing fields come last and only the first is named, so an object with a misspelled key is
  // reported for the unknown name.
  if (!missing_.empty()) {
    std::string text = "json: missing field ";
    appendString(text, missing_.front());
    return Error::New(std::move(text));
  }
  return {};
}

// In this and the overloads below, nullopt means success, and `out` is written only then; on a
// mismatch it keeps its earlier value. JSON null is not taken as an empty string but refused.
std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, std::string& out) {
  if (!v.is_string()) return Mismatch{jsonKind(v), "string"};
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, bool& out) {
  if (!v.is_boolean()) return Mismatch{jsonKind(v), "bool"};
  out = v.get<bool>();
  return std::nullopt;
}

namespace {

template <typename Int>
std::optional<StrictObject::Mismatch> assignInteger(const Json& v, Int& out, const char* typeName) {
  if (!v.is_number()) return StrictObject::Mismatch{jsonKind(v), typeName};
  // A float is refused even when it is whole: 4.43e2 gives "number 443.0".
  if (v.is_number_float()) return StrictObject::Mismatch{numberText(v), typeName};
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The limit is widened to uint64_t, so the comparison loses nothing: 65536 for a uint16_t is
    // refused here, before the cast could wrap it to 0.
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return StrictObject::Mismatch{numberText(v), typeName};
    out = static_cast<Int>(u);
    return std::nullopt;
  }
  // The parser stores non-negative integers as unsigned, so from parsed text only negative ones
  // get this far.
  int64_t i = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<Int>) {
    if (i < 0) return StrictObject::Mismatch{numberText(v), typeName};
  } else {
    // Both limits are compared as int64_t: -2147483649 is refused for a 32-bit int, while for
    // int64_t itself neither test can be true.
    if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<Int>::max()))
      return StrictObject::Mismatch{numberText(v), typeName};
  }
  out = static_cast<Int>(i);
  return std::nullopt;
}

}  // namespace

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, int& out) {
  return assignInteger(v, out, "int");
}

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, int64_t& out) {
  return assignInteger(v, out, "int64");
}

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, uint64_t& out) {
  return assignInteger(v, out, "uint64");
}

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, uint32_t& out) {
  return assignInteger(v, out, "uint32");
}

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, uint16_t& out) {
  return assignInteger(v, out, "uint16");
}

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, double& out) {
  // Whole numbers are accepted too; beyond 2^53 the conversion may round them.
  if (!v.is_number()) return Mismatch{jsonKind(v), "float64"};
  out = v.get<double>();
  return std::nullopt;
}

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return Mismatch{jsonKind(v), "[]string"};
  // Collected in a local list, so that a bad element halfway, as in ["a", 1], leaves `out`
  // untouched. The mismatch then describes the element: "number" for type "string".
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return Mismatch{jsonKind(item), "string"};
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return Mismatch{jsonKind(v), "map[string]string"};
  // Built aside for the same reason as the list above; one value that is not a string refuses the
  // whole table.
  std::map<std::string, std::string> table;
  for (const auto& [key, item] : v.items()) {
    if (!item.is_string()) return Mismatch{jsonKind(item), "string"};
    table[key] = item.get<std::string>();
  }
  out = std::move(table);
  return std::nullopt;
}

// Takes any value, null included, and leaves its checking to the caller.
std::optional<StrictObject::Mismatch> StrictObject::assign(const Json& v, Json& out) {
  out = v;
  return std::nullopt;
}

// {"a":[1]} comes out on five lines, each ending in a newline, the last one included.
std::string encodeJsonIndent(const Json& value) {
  std::string out;
  encode(out, value, true, 0);
  out += '\n';
  return out;
}

// Adds no spaces and no final newline, so the result can be embedded in other text as it is.
std::string encodeJsonCompact(const Json& value) {
  std::string out;
  encode(out, value, false, 0);
  return out;
}

}  // namespace tessaro
