/*
 * Checks a printf-style formatter against Go's output along two paths. The tables feed ready-made
 * argument lists to formatGo and errorfGo, which must agree on the text, and five suites run them
 * through one parameterized test body. The later tests call the variadic Sprintf and Errorf with
 * ordinary C++ values, so the conversion of caller types into arguments is exercised as well. A
 * random run then looks for crashes and unstable output, and the last group checks which errors
 * Errorf keeps as causes, using errorIs and causes(). ErrSentinel is shared by the error tests and
 * the random argument pool.
 */
#include "runtime/format.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One Sprintf call and the text Go's fmt.Sprintf gives for the same format
// and (Go-typed) arguments. The expected texts were produced by Go itself.
struct FormatRow {
  std::string format;
  // The C++ type of each literal selects the Go type, so the spelling matters: 42 is an int, 42u a
  // uint, 'x' an int32 and 0.1f a float32, as the %T rows show.
  std::vector<FormatArg> args;
  // Compared byte for byte. Many formats end in '|' so that trailing padding shows up in the
  // expected text.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatRow. Without it a failure would dump the row as raw bytes.
void PrintTo(const FormatRow& row, std::ostream* os) { *os << "format \"" << row.format << "\""; }

class GoFormat : public ::testing::TestWithParam<FormatRow> {};

TEST_P(GoFormat, RendersWhatGoRenders) {
  const FormatRow& row = GetParam();
  // The format is added to the message because the test name carries just a row index.
  EXPECT_EQ(formatGo(row.format, row.args), row.expected) << "format: " << row.format;
  // Errorf composes the same text.
  EXPECT_EQ(errorfGo(row.format, row.args).message(), row.expected) << "format: " << row.format;
}

// Width and precision count code points, not bytes: "héllo" is six bytes but five characters, so
// %5s adds nothing and %.2s keeps "hé", which is three bytes. The hex verbs do work on bytes, so é
// comes out as c3a9. %#q prefers backquotes and falls back to a double-quoted string when the text
// itself holds one. An invalid code point such as -1 under %c becomes U+FFFD, spelled here as its
// three UTF-8 bytes.
const std::vector<FormatRow> kStringsRows = {
    {"%s", {"héllo"}, "héllo"},
    {"%v", {"héllo"}, "héllo"},
    {"%-5s", {"héllo"}, "héllo"},
    {"%5s", {"héllo"}, "héllo"},
    {"%.2s", {"héllo"}, "hé"},
    {"%5.1s", {"héllo"}, "    h"},
    {"%-8q", {"héllo"}, "\"héllo\" "},
    {"%q", {"héllo"}, "\"héllo\""},
    {"%+q", {"héllo"}, "\"h\\u00e9llo\""},
    {"%#q", {"héllo"}, "`héllo`"},
    {"%x", {"héllo"}, "68c3a96c6c6f"},
    {"% x", {"héllo"}, "68 c3 a9 6c 6c 6f"},
    {"%X", {"héllo"}, "68C3A96C6C6F"},
    {"%# x", {"héllo"}, "0x68 0xc3 0xa9 0x6c 0x6c 0x6f"},
    {"%05s", {"héllo"}, "héllo"},
    {"%-05s|", {"héllo"}, "héllo|"},
    {"%T", {"héllo"}, "string"},
    {"[%-5s] [%-5s] %s", {"INFO", "SSTP", "connected"}, "[INFO ] [SSTP ] connected"},
    {"%q", {"tab\there \"q\" \\ \x01 \x7f"}, "\"tab\\there \\\"q\\\" \\\\ \\x01 \\x7f\""},
    {"%q", {"\xff\xfe bad utf8"}, "\"\\xff\\xfe bad utf8\""},
    {"%q", {"中文 \u00a0 \u200b"}, "\"中文 \\u00a0 \\u200b\""},
    {"%+q", {"中文"}, "\"\\u4e2d\\u6587\""},
    {"%#q", {"with `backquote`"}, "\"with `backquote`\""},
    {"%s", {""}, ""},
    {"%5s|%-5s|", {"中文", "中文"}, "   中文|中文   |"},
    {"%x", {""}, ""},
    {"%8x|", {""}, "        |"},
    {"plain text, no verbs", {}, "plain text, no verbs"},
    {"100%%", {}, "100%"},
    {"%5%|%-5%|", {}, "%|%|"},
    {"%c|%c|%c", {'x', 0x4E2D, -1}, "x|中|\xef""\xbf""\xbd"""},
    {"%q|%+q|%q", {'x', 0x4E2D, '\''}, "'x'|'\\u4e2d'|'\\''"},
    {"%U|%#U|%#U", {0x1F600, 'x', 0x0A}, "U+1F600|U+0078 'x'|U+000A"},
    {"%t %v", {true, false}, "true false"},
    {"%5t|%-6v|", {true, false}, " true|false |"},
};

// Negative numbers print as a sign and a magnitude, so -42 in hex is -2a and not a two's
// complement pattern. A precision switches zero padding off: %08.3d of 42 gives five blanks and
// 042. With %#08x the prefix comes on top of the eight digits, ten characters in all, while the
// sign in %+05d counts towards the width. Zero with precision zero prints no digits. An explicit
// index may reuse an argument: 64 appears as 64, 40 and 0100.
const std::vector<FormatRow> kIntegersRows = {
    {"%d", {42}, "42"},
    {"%v", {42}, "42"},
    {"%+d", {42}, "+42"},
    {"% d", {42}, " 42"},
    {"%5d", {42}, "   42"},
    {"%-5d|", {42}, "42   |"},
    {"%05d", {42}, "00042"},
    {"%x", {42}, "2a"},
    {"%X", {42}, "2A"},
    {"%#x", {42}, "0x2a"},
    {"%#X", {42}, "0X2A"},
    {"%o", {42}, "52"},
    {"%#o", {42}, "052"},
    {"%O", {42}, "0o52"},
    {"%b", {42}, "101010"},
    {"%#b", {42}, "0b101010"},
    {"%04X", {42}, "002A"},
    {"%04x", {42}, "002a"},
    {"%02x", {42}, "2a"},
    {"% 02x", {42}, " 2a"},
    {"%.3d", {42}, "042"},
    {"%8.3d", {42}, "     042"},
    {"%08.3d", {42}, "     042"},
    {"%+05d", {42}, "+0042"},
    {"%#08x", {42}, "0x0000002a"},
    {"%x|%X", {-255, 255}, "-ff|FF"},
    {"%d", {-42}, "-42"},
    {"%05d", {-42}, "-0042"},
    {"%x", {-42}, "-2a"},
    {"%+d", {-42}, "-42"},
    {"% d", {-42}, "-42"},
    {"%b", {-42}, "-101010"},
    {"%.0d|%5.0d|%d", {0, 0, 0}, "|     |0"},
    {"%d %d", {INT64_MAX, INT64_MIN}, "9223372036854775807 -9223372036854775808"},
    {"%d %x", {UINT64_MAX, UINT64_MAX}, "18446744073709551615 ffffffffffffffff"},
    {"%d %v %x", {uint8_t{255}, int8_t{-1}, uint16_t{0xBEEF}}, "255 -1 beef"},
    {"%#v %#v", {42u, -42}, "0x2a -42"},
    {"%T %T %T %T %T", {1, 1u, uint8_t{1}, int16_t{1}, 'a'}, "int uint uint8 int16 int32"},
    {"%*d|%-*d|%.*d", {5, 1, 5, 2, 3, 3}, "    1|2    |003"},
    {"%[2]d %[1]d", {1, 2}, "2 1"},
    {"%[3]d", {1, 2}, "%!d(BADINDEX)"},
    {"%d %[1]x %#[1]o", {64}, "64 40 0100"},
};

const std::vector<FormatRow> kFloatsRows = {
    {"%v", {1.5}, "1.5"},
    {"%f", {1.5}, "1.500000"},
    {"%.0f", {1.5}, "2"},
    {"%.2f", {1.5}, "1.50"},
    {"%e", {1.5}, "1.500000e+00"},
    {"%E", {1.5}, "1.500000E+00"},
    {"%g", {1.5}, "1.5"},
    {"%G", {1.5}, "1.5"},
    {"%8.3f|", {1.5}, "   1.500|"},
    {"%-8.3f|", {1.5}, "1.500   |"},
    {"%08.3f", {1.5}, "0001.500"},
    {"%+.1f", {1.5}, "+1.5"},
    {"% .1f", {1.5}, " 1.5"},
    {"%x", {1.5}, "0x1.8p+00"},
    {"%b", {1.5}, "6755399441055744p-52"},
    {"%#g", {1.5}, "1.50000"},
    {"%#.3g", {1.5}, "1.50"},
    {"%.3g", {1.5}, "1.5"},
    {"%.3e", {1.5}, "1.500e+00"},
    {"%#.0f", {1.5}, "2."},
    {"%#.0e", {1.5}, "2.e+00"},
    {"%T", {1.5}, "float64"},
    {"%v|%.0f|%.3g|%g|%+v", {-0.0, -0.0, -0.0, -0.0, -0.0}, "-0|-0|-0|-0|-0"},
    {"%v|%.0f|%.3g|%g", {1e6, 1e6, 1e6, 1e6}, "1e+06|1000000|1e+06|1e+06"},
    {"%v|%.0f|%.3g|%g", {123456.0, 123456.0, 123456.0, 123456.0}, "123456|123456|1.23e+05|123456"},
    {"%v|%.0f|%.3g|%g", {1234567.0, 1234567.0, 1234567.0, 1234567.0}, "1.234567e+06|1234567|1.23e+06|1.234567e+06"},
    {"%v|%.0f|%.3g|%g", {0.0001, 0.0001, 0.0001, 0.0001}, "0.0001|0|0.0001|0.0001"},
    {"%v|%.0f|%.3g|%g", {0.00001, 0.00001, 0.00001, 0.00001}, "1e-05|0|1e-05|1e-05"},
    {"%v|%.0f|%.3g|%g", {100.0, 100.0, 100.0, 100.0}, "100|100|100|100"},
    {"%v|%.0f|%.3g|%g", {0.1, 0.1, 0.1, 0.1}, "0.1|0|0.1|0.1"},
    {"%v|%.0f|%.3g|%g", {1e21, 1e21, 1e21, 1e21}, "1e+21|1000000000000000000000|1e+21|1e+21"},
    {"%v|%.0f|%.3g|%g", {1e-7, 1e-7, 1e-7, 1e-7}, "1e-07|0|1e-07|1e-07"},
    {"%v|%.0f|%.3g|%g", {3.141592653589793, 3.141592653589793, 3.141592653589793, 3.141592653589793}, "3.141592653589793|3|3.14|3.141592653589793"},
    {"%v|%.0f|%.3g|%g", {0.0, 0.0, 0.0, 0.0}, "0|0|0|0"},
    {"%v|%.0f|%.3g|%g", {2.5, 2.5, 2.5, 2.5}, "2.5|2|2.5|2.5"},
    {"%v|%.0f|%.3g|%g", {0.5, 0.5, 0.5, 0.5}, "0.5|0|0.5|0.5"},
    {"%v|%.0f|%.3g|%g", {1.0/3.0, 1.0/3.0, 1.0/3.0, 1.0/3.0}, "0.3333333333333333|0|0.333|0.3333333333333333"},
    {"%v %v %T", {0.1f, 16777216.0f, 0.1f}, "0.1 1.6777216e+07 float32"},
    {"%v|%5.1f|%06f|%+v|% v", {kInf, -kInf, kNaN, kNaN, kNaN}, "+Inf| -Inf|   NaN|NaN| NaN"},
    {"%.1f|%.1f|%.1f|%.0f|%.0f", {0.05, 0.25, 0.35, 0.5, 1.5}, "0.1|0.2|0.3|0|2"},
    {"%.3x|%X|%x", {1.0, -2.75, 5e-324}, "0x1.000p+00|-0X1.6P+01|0x1p-1074"},
    {"%.10g|%.5g|%.2g", {12345678.0, 100.0, 0.0001234}, "12345678|100|0.00012"},
    {"%.20f", {0.1}, "0.10000000000000000555"},
};

// Byte slices print as a list under %v, %d, %o and %c but as one string under %s, %q and the hex
// verbs; there %.2x keeps two bytes, whereas %3v pads each element on its own. Durations print as
// text under %v, %s and %q and as a nanosecond count under %d, so 1500 ms is 1.5s or 1500000000.
// Expected texts such as "\x7f""A" are split because a C++ hex escape takes in all hex digits that
// follow, and A is one.
const std::vector<FormatRow> kValuesRows = {
    {"%v", {std::vector<uint8_t>{1, 171, 127, 65}}, "[1 171 127 65]"},
    {"%d", {std::vector<uint8_t>{1, 171, 127, 65}}, "[1 171 127 65]"},
    {"%s", {std::vector<uint8_t>{1, 171, 127, 65}}, "\x01""\xab""\x7f""A"},
    {"%x", {std::vector<uint8_t>{1, 171, 127, 65}}, "01ab7f41"},
    {"%X", {std::vector<uint8_t>{1, 171, 127, 65}}, "01AB7F41"},
    {"% x", {std::vector<uint8_t>{1, 171, 127, 65}}, "01 ab 7f 41"},
    {"% 02x", {std::vector<uint8_t>{1, 171, 127, 65}}, "01 ab 7f 41"},
    {"%02x", {std::vector<uint8_t>{1, 171, 127, 65}}, "01ab7f41"},
    {"%# x", {std::vector<uint8_t>{1, 171, 127, 65}}, "0x01 0xab 0x7f 0x41"},
    {"%#x", {std::vector<uint8_t>{1, 171, 127, 65}}, "0x01ab7f41"},
    {"%q", {std::vector<uint8_t>{1, 171, 127, 65}}, "\"\\x01\\xab\\x7fA\""},
    {"%o", {std::vector<uint8_t>{1, 171, 127, 65}}, "[1 253 177 101]"},
    {"%c", {std::vector<uint8_t>{1, 171, 127, 65}}, "[\x01"" « \x7f"" A]"},
    {"%3v", {std::vector<uint8_t>{1, 171, 127, 65}}, "[  1 171 127  65]"},
    {"%.2x", {std::vector<uint8_t>{1, 171, 127, 65}}, "01ab"},
    {"%12x|", {std::vector<uint8_t>{1, 171, 127, 65}}, "    01ab7f41|"},
    {"%-12x|", {std::vector<uint8_t>{1, 171, 127, 65}}, "01ab7f41    |"},
    {"%T", {std::vector<uint8_t>{1, 171, 127, 65}}, "[]uint8"},
    {"%f", {std::vector<uint8_t>{1, 171, 127, 65}}, "[%!f(uint8=1) %!f(uint8=171) %!f(uint8=127) %!f(uint8=65)]"},
    {"%v|%x|%s|% x", {std::vector<uint8_t>{}, std::vector<uint8_t>{}, std::vector<uint8_t>{}, std::vector<uint8_t>{}}, "[]|||"},
    {"%v", {std::vector<std::string>{"a", "b"}}, "[a b]"},
    {"%s", {std::vector<std::string>{"a", "b"}}, "[a b]"},
    {"%q", {std::vector<std::string>{"a", "b"}}, "[\"a\" \"b\"]"},
    {"%x", {std::vector<std::string>{"a", "b"}}, "[61 62]"},
    {"%3s", {std::vector<std::string>{"a", "b"}}, "[  a   b]"},
    {"%d", {std::vector<std::string>{"a", "b"}}, "[%!d(string=a) %!d(string=b)]"},
    {"%T", {std::vector<std::string>{"a", "b"}}, "[]string"},
    {"%#v", {std::vector<std::string>{"a", "b"}}, "[]string{\"a\", \"b\"}"},
    {"%v|%s", {std::vector<std::string>{}, std::vector<std::string>{}}, "[]|[]"},
    {"%v|%s|%d", {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)}, "0s|0s|0"},
    {"%v|%s|%d", {std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)}, "1.5s|1.5s|1500000000"},
    {"%v|%s|%d", {std::chrono::seconds(90), std::chrono::seconds(90), std::chrono::seconds(90)}, "1m30s|1m30s|90000000000"},
    {"%v|%s|%d", {std::chrono::milliseconds(250), std::chrono::milliseconds(250), std::chrono::milliseconds(250)}, "250ms|250ms|250000000"},
    {"%v|%s|%d", {std::chrono::hours(2), std::chrono::hours(2), std::chrono::hours(2)}, "2h0m0s|2h0m0s|7200000000000"},
    {"%v|%s|%d", {std::chrono::microseconds(1), std::chrono::microseconds(1), std::chrono::microseconds(1)}, "1µs|1µs|1000"},
    {"%v|%s|%d", {std::chrono::nanoseconds(-1500), std::chrono::nanoseconds(-1500), std::chrono::nanoseconds(-1500)}, "-1.5µs|-1.5µs|-1500"},
    {"%-8v|%8s|%q|%T|%t", {std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)}, "1.5s    |    1.5s|\"1.5s\"|time.Duration|%!t(time.Duration=1500000000)"},
    {"%v|%s|%q|%x|%10v|%-6s|", {Error::New("boom"), Error::New("boom"), Error::New("boom"), Error::New("boom"), Error::New("boom"), Error::New("boom")}, "boom|boom|\"boom\"|626f6f6d|      boom|boom  |"},
    {"%d|%t", {Error::New("boom"), Error::New("boom")}, "&{%!d(string=boom)}|&{%!t(string=boom)}"},
    {"%v|%T|%d", {nullptr, nullptr, nullptr}, "<nil>|<nil>|%!d(<nil>)"},
    {"%s", {nullptr}, "%!s(<nil>)"},
};

// A wrong call still yields text, with the complaint placed inside it. A width applies to the
// value within the complaint, hence "%!d(string=   hi)". A bad '*' argument is consumed and the
// verb goes on with the next one, so {"w", 1} gives the BADWIDTH note and then 1. An oversized
// literal width ends the verb instead and leaves its argument to be listed as EXTRA. The BADINDEX
// rows list no EXTRA although an argument went unused. In the literal row "%!" is itself a verb
// with no argument, and the rest is copied as plain text.
const std::vector<FormatRow> kMistakesRows = {
    {"%d", {"hi"}, "%!d(string=hi)"},
    {"%5d|%-5x|", {"hi", true}, "%!d(string=   hi)|%!x(bool=true )|"},
    {"%d", {}, "%!d(MISSING)"},
    {"%d %s", {1}, "1 %!s(MISSING)"},
    {"%s", {"x", 3, true}, "x%!(EXTRA int=3, bool=true)"},
    {"", {"x", 3}, "%!(EXTRA string=x, int=3)"},
    {"%s", {"x", nullptr, std::vector<uint8_t>{1, 2}, 1.5, Error::New("boom")}, "x%!(EXTRA <nil>, []uint8=[1 2], float64=1.5, *errors.errorString=boom)"},
    {"trailing %", {1}, "trailing %!(NOVERB)%!(EXTRA int=1)"},
    {"trailing %-5", {1}, "trailing %!(NOVERB)%!(EXTRA int=1)"},
    {"%z %!", {1, 2}, "%!z(int=1) %!!(int=2)"},
    {"%é", {1}, "%!é(int=1)"},
    {"%s %d %t %f %x", {true, 1.5, 1, "x", true}, "%!s(bool=true) %!d(float64=1.5) %!t(int=1) %!f(string=x) %!x(bool=true)"},
    {"%c %e %p %p", {"x", true, 1, "s"}, "%!c(string=x) %!e(bool=true) %!p(int=1) %!p(string=s)"},
    {"%[0]d %[9]d %[x]d", {1}, "%!d(BADINDEX) %!d(BADINDEX) %!d(BADINDEX)"},
    {"%[1]2d", {1}, "%!d(BADINDEX)"},
    {"%*d|%.*d", {"w", 1, 1.5, 2}, "%!(BADWIDTH)1|%!(BADPREC)2"},
    {"%*d", {10000000, 1}, "%!(BADWIDTH)1"},
    {"%99999999999d", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
    {"%.99999999999f", {1.5}, "%!(NOVERB)%!(EXTRA float64=1.5)"},
    {"%-*d|", {-4, 7}, "7   |"},
    {"%!d(MISSING) literal", {}, "%!!(MISSING)d(MISSING) literal"},
    {"%d %d", {uint8_t{7}}, "7 %!d(MISSING)"},
};

// GoogleTest accepts only letters, digits and underscores in parameter names and wants them
// unique, which the formats are not fit for. Inserting a row renumbers those after it, so add new
// rows at the end to keep names stable.
std::string rowName(const ::testing::TestParamInfo<FormatRow>& info) { return "Row" + std::to_string(info.index); }

// The first macro argument prefixes the test name and keeps the Row0 of one table apart from the
// Row0 of the next.
INSTANTIATE_TEST_SUITE_P(Strings, GoFormat, ::testing::ValuesIn(kStringsRows), rowName);
INSTANTIATE_TEST_SUITE_P(Integers, GoFormat, ::testing::ValuesIn(kIntegersRows), rowName);
INSTANTIATE_TEST_SUITE_P(Floats, GoFormat, ::testing::ValuesIn(kFloatsRows), rowName);
INSTANTIATE_TEST_SUITE_P(BytesListsDurationsErrors, GoFormat, ::testing::ValuesIn(kValuesRows), rowName);
INSTANTIATE_TEST_SUITE_P(WrongCountsAndTypes, GoFormat, ::testing::ValuesIn(kMistakesRows), rowName);

const Error ErrSentinel = Error::Sentinel("sentinel");

TEST(Sprintf, EmptyErrorPrintsNilThroughPercentSAndPercentV) {
  // A default-constructed Error plays the part of Go's nil error.
  Error none;
  EXPECT_EQ(Sprintf("err=%v", none), "err=<nil>");
  // This differs from a bare nullptr argument, which %s reports as "%!s(<nil>)" in the table
  // above.
  EXPECT_EQ(Sprintf("err=%s", none), "err=<nil>");
  // The padding applies to the substituted text: "<nil>" has five characters, so width 6 adds one
  // blank.
  EXPECT_EQ(Sprintf("[%-6s]", none), "[<nil> ]");
  EXPECT_EQ(Sprintf("%d", none), "%!d(<nil>)");
  // With no verb to consume it the empty error is still counted as an extra argument, and it is
  // listed without a type name.
  EXPECT_EQ(Sprintf("", none), "%!(EXTRA <nil>)");
}

TEST(Sprintf, PrintsAnErrorUnderPercentWLikePercentV) {
  // Sprintf returns plain text, so %w contributes the message here and no cause is kept.
  EXPECT_EQ(Sprintf("recover gateway state: %w", Error::Wrap("read journal", ErrSentinel)),
            "recover gateway state: read journal: sentinel");
  EXPECT_EQ(Sprintf("%w", "x"), "%!w(string=x)");
  // Under %w an empty error is reported as a bad operand, whereas %v and %s print "<nil>" for it.
  EXPECT_EQ(Sprintf("%w", Error{}), "%!w(<nil>)");
}

// These calls go through the variadic front end, so they also check that each argument type
// converts implicitly. A type that stops converting breaks the build rather than the expectation.
TEST(Sprintf, AcceptsTheCallerTypesOfTheCodeBase) {
  std::string s = "str";
  std::string_view sv = "view";
  std::vector<uint8_t> bytes = {0xde, 0xad};
  uint8_t raw[] = {0xbe, 0xef};
  // An unscoped enum prints as its number, so Green comes out as 1.
  enum Color { Red, Green };
  EXPECT_EQ(Sprintf("%s %s %x %X %d %d %v", s, sv, bytes, Bytes{raw}, Green, int64_t{-5}, 2.5f), "str view dead BEEF 1 -5 2.5");
  // The second duration counts seconds in floating point; 0.25 s has to be converted without
  // dropping the fraction to print as 250ms.
  EXPECT_EQ(Sprintf("%v %v", std::chrono::seconds(3), std::chrono::duration<double>(0.25)), "3s 250ms");
}

TEST(Sprintf, PrintsPointersInHexAndNullAsNil) {
  int x = 0;
  const void* p = &x;
  // The address changes from run to run, so the expected text is built from the same pointer taken
  // as an integer. This relies on %#x for integers, which the table covers.
  std::string hex = Sprintf("%#x", reinterpret_cast<uintptr_t>(p));
  EXPECT_EQ(Sprintf("%p", p), hex);
  EXPECT_EQ(Sprintf("%v", p), hex);
  // The casts matter: they make a typed null pointer, which %p prints as 0x0, where a bare nullptr
  // would be a different kind of argument.
  EXPECT_EQ(Sprintf("%p|%v", static_cast<const void*>(nullptr), static_cast<const void*>(nullptr)), "0x0|<nil>");
  EXPECT_EQ(Sprintf("%s", p), "%!s(unsafe.Pointer=" + hex + ")");
  EXPECT_EQ(Sprintf("%T", p), "unsafe.Pointer");
}

TEST(Sprintf, HandlesHugeWidthsWithoutLosingTheText) {
  // A literal width of one million is honoured, while the table has ten million refused when it
  // comes through '*'.
  std::string out = Sprintf("%1000000d|", 7);
  // The size is the padded field of 1000000 characters plus the '|'. It is an ASSERT because the
  // next line subtracts 2 from the size, which would wrap around on a shorter string.
  ASSERT_EQ(out.size(), 1000001u);
  EXPECT_EQ(out.substr(out.size() - 2), "7|");
}

// Random formats over the verb and flag alphabet against every kind of
// argument: nothing may crash or read out of range (the sanitizer build
// checks that), literal text before the first verb is kept, and the result
// is deterministic.
TEST(Sprintf, NeverCrashesOnArbitraryFormats) {
  // The repeated '%' raises the odds of starting a verb. Bytes are drawn one at a time, so the two
  // bytes of é can be separated and, like \xff, put invalid UTF-8 into the format.
  const std::string alphabet = "%%%%-+# 0123456789.*[]dsvxXqwcfegtpTUObé\xff";
  // Holds both the bare nullptr and a typed null pointer, and both a real and an empty Error,
  // since the formatter treats them differently.
  const std::vector<FormatArg> pool = {nullptr, true, 42, -7, 255u, 1.5, 0.1f, "s", std::vector<uint8_t>{1, 2},
                                       ErrSentinel, Error{}, std::chrono::milliseconds(1500),
                                       std::vector<std::string>{"a"}, static_cast<const void*>(nullptr)};
  // The fixed seed makes a failure repeatable. The standard defines the output of mt19937 exactly,
  // so the same formats come up on each platform.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string format = "lit";
    size_t len = rng() % 12;
    for (size_t i = 0; i < len; ++i) format += alphabet[rng() % alphabet.size()];
    std::vector<FormatArg> args;
    // Between zero and three arguments, chosen independently of the format, so that both too few
    // and too many occur.
    size_t n = rng() % 4;
    for (size_t i = 0; i < n; ++i) args.push_back(pool[rng() % pool.size()]);
    std::string out = formatGo(format, args);
    ASSERT_EQ(out.substr(0, 3), "lit") << format;
    ASSERT_EQ(out, formatGo(format, args)) << format;
    // The alphabet includes 'w', so this also compares the two paths while errors are being kept
    // as causes.
    ASSERT_EQ(errorfGo(format, args).message(), out) << format;
  }
}

TEST(Errorf, WrapsTheErrorConsumedByPercentW) {
  // The sentinel sits two levels down, under "read journal", so errorIs has to walk the chain
  // instead of looking at the direct cause.
  Error err = Errorf("recover gateway state: %w", Error::Wrap("read journal", ErrSentinel));
  EXPECT_EQ(err.message(), "recover gateway state: read journal: sentinel");
  EXPECT_TRUE(errorIs(err, ErrSentinel));

  // Through a second layer and a join.
  Error outer = Errorf("connect: %w", Error::Join({Error::New("other"), err}));
  // Join puts its messages on separate lines, and the newline passes through %w unchanged.
  EXPECT_EQ(outer.message(), "connect: other\nrecover gateway state: read journal: sentinel");
  EXPECT_TRUE(errorIs(outer, ErrSentinel));
}

TEST(Errorf, KeepsEveryPercentWAsACause) {
  const Error other = Error::Sentinel("other");
  Error err = Errorf("first: %w, second: %w", ErrSentinel, other);
  EXPECT_EQ(err.message(), "first: sentinel, second: other");
  EXPECT_TRUE(errorIs(err, ErrSentinel));
  EXPECT_TRUE(errorIs(err, other));
  // Two verbs with two different errors give two direct causes, and errorIs searches both
  // branches.
  EXPECT_EQ(err.causes().size(), 2u);

  // Out of order and repeated: each error once.
  Error reordered = Errorf("%[2]w %[1]w %[2]w", ErrSentinel, other);
  // The text follows the verbs, so "other" appears twice, while the cause list holds it once:
  // three verbs, two causes.
  EXPECT_EQ(reordered.message(), "other sentinel other");
  EXPECT_EQ(reordered.causes().size(), 2u);
  EXPECT_TRUE(errorIs(reordered, ErrSentinel));
}

TEST(Errorf, DoesNotWrapThroughPercentVOrNonErrors) {
  Error viaV = Errorf("context: %v", ErrSentinel);
  EXPECT_EQ(viaV.message(), "context: sentinel");
  // The message reads the same as it would with %w; what differs is that %v leaves no link to the
  // sentinel.
  EXPECT_FALSE(errorIs(viaV, ErrSentinel));
  EXPECT_TRUE(viaV.causes().empty());

  Error notError = Errorf("bad: %w", "x");
  EXPECT_EQ(notError.message(), "bad: %!w(string=x)");
  EXPECT_TRUE(notError.causes().empty());

  // An empty error has nothing to wrap, so no cause is recorded, yet the result is still a failure
  // as the ok() check below requires.
  Error nilError = Errorf("bad: %w", Error{});
  EXPECT_EQ(nilError.message(), "bad: %!w(<nil>)");
  EXPECT_TRUE(nilError.causes().empty());
  EXPECT_FALSE(nilError.ok());
}

// Errorf without arguments must not be mistaken for an empty Error: ok() is false whatever was or
// was not passed.
TEST(Errorf, IsAnErrorEvenWithoutArguments) {
  Error err = Errorf("connection is not established");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "connection is not established");
  // "%%" takes no argument, so 5 is used up by %d and no EXTRA note follows.
  EXPECT_EQ(Errorf("%d%%", 5).message(), "5%");
}

}  // namespace
}  // namespace tessaro
