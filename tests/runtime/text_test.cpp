#include "runtime/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

using Strings = std::vector<std::string>;

TEST(Text, TrimsFieldsAndLinesAsGoDoes) {
  struct Row {
    const char* name;
    std::string in;
    std::string trimmed;
    Strings fields;
    Strings lines;
  };
  const std::vector<Row> rows = {
      {"Empty", "", "", {}, {""}},
      {"OnlyBlanks", " \t\v\f\r\n", "", {}, {" \t\v\f\r", ""}},
      {"Words", "  default   192.168.1.1\tUGScg en0 ", "default   192.168.1.1\tUGScg en0",
       {"default", "192.168.1.1", "UGScg", "en0"}, {"  default   192.168.1.1\tUGScg en0 "}},
      {"CarriageReturnsAreBlanks", "a\r\nb\r\n", "a\r\nb", {"a", "b"}, {"a\r", "b\r", ""}},
      {"InnerBlankLine", "a\n\nb", "a\n\nb", {"a", "b"}, {"a", "", "b"}},
      {"NonAsciiIsNotBlank", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", {"\xC2\xA0x\xC2\xA0"}, {"\xC2\xA0x\xC2\xA0"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(text::trimSpace(r.in), r.trimmed) << r.name;
    EXPECT_EQ(text::fields(r.in), r.fields) << r.name;
    EXPECT_EQ(text::lines(r.in), r.lines) << r.name;
  }
}

TEST(Text, HexLowerWritesTwoDigitsPerByte) {
  EXPECT_EQ(text::hexLower(std::vector<uint8_t>{}), "");
  EXPECT_EQ(text::hexLower(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(Text, RedactedURLMasksOnlyThePasswordOfTheUserInformation) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://feed:password@lists.example/routes.txt?x=password", "https://feed:[redacted]@lists.example/routes.txt?x=password"},
      {"http://u:p%40ss:w@10.0.0.1:8080", "http://u:[redacted]@10.0.0.1:8080"},
      {"https://feed@lists.example/a:b@c", "https://feed@lists.example/a:b@c"},
      {"https://lists.example/user:password@x", "https://lists.example/user:password@x"},
      {"https://lists.example:8443/password", "https://lists.example:8443/password"},
      {"not a url with password", "not a url with password"},
      {"", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(text::redactedURL(in), want) << in;
}

}  // namespace
}  // namespace tessaro
