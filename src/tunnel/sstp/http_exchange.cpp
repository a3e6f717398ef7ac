/*
 * Sends nothing itself: it builds the text of the SSTP opening request and parses the reply head
 * out of a BufferedReader. readHttpResponseHead pulls one line at a time and stops just after the
 * empty line, so bytes that came in the same network read stay in the buffer. The caller must
 * therefore go on with that same reader, not with the bare connection. Held bytes lie between
 * start_ and end_: fill() appends at end_, while read() and readLine() consume from start_.
 */
#include "tunnel/sstp/http_exchange.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "base/i18n.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// Together these bound what one head can make the client store: 128 fields of 8,192 bytes are 1
// MiB, plus the status line.
constexpr size_t kMaxHeaderLine = 8192;
constexpr size_t kMaxHeaderFields = 128;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which a byte of 0x80
           // or more is where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string quotedPrefix(std::string_view s) {
  constexpr size_t kMaxQuoted = 32;
  // The cut counts raw bytes before escaping, so the result can be longer than 32 characters.
  if (s.size() <= kMaxQuoted) return Sprintf("%+q", std::string(s));
  return Sprintf("%+q...", std::string(s.substr(0, kMaxQuoted)));
}

}  // namespace

std::string serverTextForDisplay(std::string_view text) {
  constexpr size_t kMaxPlain = 64;
  // Empty text counts as plain. A byte of 0x80 or more fails with either signedness of char: it is
  // below 0x20 or above 0x7E.
  const bool plain = text.size() <= kMaxPlain && std::all_of(text.begin(), text.end(), [](char c) {
                       return c >= 0x20 && c < 0x7F;
                     });
  return plain ? std::string(text) : quotedPrefix(text);
}

// A size of 0 becomes 1, as fill() could never make progress in an empty buffer.
BufferedReader::BufferedReader(ConnPtr conn, size_t size) : conn_(std::move(conn)), buf_(size == 0 ? 1 : size) {}

// Moves the held bytes to the front, then reads once into the room behind them. With size 8,
// start_ 5 and end_ 8, three bytes move and five are free. Callers must make sure that some room
// results.
Error BufferedReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = conn_->read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return n.error();
  end_ += *n;
  return {};
}

Result<size_t> BufferedReader::read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (buffered() == 0) {
    // A large read goes straight to the connection, as nothing is held.
    if (out.size() >= buf_.size()) return conn_->read(out);
    start_ = end_ = 0;
    if (auto err = fill()) return Fail(err);
  }
  // May return less than was asked for, even if the connection has more: held bytes are not topped
  // up.
  size_t n = std::min(out.size(), buffered());
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<std::string> BufferedReader::readLine(size_t maxLen) {
  for (;;) {
    auto* begin = buf_.data() + start_;
    auto* found = static_cast<uint8_t*>(std::memchr(begin, '\n', buffered()));
    if (found) {
      std::string line(reinterpret_cast<char*>(begin), static_cast<size_t>(found - begin));
      // Counted before the CR is dropped, or the next line would start one byte too early.
      start_ += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxLen) return Fail(Error::New("header line too long"));
      return line;
    }
    if (buffered() > maxLen) return Fail(Error::New("header line too long"));
    // A full buffer that cannot be compacted leaves fill() no room, so the loop would never end.
    // With start_ above 0 the move frees some.
    if (end_ == buf_.size() && start_ == 0) return Fail(Error::New("header line too long"));
    size_t before = buffered();
    if (auto err = fill()) {
      if (errorIs(err, ErrEOF) && before > 0) return Fail(ErrUnexpectedEOF);
      return Fail(err);
    }
  }
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoreCase(key, name)) return value;
  return {};
}

Result<HttpResponse> readHttpResponseHead(BufferedReader& reader) {
  auto statusLine = reader.readLine(kMaxHeaderLine);
  if (!statusLine) {
    if (errorIs(statusLine.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
    return Fail(statusLine.error());
  }
  HttpResponse resp;
  // "HTTP/1.1 200 OK": protocol, three-digit code, optional reason.
  const std::string& line = *statusLine;
  auto sp = line.find(' ');
  // Garbage is quoted as a short escaped prefix only.
  if (sp == std::string::npos)
    return Fail(Translator("en").errorf("sstp.malformed_http_response", {}, quotedPrefix(line)));
  resp.proto = line.substr(0, sp);
  resp.status = std::string(trimSpace(std::string_view(line).substr(sp + 1)));
  // The prefix has seven characters, so size 8 leaves exactly one for the minor version:
  // "HTTP/1.10" and "HTTP/2" both fail.
  if (resp.proto.rfind("HTTP/1.", 0) != 0 || resp.proto.size() != 8)
    return Fail(Translator("en").errorf("sstp.malformed_http_version", {}, quotedPrefix(resp.proto)));
  // Without a reason phrase find() gives npos and the whole status is the code, so "HTTP/1.1 200"
  // is accepted.
  std::string_view code = std::string_view(resp.status).substr(0, resp.status.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fail(Translator("en").errorf("sstp.malformed_http_status_code", {}, quotedPrefix(code)));
  resp.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

  for (;;) {
    auto field = reader.readLine(kMaxHeaderLine);
    if (!field) {
      if (errorIs(field.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
      return Fail(field.error());
    }
    if (field->empty()) break;
    // Tested after the empty line, so a head with exactly 128 fields passes and the 129th field
    // fails.
    if (resp.headers.size() >= kMaxHeaderFields) return Fail(Error::New("too many HTTP header fields"));
    auto colon = field->find(':');
    if (colon == std::string::npos || colon == 0)
      return Fail(Error::New(Sprintf("malformed MIME header line: %s", serverTextForDisplay(*field))));
    std::string name = field->substr(0, colon);
    // This also refuses a folded continuation line that holds a colon, since it starts with a
    // space or tab.
    if (name.find_first_of(" \t") != std::string::npos)
      return Fail(Error::New(Sprintf("malformed MIME header line: %s", serverTextForDisplay(*field))));
    // Only the first colon splits, so a value such as "a:b" stays whole.
    resp.headers.emplace_back(std::move(name), std::string(trimSpace(std::string_view(*field).substr(colon + 1))));
  }
  return resp;
}

std::string buildSstpHttpRequest(const std::string& host, int64_t port, const std::string& correlationId) {
  std::string req;
  req += "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n";
  req += Sprintf("Host: %s:%d\r\n", host, port);
  req += "Content-Length: 0\r\n";
  req += "Connection: keep-alive\r\n";
  req += Sprintf("SSTPCORRELATIONID: {%s}\r\n", correlationId);
  req += "X-VPN-Client-Info: Harborline/1.0.0\r\n";
  req += "\r\n";
  return req;
}

std::string generateUUID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The kernel's generator as a second source; a correlation ID only
    // has to be unique, not secret.
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // Version and variant bits overwrite random ones: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF
  // below.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Each byte gives two digits, so hyphens before bytes 4, 6, 8 and 10 make the 8-4-4-4-12
    // groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace tessaro
