// The HTTP response head parser and the buffered reader under it.
#include <gtest/gtest.h>

#include <random>

#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

// Checks how readHttpResponseHead parses a response head from a BufferedReader over a scripted
// connection, and that the bytes behind the head remain for the SSTP stream. Table rows give the
// chunks and either an exact error or the status and one header value. The last test feeds random
// bytes to a session's frame reader and accepts only packets, protocol errors or an ending.
struct HeadRow {
  std::string name;
  std::vector<std::string> chunks;
  std::string error;  // "" = parses
  int status = 0;
  // Expected value of X-VPN-Server-Info; "" also stands for a head without that field.
  std::string identity;
};

class ResponseHead : public ::testing::TestWithParam<HeadRow> {};

TEST_P(ResponseHead, ParsesOrFailsAsExpected) {
  auto conn = std::make_shared<fakes::ScriptedConn>();
  for (const auto& c : GetParam().chunks) conn->feed(std::vector<uint8_t>(c.begin(), c.end()));
  // The end of stream follows the chunks, so an incomplete head yields "unexpected EOF".
  conn->feedError(ErrEOF);
  // 256 bytes is small on purpose: the row with a 400-character value must not fit in the buffer.
  BufferedReader reader(conn, 256);
  auto head = readHttpResponseHead(reader);
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), GetParam().error);
    return;
  }
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->statusCode, GetParam().status);
  EXPECT_EQ(head->header("X-VPN-Server-Info"), GetParam().identity);
}

// Blanks around a value are trimmed but inner ones kept, so "  A B " gives "A B". The garbage row
// passes the length 9 explicitly because its fifth byte is zero and would otherwise end the string
// after 4 bytes. An offending header line is quoted and escaped when it holds control bytes, and
// shown as it is when plain.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseHead,
    ::testing::Values(
        HeadRow{"HeaderNamesIgnoreCase", {"HTTP/1.1 200 OK\r\nx-vpn-server-info:  A B \r\n\r\n"}, "", 200, "A B"},
        HeadRow{"FirstValueWins",
                {"HTTP/1.1 200 OK\r\nX-VPN-Server-Info: one\r\nX-VPN-Server-Info: two\r\n\r\n"},
                "",
                200,
                "one"},
        HeadRow{"SplitAcrossReads", {"HTTP/1.1 2", "00 OK\r", "\nServer: x\r\n", "\r\n"}, "", 200, ""},
        HeadRow{"BareLineFeeds", {"HTTP/1.0 403 Forbidden\nA: b\n\n"}, "", 403, ""},
        HeadRow{"EndOfStreamInTheHead", {"HTTP/1.1 200 OK\r\nServer: x\r\n"}, "unexpected EOF", 0, ""},
        HeadRow{"NothingAtAll", {}, "unexpected EOF", 0, ""},
        HeadRow{"LineLongerThanTheBuffer", {"HTTP/1.1 200 OK\r\nX: " + std::string(400, 'a') + "\r\n\r\n"},
                "header line too long", 0, ""},
        HeadRow{"FieldWithoutColon", {"HTTP/1.1 200 OK\r\nnonsense\r\n\r\n"}, "malformed MIME header line: nonsense", 0, ""},
        HeadRow{"NonNumericStatus", {"HTTP/1.1 2x0 OK\r\n\r\n"}, "malformed HTTP status code \"2x0\"", 0, ""},
        // What a garbage answer puts in the user's error is a short escaped
        // prefix, never the raw bytes.
        HeadRow{"GarbageIsQuotedAsAShortEscapedPrefix",
                {std::string("\x16\x03\x01\x02\x00\x01\xfc\x03\x03", 9) + std::string(180, 'z') + "\r\n"},
                "malformed HTTP response \"\\x16\\x03\\x01\\x02\\x00\\x01\\xfc\\x03\\x03zzzzzzzzzzzzzzzzzzzzzzz\"...",
                0,
                ""},
        HeadRow{"ControlBytesInAHeaderLineAreEscaped",
                {"HTTP/1.1 200 OK\r\nbad\x1b[2Jline\r\n\r\n"},
                "malformed MIME header line: \"bad\\x1b[2Jline\"",
                0,
                ""}),
    [](const auto& info) { return info.param.name; });

TEST(ResponseHead, BytesAfterTheHeadStayBufferedForTheSstpStream) {
  auto conn = std::make_shared<fakes::ScriptedConn>();
  std::string wire = "HTTP/1.1 200 OK\r\n\r\n";
  std::vector<uint8_t> bytes(wire.begin(), wire.end());
  bytes.insert(bytes.end(), {0x10, 0x01, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00});
  // Head and packet arrive as one chunk of 19 + 8 bytes, so the reader picks up the packet while
  // reading the head and must keep those 8 bytes.
  conn->feed(bytes);
  BufferedReader reader(conn);
  ASSERT_TRUE(readHttpResponseHead(reader));
  EXPECT_EQ(reader.buffered(), 8u);
  uint8_t out[8];
  ASSERT_EQ(*reader.read(out), 8u);
  EXPECT_EQ(out[5], 0x02);
}

TEST(ResponseHead, TooManyFieldsAreRefused) {
  auto conn = std::make_shared<fakes::ScriptedConn>();
  std::string wire = "HTTP/1.1 200 OK\r\n";
  // The lines are short and the head is complete, so only the number of fields can cause the
  // refusal.
  for (int i = 0; i < 200; ++i) wire += "F" + std::to_string(i) + ": v\r\n";
  wire += "\r\n";
  conn->feed(std::vector<uint8_t>(wire.begin(), wire.end()));
  BufferedReader reader(conn);
  auto head = readHttpResponseHead(reader);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message(), "too many HTTP header fields");
}

TEST(FrameReaderRobustness, RandomStreamsGiveOnlyPacketsOrProtocolErrors) {
  // A fixed seed makes mt19937 give the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 40; ++round) {
    testing::SessionHarness h;
    h.session->SetLogLevel("error");
    auto conn = h.promote();
    std::vector<uint8_t> noise(512);
    // About a quarter of the bytes are forced to 0x10, so many headers get past the version check
    // and reach the kind and length checks.
    for (auto& b : noise) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x10 : rng());
    conn->feed(noise);
    conn->feedError(ErrEOF);
    auto reader = *h.session->acquireConnReader();
    // Each result uses up at least 4 bytes, so 512 bytes give at most 128 before the ending; 1000
    // only bounds the loop.
    for (int i = 0; i < 1000; ++i) {
      auto [type, body, err] = h.session->receiveSstpMessageFromReader(reader);
      if (!err) continue;
      const std::string& text = err.message();
      if (text.rfind("PROTOCOL_ERROR:", 0) == 0) continue;
      EXPECT_TRUE(text == "EOF" || text == "unexpected EOF" || errorIs(err, errConnectionClosing)) << text;
      break;
    }
  }
}

}  // namespace
}  // namespace tessaro
