// libcurl opened at the program's first call into it, not at its start,
// and every kind of option and answer passed through whole.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fakes/local_http.h"

namespace tessaro {
namespace {

using fakes::LocalHTTP;

bool libcurlMapped() {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(CurlOnDemand, OpensLibcurlAtTheFirstCallNotAtStart) {
  // A fresh process of this binary: no test before this one has called curl.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (libcurlMapped()) ::_exit(1);
        CURL* easy = curl_easy_init();
        if (!easy) ::_exit(2);
        curl_easy_cleanup(easy);
        ::_exit(libcurlMapped() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

TEST(CurlOnDemand, PassesEachKindOfOptionAndAnswerThrough) {
  const std::string body(100, 'x');
  LocalHTTP http({{"/body", LocalHTTP::ok(body)}});
  const std::string url = http.url("127.0.0.1", "/body");

  // Each option's argument has the type its number says (a long, a string,
  // a callback, a file size): one passed as another would be misread.
  struct Case {
    const char* name;
    long noBody;
    curl_off_t maxSize;
    CURLcode rc;
    std::string body;
  } cases[] = {
      {"the whole body through the write callback", 0, 0, CURLE_OK, body},
      {"no body asked for (a long)", 1, 0, CURLE_OK, ""},
      {"a size limit under the body (a file size)", 0, 10, CURLE_FILESIZE_EXCEEDED, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    ASSERT_TRUE(easy) << c.name;
    std::string got;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, c.noBody);
    curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, c.maxSize);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &got);
    EXPECT_EQ(curl_easy_perform(easy.get()), c.rc) << c.name;
    EXPECT_EQ(got, c.body) << c.name;
    if (c.rc != CURLE_OK) continue;
    long status = 0;
    curl_off_t received = -1;
    EXPECT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status), CURLE_OK) << c.name;
    EXPECT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received), CURLE_OK) << c.name;
    EXPECT_EQ(status, 200) << c.name;
    EXPECT_EQ(received, static_cast<curl_off_t>(c.body.size())) << c.name;
  }
}

}  // namespace
}  // namespace tessaro
