/*
 * Pins which JSON text is accepted, how refusals are worded and which bytes are written out. Text
 * goes through parseJson or parseJsonAnswer under byte and depth limits, a StrictObject then
 * copies members into a Grant, and the encodeJson functions turn values back into text. Tables of
 * rows drive the parameterised tests for parsing, strict decoding, string escapes and
 * floating-point numbers, while the remaining tests build their input in place. Error texts are
 * compared whole, so rewording a message breaks rows here.
 */
#include "runtime/json.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

struct ParseRow {
  // Becomes the last part of the test's name, so it has to be unique within the table and made of
  // letters, digits or underscores, as GoogleTest demands.
  const char* name;
  std::string text;
  std::string error;  // empty: must parse
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseRow. With it a failing row shows its name instead of a dump of the struct.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class ParseJsonTable : public testing::TestWithParam<ParseRow> {};

TEST_P(ParseJsonTable, ParsesOrRefusesWithGoText) {
  const ParseRow& row = GetParam();
  auto parsed = parseJson(row.text);
  if (row.error.empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
    // result that holds a value.
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  } else {
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), row.error);
  }
}

// Builds that many arrays inside one another around an empty innermost one: nested(2) is "[[]]",
// which counts as depth 2.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Some rows pin which complaint wins. In "01" the 0 is already a whole value, so the 1 counts as
// text after it. A megabyte of '[' with no closing bracket is refused for its depth, not as
// truncated. The row with brackets inside a string also holds an escaped quote, so a depth count
// that took that quote for the string's end would go wrong on the braces behind it.
INSTANTIATE_TEST_SUITE_P(Rows, ParseJsonTable,
                         testing::ValuesIn(std::vector<ParseRow>{
                             {"Object", R"({"a":1,"b":[true,null,"x"]})", ""},
                             {"TrailingWhiteSpace", "{\"a\":1}\n \t\r\n", ""},
                             {"SecondValue", R"({"a":1}{"a":1})", "invalid character '{' after top-level value"},
                             {"TrailingWord", "{} x", "invalid character 'x' after top-level value"},
                             {"TrailingComment", "{\"a\":1} // note", "invalid character '/' after top-level value"},
                             {"LeadingZero", "01", "invalid character '1' after top-level value"},
                             {"Empty", "", "unexpected end of JSON input"},
                             {"OnlyBlanks", "   ", "unexpected end of JSON input"},
                             {"Truncated", "[1,", "unexpected end of JSON input"},
                             {"BareWord", "x", "invalid character 'x' looking for beginning of value"},
                             {"MissingColon", R"({"a" 1})", "invalid character '1' after object key"},
                             {"MissingComma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
                             {"ArrayMissingComma", "[1 2]", "invalid character '2' after array element"},
                             {"NumberKey", "{1:2}", "invalid character '1' looking for beginning of object key string"},
                             {"RawNewlineInString", "\"ab\ncd\"", "invalid character '\\n' in string literal"},
                             {"DepthAtLimit", nested(32), ""},
                             {"DepthOverLimit", nested(33), "json: nesting exceeds depth 32"},
                             {"BracketsInStringsDoNotNest", "[\"" + std::string(100, '[') + "\\\"{{{\"]", ""},
                             {"HugeNestingRefusedBeforeParsing", std::string(1 << 20, '['), "json: nesting exceeds depth 32"},
                         }),
                         [](const testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

TEST(ParseJson, RefusesInputOverTheByteLimit) {
  JsonLimits limits;
  limits.maxBytes = 10;
  // This text is 9 bytes long and the one below is 11, so they fall on either side of the limit of
  // 10.
  EXPECT_TRUE(parseJson("[1,2,3,4]", limits).has_value());
  auto r = parseJson("[1,2,3,4,5]", limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: input exceeds 10 bytes");
}

// An answer is refused by its limits with a text naming it, found before
// anything is built; its client adds its own words before the reason, and
// keeps the detail of a syntax error to itself.
TEST(ParseJsonAnswer, NamesTheAnswerRefusedByItsLimits) {
  const JsonLimits limits{.maxBytes = 64, .maxDepth = 4};
  // Four arrays meet maxDepth exactly; the number inside adds no level of its own. One more pair
  // of brackets, as below, is refused.
  ASSERT_TRUE(parseJsonAnswer("[[[[1]]]]", "route sync", limits));

  auto deep = parseJsonAnswer("[[[[[1]]]]]", "route sync", limits);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "route sync answer nested too deeply");
  // The message was reworded to name the answer, yet the sentinel must remain reachable through
  // errorIs, since that is how callers tell the limits apart.
  EXPECT_TRUE(errorIs(deep.error(), ErrJsonTooDeep));
  // A value too deep for any reader's stack costs one pass and no allocation.
  EXPECT_EQ(checkJsonAnswer(std::string(1 << 20, '['), "route sync", {.maxBytes = 1 << 20}).message(),
            "route sync answer nested too deeply");

  // Two brackets around 64 blanks make 66 bytes at depth 1, so the byte limit alone can refuse
  // this text. White space counts towards it.
  auto longer = parseJsonAnswer("[" + std::string(64, ' ') + "]", "route sync", limits);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "route sync answer exceeds 64 bytes");
  EXPECT_TRUE(errorIs(longer.error(), ErrJsonTooLarge));

  // Wrapping a limit error joins the client's words and the reason with ": " and keeps the
  // sentinel in the chain. The syntax error further down goes through the same call and comes back
  // as the client's words alone.
  Error reason = answerError("invalid route sync response envelope", deep.error());
  EXPECT_EQ(reason.message(), "invalid route sync response envelope: route sync answer nested too deeply");
  EXPECT_TRUE(errorIs(reason, ErrJsonTooDeep));
  auto syntax = parseJsonAnswer("{x", "route sync", limits);
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(errorIs(syntax.error(), ErrJsonTooDeep) || errorIs(syntax.error(), ErrJsonTooLarge));
  EXPECT_EQ(answerError("invalid route sync response envelope", syntax.error()).message(),
            "invalid route sync response envelope");
}

TEST(ParseJson, KeepsMemberOrder) {
  // The keys are deliberately out of alphabetical order: an object type that sorts its members
  // would give a, m, z.
  auto r = parseJson(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

// Has one member for each type the tests decode. The defaults matter as well, because an optional
// field that is absent or null leaves its member as it was.
struct Grant {
  std::string prefix;
  bool enabled = false;
  // The default is a value no row supplies, which lets StrictObjectTable see that a refused ttl
  // was not stored.
  int ttl = -1;
  int64_t revision = 0;
  uint64_t marker = 0;
  double ratio = 0;
  std::vector<std::string> hosts;
  uint16_t port = 0;
  uint32_t metric = 0;
  std::map<std::string, std::string> probes;
  // Takes whatever JSON value stands there, with no check of its shape.
  Json extra;
};

// The results of the single calls are not looked at; finish() hands back the one error. It has to
// come after every field has been named, since a member nobody asked for is reported as unknown.
// The order of the calls does not decide which problem is reported: the table below expects the
// first one in the document's own order.
Error decodeGrant(const Json& j, Grant& g) {
  StrictObject obj(j, "route grant");
  obj.field("prefix", g.prefix);
  obj.optionalField("enabled", g.enabled);
  obj.optionalField("ttl", g.ttl);
  obj.optionalField("revision", g.revision);
  obj.optionalField("marker", g.marker);
  obj.optionalField("ratio", g.ratio);
  obj.optionalField("hosts", g.hosts);
  obj.optionalField("port", g.port);
  obj.optionalField("metric", g.metric);
  obj.optionalField("probes", g.probes);
  obj.optionalField("extra", g.extra);
  return obj.finish();
}

// A parse error is returned unchanged and leaves g untouched. The parsed value dies on return, so
// everything stored in g, including extra, has to be a copy of its own.
Error decodeText(const std::string& text, Grant& g) {
  auto j = parseJson(text);
  if (!j) return j.error();
  return decodeGrant(*j, g);
}

TEST(StrictObject, ReadsEveryFieldType) {
  Grant g;
  // The numbers sit at the edges of their types: -9000000000 needs more than 32 bits,
  // 18446744073709551615 is the largest uint64_t and cannot pass through a signed integer or a
  // double unharmed, and 65535 and 4294967295 are the largest 16-bit and 32-bit unsigned values.
  // The whole number 2 is accepted for a double.
  Error err = decodeText(R"({"prefix":"10.0.0.0/8","enabled":true,"ttl":30,"revision":-9000000000,)"
                         R"("marker":18446744073709551615,"ratio":2,"hosts":["a","b"],"port":65535,"metric":4294967295,)"
                         R"("probes":{"10.0.0.0/8":"10.0.0.5:80"},"extra":{"k":[1]}})",
                         g);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(g.prefix, "10.0.0.0/8");
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.ttl, 30);
  EXPECT_EQ(g.revision, -9000000000);
  EXPECT_EQ(g.marker, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(g.ratio, 2.0);
  EXPECT_EQ(g.hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.port, 65535);
  EXPECT_EQ(g.metric, 4294967295u);
  EXPECT_EQ(g.probes, (std::map<std::string, std::string>{{"10.0.0.0/8", "10.0.0.5:80"}}));
  EXPECT_EQ(g.extra, Json::parse(R"({"k":[1]})"));
}

struct StrictRow {
  const char* name;
  std::string text;
  std::string error;
};

void PrintTo(const StrictRow& row, std::ostream* os) { *os << row.name; }

class StrictObjectTable : public testing::TestWithParam<StrictRow> {};

TEST_P(StrictObjectTable, RefusesWithGoText) {
  Grant g;
  Error err = decodeText(GetParam().text, g);
  EXPECT_EQ(err.message(), GetParam().error);
  // Nothing that failed to fit was written.
  EXPECT_EQ(g.ttl == -1 || g.ttl == 5, true);
}

// Each row breaks one rule or pins which of two problems comes first. 99999999999999999999 is
// beyond uint64_t, so it is held as a double and named as 100000000000000000000.0. The type in the
// text is that of the part that failed: an object in place of hosts is measured against []string,
// a number inside the list against string. A null for the required prefix counts as missing, and
// NotAnObject ends with the name given to StrictObject's constructor.
INSTANTIATE_TEST_SUITE_P(
    Rows, StrictObjectTable,
    testing::ValuesIn(std::vector<StrictRow>{
        {"UnknownMember", R"({"prefix":"p","color":"red"})", "json: unknown field \"color\""},
        {"UnknownMemberNeedingQuotes", "{\"prefix\":\"p\",\"a\\\"b\":1}", "json: unknown field \"a\\\"b\""},
        {"StringIntoInt", R"({"prefix":"p","ttl":"30"})", "json: cannot unmarshal string into field ttl of type int"},
        {"FractionIntoInt", R"({"prefix":"p","ttl":1.5})", "json: cannot unmarshal number 1.5 into field ttl of type int"},
        // A fraction or exponent holding a whole number is named as a
        // fraction, not as the whole number a port would take ("4.43e2" is
        // not the 443 it reads as).
        {"ExponentIntoInt", R"({"prefix":"p","ttl":1e2})", "json: cannot unmarshal number 100.0 into field ttl of type int"},
        {"ExponentIntoPort", R"({"prefix":"p","port":4.43e2})",
         "json: cannot unmarshal number 443.0 into field port of type uint16"},
        {"WholeFractionIntoPort", R"({"prefix":"p","port":443.0})",
         "json: cannot unmarshal number 443.0 into field port of type uint16"},
        {"NegativeExponentIntoInt", R"({"prefix":"p","ratio":2.50,"hosts":[],"probes":{},"ttl":-3.0E+1})",
         "json: cannot unmarshal number -30.0 into field ttl of type int"},
        {"PastUint64", R"({"prefix":"p","marker":99999999999999999999})",
         "json: cannot unmarshal number 100000000000000000000.0 into field marker of type uint64"},
        {"IntOverflow", R"({"prefix":"p","ttl":3000000000})",
         "json: cannot unmarshal number 3000000000 into field ttl of type int"},
        {"NegativeIntoUnsigned", R"({"prefix":"p","marker":-1})",
         "json: cannot unmarshal number -1 into field marker of type uint64"},
        {"BoolIntoString", R"({"prefix":true})", "json: cannot unmarshal bool into field prefix of type string"},
        {"NumberIntoBool", R"({"prefix":"p","enabled":1})", "json: cannot unmarshal number into field enabled of type bool"},
        {"ObjectIntoList", R"({"prefix":"p","hosts":{}})", "json: cannot unmarshal object into field hosts of type []string"},
        {"NumberInList", R"({"prefix":"p","hosts":["a",2]})", "json: cannot unmarshal number into field hosts of type string"},
        {"PortOverflow", R"({"prefix":"p","port":65536})",
         "json: cannot unmarshal number 65536 into field port of type uint16"},
        {"NumberInTable", R"({"prefix":"p","probes":{"a":1}})",
         "json: cannot unmarshal number into field probes of type string"},
        {"StringIntoFloat", R"({"prefix":"p","ratio":"x"})", "json: cannot unmarshal string into field ratio of type float64"},
        {"FirstProblemInDocumentOrderUnknown", R"({"zzz":1,"ttl":"x","prefix":"p"})", "json: unknown field \"zzz\""},
        {"FirstProblemInDocumentOrderType", R"({"ttl":"x","zzz":1,"prefix":"p"})",
         "json: cannot unmarshal string into field ttl of type int"},
        {"MissingRequired", R"({"ttl":5})", "json: missing field \"prefix\""},
        {"NullRequired", R"({"prefix":null})", "json: missing field \"prefix\""},
        {"NotAnObject", R"(["prefix"])", "json: cannot unmarshal array into route grant"},
    }),
    [](const testing::TestParamInfo<StrictRow>& info) { return std::string(info.param.name); });

// A value built or copied in code is named the same way as one parsed.
TEST(StrictObject, AFractionIsNamedAsAFractionWhereverItCameFrom) {
  Grant g;
  // 443.0 is a double in the code and stays one, so it is refused although its value would fit a
  // port.
  EXPECT_EQ(decodeGrant(Json{{"prefix", "p"}, {"port", 443.0}}, g).message(),
            "json: cannot unmarshal number 443.0 into field port of type uint16");
  // From 1e21 on the number is written with an exponent; the table's PastUint64 row, which rounds
  // to 1e20, still gets all its digits and ".0".
  EXPECT_EQ(decodeGrant(Json{{"prefix", "p"}, {"port", 1e21}}, g).message(),
            "json: cannot unmarshal number 1e+21 into field port of type uint16");
  EXPECT_EQ(decodeGrant(Json{{"prefix", "p"}, {"port", 1.5}}, g).message(),
            "json: cannot unmarshal number 1.5 into field port of type uint16");
}

TEST(StrictObject, NullLeavesAnOptionalFieldUnchanged) {
  Grant g;
  // Differs from the default of -1, so a null that reset the field would show up as well as one
  // that wrote 0.
  g.ttl = 7;
  Error err = decodeText(R"({"prefix":"p","ttl":null})", g);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(g.ttl, 7);
}

TEST(EncodeJson, IndentMatchesGoMarshalIndent) {
  Json v = Json::parse(R"({"version":1,"name":"<LAN & \"home\">","routes":{"10.0.0.0/8":"created"},)"
                       R"("list":[1,2.5,{"a":null}],"empty_object":{},"empty_list":[],"ok":true})");
  EXPECT_EQ(encodeJsonIndent(v),
            "{\n"
            "  \"version\": 1,\n"
            "  \"name\": \"\\u003cLAN \\u0026 \\\"home\\\"\\u003e\",\n"
            "  \"routes\": {\n"
            "    \"10.0.0.0/8\": \"created\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"a\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty_object\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"ok\": true\n"
            "}\n");
  // The same value without any layout: no blanks after colons or commas and no closing newline.
  EXPECT_EQ(encodeJsonCompact(v),
            "{\"version\":1,\"name\":\"\\u003cLAN \\u0026 \\\"home\\\"\\u003e\",\"routes\":{\"10.0.0.0/8\":\"created\"},"
            "\"list\":[1,2.5,{\"a\":null}],\"empty_object\":{},\"empty_list\":[],\"ok\":true}");
}

TEST(EncodeJson, EmptyTopLevelContainersAndScalars) {
  EXPECT_EQ(encodeJsonIndent(Json::object()), "{}\n");
  EXPECT_EQ(encodeJsonIndent(Json::array()), "[]\n");
  EXPECT_EQ(encodeJsonIndent(Json()), "null\n");
  EXPECT_EQ(encodeJsonCompact(Json::object()), "{}");
  EXPECT_EQ(encodeJsonCompact(Json(-42)), "-42");
  // The largest uint64_t must keep every digit, which it would lose on the way through a double
  // and turn negative as a signed integer.
  EXPECT_EQ(encodeJsonCompact(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(EncodeJson, KeysAreEscapedLikeValues) {
  Json v = Json::object();
  v["a<b"] = "x";
  EXPECT_EQ(encodeJsonCompact(v), "{\"a\\u003cb\":\"x\"}");
}

struct EscapeRow {
  const char* name;
  // Raw bytes that need not be valid UTF-8. A std::string can also hold a NUL, provided the row
  // gives its length.
  std::string in;
  std::string out;
};

void PrintTo(const EscapeRow& row, std::ostream* os) { *os << row.name; }

class EncodeJsonStrings : public testing::TestWithParam<EscapeRow> {};

TEST_P(EncodeJsonStrings, EscapeAsGoDoes) { EXPECT_EQ(encodeJsonCompact(Json(GetParam().in)), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Rows, EncodeJsonStrings,
    testing::ValuesIn(std::vector<EscapeRow>{
        {"HtmlCharacters", "<a>&</a>", R"("\u003ca\u003e\u0026\u003c/a\u003e")"},
        {"SlashKept", "a/b", R"("a/b")"},
        {"QuoteAndBackslash", "\"\\", R"("\"\\")"},
        {"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"OtherControls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"DeleteKept", "\x7f", "\"\x7f\""},
        {"NonAsciiKept", "é中文😀", "\"é中文😀\""},
        {"LineAndParagraphSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"InvalidByte", "a\xff" "b", R"("a\ufffdb")"},
        {"EncodedSurrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"Overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"TruncatedSequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
    }),
    [](const testing::TestParamInfo<EscapeRow>& info) { return std::string(info.param.name); });

struct FloatRow {
  const char* name;
  double in;
  std::string out;
};

void PrintTo(const FloatRow& row, std::ostream* os) { *os << row.name; }

class EncodeJsonFloats : public testing::TestWithParam<FloatRow> {};

TEST_P(EncodeJsonFloats, PrintAsGoDoes) { EXPECT_EQ(encodeJsonCompact(Json(GetParam().in)), GetParam().out); }

// Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
// range. A one-digit exponent has no leading zero, so 1e-7 and not 1e-07. The digits are the
// fewest that read back as the same double, which is why 0.1 + 0.2 needs seventeen of them. A
// whole double prints without ".0", unlike in StrictObject's error texts. JSON has no way to write
// NaN, so it becomes null.
INSTANTIATE_TEST_SUITE_P(Rows, EncodeJsonFloats,
                         testing::ValuesIn(std::vector<FloatRow>{
                             {"Fraction", 1.5, "1.5"},
                             {"Whole", 100.0, "100"},
                             {"Zero", 0.0, "0"},
                             {"NegativeZero", -0.0, "-0"},
                             {"ShortestRoundTrip", 0.1 + 0.2, "0.30000000000000004"},
                             {"LargeStillFixed", 1e20, "100000000000000000000"},
                             {"LargeExponent", 1e21, "1e+21"},
                             {"SmallStillFixed", 1e-6, "0.000001"},
                             {"SmallExponentTrimmed", 1e-7, "1e-7"},
                             {"SmallExponentTwoDigits", 1.2345e-10, "1.2345e-10"},
                             {"Max", 1.7976931348623157e308, "1.7976931348623157e+308"},
                             {"Denormal", 5e-324, "5e-324"},
                             {"NotANumber", std::nan(""), "null"},
                         }),
                         [](const testing::TestParamInfo<FloatRow>& info) { return std::string(info.param.name); });

TEST(EncodeJson, ParseOfEncodedTextGivesTheSameValue) {
  Json v = Json::parse(R"({"b":[1,-2,3.25,"x<y",{"c":{}}],"a":"\u00e9\u2028"})");
  auto back = parseJson(encodeJsonIndent(v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
  // Comparing the encoded texts too holds member order and the spelling of numbers steady,
  // whatever == itself takes into account.
  EXPECT_EQ(encodeJsonCompact(*back), encodeJsonCompact(v));
}

}  // namespace
}  // namespace tessaro
