// The body of one curl transfer, read up to a limit. Each HTTP client of
// the program reads its answers this way: an answer longer than its limit
// is refused, not cut, and a transfer stops once its caller gave up.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "runtime/context.h"

namespace tessaro {

// Installs itself on `handle` (CURLOPT_WRITEFUNCTION; with a context, the
// progress callback too) and must outlive the transfer. A body that would
// pass `limit` stops the transfer (curl's CURLE_WRITE_ERROR) with
// overflowed() true; with a context, the transfer stops
// (CURLE_ABORTED_BY_CALLBACK) once the context is done.
class CurlBodyReader {
 public:
  CurlBodyReader(CURL* handle, size_t limit, const Context* ctx = nullptr);

  std::string& body() { return body_; }
  bool overflowed() const { return overflowed_; }

 private:
  static size_t write(char* data, size_t size, size_t count, void* self);
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const size_t limit_;
  const Context* const ctx_;
  std::string body_;
  bool overflowed_ = false;
};

}  // namespace tessaro
