// Reading text a line and a word at a time (tool output, configuration
// values, downloaded lists), with Go's rules: the blanks are the ASCII ones
// (space, \t, \n, \v, \f, \r).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::text {

// Go's strings.TrimSpace: the text without blanks at either end.
std::string_view trimSpaceView(std::string_view s);
inline std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

// Go's strings.Fields: the runs of non-blank characters, in order.
std::vector<std::string> fields(std::string_view s);

// Go's strings.Split(s, "\n"): every line without its newline; text ending
// in a newline has an empty last line, and empty text one empty line.
std::vector<std::string> lines(std::string_view s);

// The length of the UTF-8 sequence at s[i] (1 to 4) with its code point in
// `cp`, or 0 when none starts there (a stray or missing continuation byte,
// an overlong form, a surrogate, past U+10FFFF).
size_t utf8Length(std::string_view s, size_t i, uint32_t& cp);
// Whether all of `s` is UTF-8, as a JSON encoder requires of a string.
bool validUTF8(std::string_view s);

// Two lower-case hexadecimal digits per byte (owners, session bindings).
std::string hexLower(std::span<const uint8_t> bytes);

// An address as it may be shown or logged: the password of its user
// information ("https://user:secret@host/list") becomes "[redacted]"; an
// address without one is returned unchanged. Every place that puts a
// configured address into a text goes through this, so that its password
// never reaches a log line or an error.
std::string redactedURL(std::string_view url);

}  // namespace tessaro::text
