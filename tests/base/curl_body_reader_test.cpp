// How every HTTP client of the program reads an answer's body: whole up to
// its limit, refused (not cut) past it, and stopped once its caller gave up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/curl_body_reader.h"
#include "fakes/local_http.h"
#include "runtime/context.h"

namespace tessaro {
namespace {

using fakes::LocalHTTP;

struct Fetched {
  CURLcode rc;
  std::string body;
  bool overflowed;
};

// The reader is built on the handle after the options are set, and being declared later it is
// destroyed first, while the handle still exists. Its body and overflow flag are read only once
// curl_easy_perform has returned; the 20 second timeout turns a stalled transfer into a wrong
// result code instead of a hang.
Fetched fetch(const std::string& url, size_t limit, const Context* ctx) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, 20000L);
  CurlBodyReader reader(handle.get(), limit, ctx);
  const CURLcode rc = curl_easy_perform(handle.get());
  return {rc, reader.body(), reader.overflowed()};
}

TEST(CurlBodyReader, ReadsUpToItsLimitRefusesMoreAndStopsForADoneContext) {
  const std::string body(100000, 'x');  // several of curl's writes
  LocalHTTP http({{"/body", LocalHTTP::ok(body)}});
  const std::string url = http.url("127.0.0.1", "/body");
  auto live = WithCancel(Background());
  auto done = WithCancel(Background());
  done.cancel();

  // The body is 100000 bytes: a limit of 100000 passes, while 99999 ends in CURLE_WRITE_ERROR with
  // the overflow flag set. A done context ends in CURLE_ABORTED_BY_CALLBACK with the flag clear,
  // so a caller can tell the two stops apart. A null ctx runs without cancellation.
  struct Case {
    const char* name;
    size_t limit;
    const Context* ctx;
    CURLcode rc;
    bool overflowed;
  } cases[] = {
      {"exactly the limit", body.size(), nullptr, CURLE_OK, false},
      {"with a live context", body.size(), live.ctx.get(), CURLE_OK, false},
      {"one byte past the limit", body.size() - 1, nullptr, CURLE_WRITE_ERROR, true},
      {"a done context", body.size(), done.ctx.get(), CURLE_ABORTED_BY_CALLBACK, false},
  };
  for (const Case& c : cases) {
    const Fetched got = fetch(url, c.limit, c.ctx);
    EXPECT_EQ(got.rc, c.rc) << c.name << ": " << curl_easy_strerror(got.rc);
    EXPECT_EQ(got.overflowed, c.overflowed) << c.name;
    if (c.rc == CURLE_OK) {
      EXPECT_EQ(got.body, body) << c.name;
    } else {
      EXPECT_LT(got.body.size(), body.size()) << c.name << ": a refused answer is never handed on whole";
    }
  }
}

}  // namespace
}  // namespace tessaro
