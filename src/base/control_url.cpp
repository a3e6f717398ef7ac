/*
 * Checks a configured base address and derives request addresses from it. enrollmentEndpoint cuts
 * the text into scheme, authority and path, refuses it at the first broken rule, and hands the
 * path to joinPath, which leaves the cleaning to cleanPath. gatewayReportEndpoint starts from that
 * result, so both addresses pass the same checks. splitHost serves these checks as well as
 * hostname() and port(), which split the stored host again at each call.
 */
#include "base/control_url.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace tessaro {

namespace {

const char* const kBaseAddressError = "control-url must be an HTTP(S) base URL without user information, query or fragment";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters of a registered name or IP literal in an authority.
bool hostChar(char c) {
  return isAlpha(c) || isDigit(c) || std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
}

// Splits "host:port" / "[v6]:port"; false when the form is invalid.
bool splitHost(std::string_view host, std::string_view& name, std::string_view& port) {
  // The results are views into host and last only as long as its text; on false they may be partly
  // filled.
  port = {};
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    for (char c : name) {
      if (!(isDigit(c) || isAlpha(c) || c == ':' || c == '.' || c == '%')) return false;
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the name, where hostChar refuses it,
    // so an IPv6 address without brackets fails. Without a colon, substr(0, npos) takes the whole
    // text.
    size_t colon = host.rfind(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    for (char c : name) {
      if (!hostChar(c)) return false;
    }
  }
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool loopbackLiteral(const std::string& name) {
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing to remove is dropped in a rooted path and kept in a relative one:
      // "/a/../../b" gives "/b", "a/../../b" gives "../b". The back() test stops a later ".." from
      // cancelling a kept one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ControlURL::hostname() const {
  std::string_view name, port;
  splitHost(host, name, port);
  return std::string(name);
}

std::string ControlURL::port() const {
  std::string_view name, p;
  splitHost(host, name, p);
  return std::string(p);
}

ControlURL ControlURL::joinPath(std::initializer_list<std::string_view> segments) const {
  std::string joined = path;
  for (std::string_view s : segments) {
    joined += '/';
    joined += s;
  }
  ControlURL out = *this;
  out.path = cleanPath(joined);
  return out;
}

Result<ControlURL> enrollmentEndpoint(std::string_view base) {
  const Error invalid = Error::New(kBaseAddressError);
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = base.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(base[0])) return Fail(invalid);
  for (size_t i = 0; i < colon; ++i) {
    char c = base[i];
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return Fail(invalid);
  }
  ControlURL url;
  url.scheme = lowerText(base.substr(0, colon));
  std::string_view rest = base.substr(colon + 1);
  if (rest.find('#') != std::string_view::npos || rest.find('?') != std::string_view::npos) return Fail(invalid);
  for (char c : rest) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed and failing
    // this test; spaces and control characters do fail it.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return Fail(invalid);
  }
  if (!rest.starts_with("//")) return Fail(invalid);  // opaque form: no host
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return Fail(invalid);
  std::string_view name, port;
  if (authority.empty() || !splitHost(authority, name, port) || name.empty()) return Fail(invalid);
  url.host = std::string(authority);

  // The scheme is already in lower case, so "HTTP" meets the same loopback rule.
  if (url.scheme == "http") {
    std::string host = std::string(name);
    if (lowerText(host) != "localhost" && !loopbackLiteral(host)) {
      return Fail(Error::New("unencrypted HTTP enrollment is allowed only for localhost or a literal loopback address"));
    }
  } else if (url.scheme != "https") {
    return Fail(Error::New("control-url requires HTTPS (HTTP is allowed only on loopback)"));
  }
  url.path = path.empty() ? "/" : std::string(path);
  // A base path of "/x/" joins to "/x//api/v1/devices/enroll", and cleaning drops the doubled
  // slash.
  return url.joinPath({"api/v1/devices/enroll"});
}

Result<ControlURL> gatewayReportEndpoint(std::string_view base) {
  auto enroll = enrollmentEndpoint(base);
  if (!enroll) return Fail(enroll.error());
  // The ".." removes the last element, "enroll", so /api/v1/devices/enroll/../gateway-routes
  // becomes /api/v1/devices/gateway-routes.
  return enroll->joinPath({"..", "gateway-routes"});
}

}  // namespace tessaro
