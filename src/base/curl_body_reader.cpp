/*
 * Collects a transfer's body through static callbacks that find their reader by the pointer given
 * to curl, so the reader must not move while the transfer runs.
 */
#include "base/curl_body_reader.h"

namespace tessaro {

CurlBodyReader::CurlBodyReader(CURL* handle, size_t limit, const Context* ctx) : limit_(limit), ctx_(ctx) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlBodyReader::write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  if (ctx_) {
    // curl skips the progress callback while NOPROGRESS is at its default of 1.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CurlBodyReader::progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  }
}

size_t CurlBodyReader::write(char* data, size_t size, size_t count, void* self) {
  auto* reader = static_cast<CurlBodyReader*>(self);
  const size_t n = size * count;
  // Tested before appending: with a limit of 10 and 8 bytes held, a 3-byte chunk is refused whole.
  if (reader->body_.size() + n > reader->limit_) {
    reader->overflowed_ = true;
    return 0;  // anything but n stops the transfer
  }
  reader->body_.append(data, n);
  return n;
}

int CurlBodyReader::progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<CurlBodyReader*>(self)->ctx_->isDone() ? 1 : 0;
}

}  // namespace tessaro
