// printf-style formatting with Go's verbs, for the message catalogue's texts
// and every log line. Type-safe: arguments are captured as FormatArg values,
// and a missing, extra or mistyped argument renders the way Go renders it
// ("%!d(MISSING)", "%!(EXTRA string=x)", "%!d(string=x)") instead of crashing.
//
// Verbs: %s %v %d %x %X %o %O %b %c %q %U %f %F %e %E %g %G %t %p %T %w %%,
// with flags (+ - # 0 space), width and precision ("%04X", "%-5s", "%.0f",
// "% 02x"), `*` for either, and explicit argument indexes ("%[2]d").
// Errors print their text through %s, %v and %w; byte strings print as hex
// through %x/%X ("% 02x" puts spaces between bytes); durations print Go-style.
//
// Where this differs from Go on purpose: an empty Error prints "<nil>" through
// %s as well as %v (Go: "%!s(<nil>)"), and formatGo prints an Error under %w
// like %v (Go's Sprintf refuses %w), so one catalogue text serves both Sprintf
// and Errorf. Type names in error renderings follow Go's for the C++ types:
// int/long/long long are "int", unsigned ones "uint", int8_t/int16_t and their
// unsigned kin keep their size, char is "int32" (a rune), float "float32".
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/error.h"

namespace tessaro {

// Raw bytes that %x renders as hex and %s as the bytes themselves.
struct Bytes {
  std::span<const uint8_t> data;
};

// One argument, copied, so a FormatArg may be kept beyond the call that made it.
class FormatArg {
 public:
  struct Nil {};
  using Value = std::variant<Nil, bool, int64_t, uint64_t, double, std::string, std::vector<uint8_t>,
                             Error, std::chrono::nanoseconds, std::vector<std::string>, const void*>;

  FormatArg(std::nullptr_t) : value_(Nil{}) {}
  FormatArg(bool v) : value_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FormatArg(T v) : value_(static_cast<int64_t>(v)), type_(sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : nullptr) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) : value_(static_cast<uint64_t>(v)), type_(sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : nullptr) {}
  FormatArg(char v) : value_(static_cast<int64_t>(v)), type_("int32") {}
  template <typename T>
    requires std::is_enum_v<T>
  FormatArg(T v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(double v) : value_(v) {}
  // Keeps its 32-bit nature: %v prints the shortest text that reads back as a float.
  FormatArg(float v) : value_(static_cast<double>(v)), type_("float32") {}
  FormatArg(const char* v) : value_(std::string(v ? v : "")) {}
  FormatArg(std::string_view v) : value_(std::string(v)) {}
  FormatArg(const std::string& v) : value_(v) {}
  FormatArg(Bytes v) : value_(std::vector<uint8_t>(v.data.begin(), v.data.end())) {}
  FormatArg(const std::vector<uint8_t>& v) : value_(v) {}
  FormatArg(const Error& v) : value_(v) {}
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  FormatArg(const std::vector<std::string>& v) : value_(v) {}
  FormatArg(const void* p) : value_(p) {}

  const Value& value() const { return value_; }
  // Go's name of the argument's type, as printed by %T and in "%!d(string=x)".
  const char* goType() const;

 private:
  Value value_;
  const char* type_ = nullptr;  // overrides the name implied by the alternative
};

std::string formatGo(std::string_view format, std::span<const FormatArg> args);

// What an error's text was made from (Error::madeFrom): a message key of the
// catalogue, translated and then formatted with the arguments when there are
// any, or a format of its own, always formatted; the arguments as given.
struct ErrorTemplate {
  std::string format;
  bool catalogueKey = false;
  std::vector<FormatArg> args;
};

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return formatGo(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// fmt.Errorf: the text is formatted as by Sprintf; every Error argument
// consumed by a %w verb becomes a cause, so errorIs sees through it. When an
// Error argument has catalogue text, the format and the arguments are kept,
// so that the whole text can be rendered in another language.
Error errorfGo(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return errorfGo(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace tessaro
