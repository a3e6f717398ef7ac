// The HTTPS part of the SSTP call set-up: the SSTP_DUPLEX_POST request, the
// buffered reader that keeps whatever follows the response head, and a strict
// parser for that head.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

// A read buffer over one connection. Bytes that arrived behind the HTTP
// response head stay here and are the first bytes of the SSTP stream.
// Used by one thread at a time (the connect thread, then the frame reader).
class BufferedReader {
 public:
  explicit BufferedReader(ConnPtr conn, size_t size = 32768);

  // Returns buffered bytes first; reads the connection only when empty.
  Result<size_t> read(std::span<uint8_t> out);
  // Bytes held and not yet returned.
  size_t buffered() const { return end_ - start_; }
  // One line up to "\n" without its line ending; lines longer than
  // `maxLen` fail. End of stream before a line feed fails with
  // ErrUnexpectedEOF (ErrEOF when nothing at all was read).
  Result<std::string> readLine(size_t maxLen);

 private:
  Error fill();

  ConnPtr conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

struct HttpResponse {
  std::string proto;       // "HTTP/1.1"
  int statusCode = 0;      // 200
  std::string status;      // "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // First value of a header, compared without regard to case; "" if absent.
  std::string header(std::string_view name) const;
};

// Reads one response head (status line and header fields, up to the empty
// line). The body is not read.
Result<HttpResponse> readHttpResponseHead(BufferedReader& reader);

// What a server sent, fit for an error text the user reads: printable
// ASCII up to 64 bytes stays as it is; anything else becomes a quoted,
// escaped prefix of at most 32 bytes ("..." after it when cut).
std::string serverTextForDisplay(std::string_view text);

// The request, every line ending in CR LF, then an empty line.
std::string buildSstpHttpRequest(const std::string& host, int64_t port, const std::string& correlationId);

// A random GUID in the 8-4-4-4-12 form (version 4), lower-case.
std::string generateUUID();

}  // namespace tessaro
