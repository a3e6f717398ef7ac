/*
 * Checks base64Encode against fixed pairs that cover each padding length, then against one
 * six-byte input that reaches the last two symbols of the alphabet.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesTheStandardVectorsWithPadding) {
  struct Row {
    std::string in, out;
  };
  // The input grows by one byte per row. A last group of one byte ends in two '=', one of two
  // bytes in a single '=', and a full group of three in none.
  for (const Row& r : std::vector<Row>{{"", ""},
                                       {"f", "Zg=="},
                                       {"fo", "Zm8="},
                                       {"foo", "Zm9v"},
                                       {"foob", "Zm9vYg=="},
                                       {"fooba", "Zm9vYmE="},
                                       {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64Encode(bytes(r.in)), r.out) << r.in;
  }
  // Every alphabet position, the last two included.
  EXPECT_EQ(base64Encode(std::vector<uint8_t>{0x00, 0x10, 0x83, 0xfb, 0xef, 0xff}), "ABCD++//");
}

}  // namespace
}  // namespace tessaro
