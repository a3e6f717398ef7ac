// libcurl, loaded the first time the program calls it. Linked as usual,
// libcurl and the libraries it brings (LDAP, SASL, RTMP, GnuTLS, SSH, ...)
// are mapped and relocated before main runs, some 20-30 ms of every start,
// while only a transfer needs them: enrolment, route synchronisation,
// route feeds, DNS over HTTPS. These definitions stand in for the libcurl
// functions the program uses; the first call opens libcurl (its OpenSSL is
// the program's own, already loaded) and later calls go straight through.
// Should libcurl be missing, every call fails the way libcurl reports a
// failure, and the caller's error path says so.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

// This list yields the pointer members of Curl and their lookups, but not the definitions callers
// link against: a function added here needs its own definition below, and one defined below needs
// its entry here.
#define TESSARO_CURL_FUNCTIONS(X)                                                                              \
  X(curl_easy_cleanup) X(curl_easy_escape) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_perform)         \
  X(curl_easy_reset) X(curl_easy_setopt) X(curl_easy_strerror) X(curl_free) X(curl_global_init)               \
  X(curl_multi_add_handle) X(curl_multi_cleanup) X(curl_multi_info_read) X(curl_multi_init)                    \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_remove_handle) X(curl_multi_wakeup)                    \
  X(curl_share_cleanup) X(curl_share_init) X(curl_share_setopt) X(curl_slist_append) X(curl_slist_free_all)   \
  X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set) X(curl_url_strerror)

// Each pointer takes its type from the header's declaration, so a forwarded call is checked
// against libcurl's own signature. The `::` picks the global function, as the member bears the
// same name.
struct Curl {
#define TESSARO_CURL_POINTER(name) decltype(&::name) name = nullptr;
  TESSARO_CURL_FUNCTIONS(TESSARO_CURL_POINTER)
#undef TESSARO_CURL_POINTER
  bool loaded = false;
};

// Opened once, by whichever thread asks first; never closed, as linked
// libraries are not.
const Curl& curl() {
  // A function-local static is initialised once even when threads race: the others wait until the
  // library is open, and after that they only read, so no lock is needed.
  static const Curl lib = [] {
    Curl c;
    // RTLD_NOW has unresolved functions fail here, not in the middle of a transfer. RTLD_LOCAL
    // keeps libcurl's names, the same as those defined below, out of the program's global scope.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return c;
    bool all = true;
// Looking up through `handle` searches libcurl and its dependencies. A search of the whole program
// could find the definition below instead, which would then call itself without end.
#define TESSARO_CURL_RESOLVE(name)                                      \
  c.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  all = all && c.name != nullptr;
    TESSARO_CURL_FUNCTIONS(TESSARO_CURL_RESOLVE)
#undef TESSARO_CURL_RESOLVE
    if (!all) return Curl{};
    // Set only once every name was found: a library lacking one counts as missing altogether, so
    // the functions below test `loaded` and never a single pointer.
    c.loaded = true;
    return c;
  }();
  return lib;
}

// A static string, as callers of the two strerror functions do not free what they get.
constexpr const char* kNotLoaded = "libcurl could not be loaded";

}  // namespace

// libcurl's variadic options take one argument whose type the option's
// number gives (libcurl reads it the same way).
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  const Curl& c = curl();
  if (!c.loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  // libcurl numbers its options in blocks of 10,000 by argument type. CURLOPT_SSL_VERIFYPEER (64)
  // is read as a long, CURLOPT_CAINFO (10065) as a pointer, CURLOPT_SSL_CTX_FUNCTION (20108) as a
  // function. The argument must be read here with the type the caller passed, or the behaviour is
  // undefined; hence 1L, not 1, for a long option.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = c.curl_easy_setopt(easy, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T) {
    result = c.curl_easy_setopt(easy, option, va_arg(args, void (*)()));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = c.curl_easy_setopt(easy, option, va_arg(args, curl_off_t));
  } else {
    // Strings, lists, callback data and blobs (40000 and up) all arrive as data pointers, so one
    // branch serves both blocks.
    result = c.curl_easy_setopt(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  const Curl& c = curl();
  if (!c.loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // Whatever the info, its argument is the address the result is written to, so a single pointer
  // type does for all. Without libcurl nothing is written there: look at the code before the
  // result.
  CURLcode result = c.curl_easy_getinfo(easy, info, va_arg(args, void*));
  va_end(args);
  return result;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const Curl& c = curl();
  if (!c.loaded) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode result;
  // Share options are not numbered by type, so they are told apart by name. The kind of data to
  // share is an enum, which travels through `...` as an int; what is left takes a pointer.
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: result = c.curl_share_setopt(share, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: result = c.curl_share_setopt(share, option, va_arg(args, void (*)())); break;
    default: result = c.curl_share_setopt(share, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return result;
}

CURLcode curl_global_init(long flags) {
  const Curl& c = curl();
  return c.loaded ? c.curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl& c = curl();
  // Null is also libcurl's own answer when it cannot make a handle, so callers need one check for
  // both.
  return c.loaded ? c.curl_easy_init() : nullptr;
}

CURLcode curl_easy_perform(CURL* easy) {
  const Curl& c = curl();
  return c.loaded ? c.curl_easy_perform(easy) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* easy) {
  // Without libcurl no handle can have been made, so there is nothing to reset; the cleanup and
  // free functions below do nothing for the same reason.
  if (const Curl& c = curl(); c.loaded) c.curl_easy_reset(easy);
}

void curl_easy_cleanup(CURL* easy) {
  if (const Curl& c = curl(); c.loaded) c.curl_easy_cleanup(easy);
}

char* curl_easy_escape(CURL* easy, const char* text, int length) {
  const Curl& c = curl();
  return c.loaded ? c.curl_easy_escape(easy, text, length) : nullptr;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = curl();
  return c.loaded ? c.curl_easy_strerror(code) : kNotLoaded;
}

void curl_free(void* p) {
  if (const Curl& c = curl(); c.loaded) c.curl_free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl& c = curl();
  // Null means failure and leaves `list` with the caller, so keep the old head until the result is
  // checked.
  return c.loaded ? c.curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl& c = curl(); c.loaded) c.curl_slist_free_all(list);
}

CURLM* curl_multi_init() {
  const Curl& c = curl();
  return c.loaded ? c.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const Curl& c = curl();
  return c.loaded ? c.curl_multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const Curl& c = curl();
  return c.loaded ? c.curl_multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Curl& c = curl();
  // On failure `running` is not written: a loop that waits for it to reach 0 must stop on the
  // code.
  return c.loaded ? c.curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned count, int timeoutMs, int* ready) {
  const Curl& c = curl();
  return c.loaded ? c.curl_multi_poll(multi, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Curl& c = curl();
  // libcurl allows this call from another thread while one is in curl_multi_poll; the shared table
  // is constant by then.
  return c.loaded ? c.curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const Curl& c = curl();
  // Null reads as an empty queue, which ends a loop that drains messages; `left` stays unwritten.
  return c.loaded ? c.curl_multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Curl& c = curl();
  return c.loaded ? c.curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLSH* curl_share_init() {
  const Curl& c = curl();
  return c.loaded ? c.curl_share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const Curl& c = curl();
  return c.loaded ? c.curl_share_cleanup(share) : CURLSHE_INVALID;
}

CURLU* curl_url() {
  const Curl& c = curl();
  return c.loaded ? c.curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const Curl& c = curl(); c.loaded) c.curl_url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  const Curl& c = curl();
  // When libcurl is missing `out` is left as it was, so only CURLUE_OK makes it fit to read or to
  // pass to curl_free.
  return c.loaded ? c.curl_url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const Curl& c = curl();
  return c.loaded ? c.curl_url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  const Curl& c = curl();
  return c.loaded ? c.curl_url_strerror(code) : kNotLoaded;
}
