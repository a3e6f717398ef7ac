/*
 * Parses, prints and compares IPv4 addresses and prefixes held as plain integers in host byte
 * order, so that masks and shifts work on them directly. Text passes through IPv4Addr::parse,
 * which picks the kind of error and hands dotted text to parseDotted; IPv4Prefix::parse,
 * netmaskBits and gatewayPrefixes build on that and wrap, pass on or replace its error. Input
 * quoted in messages goes through quoteGo, so control bytes and broken UTF-8 appear escaped.
 */
#include "runtime/ipv4.h"

#include <bit>
#include <cstdio>

namespace tessaro {

namespace {

// Decodes one UTF-8 sequence at s[i]; 0 when it is not a valid one.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below in
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by sequence length and refuses overlong forms: C0 AF gives 0x2F, below the
  // 0x80 that two bytes must reach. Surrogates and values above 0x10FFFF are refused too.
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// The code points outside ASCII that Go's unicode.IsPrint rejects and that
// are likely in text: C1 controls, spacing and format characters, private
// use and the non-characters.
bool printableRune(char32_t r) {
  if (r < 0xA1) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Go's strconv.Quote.
std::string quoteGo(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      // Only one byte is skipped, so the byte after a broken one can still start a valid sequence.
      ++i;
      continue;
    }
    if (r < 0x80) {
      switch (r) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else {
            out += static_cast<char>(r);
          }
      }
    } else if (printableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      char buf[16];
      if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      }
      out += buf;
    }
    i += n;
  }
  out += '"';
  return out;
}

Error addrError(std::string_view in, const char* msg, std::string_view at = {}, bool withAt = false) {
  std::string text = "ParseAddr(" + quoteGo(in) + "): " + msg;
  // For "1.2.x.4" the result is `ParseAddr("1.2.x.4"): unexpected character (at "x.4")`: `at` is
  // the rest of the input from the offending byte.
  if (withAt) text += " (at " + quoteGo(at) + ")";
  return Error::New(std::move(text));
}

// netip's parseIPv4, with its messages.
Result<IPv4Addr> parseDotted(std::string_view s) {
  uint8_t fields[4] = {};
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // True at the second digit after a lone zero: "01" is refused while "0" passes.
      if (digits == 1 && val == 0) return Fail(addrError(s, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never exceeds 2559 and cannot overflow on long input.
      if (val > 255) return Fail(addrError(s, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Covers a leading, a trailing and a doubled dot. It comes before the length check, so
      // "1.2.3.4." is reported as lacking a digit, not as too long.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(addrError(s, "IPv4 field must have at least one digit", s.substr(i), true));
      }
      // Dots store fields 0 to 2 only; refusing a fourth dot keeps the write below inside the
      // array.
      if (pos == 3) return Fail(addrError(s, "IPv4 address too long"));
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return Fail(addrError(s, "unexpected character", s.substr(i), true));
    }
  }
  // The last field has no dot after it and is stored here. A trailing dot was refused above, so it
  // has at least one digit.
  if (pos < 3) return Fail(addrError(s, "IPv4 address too short"));
  fields[3] = static_cast<uint8_t>(val);
  return IPv4Addr::fromOctets(fields[0], fields[1], fields[2], fields[3]);
}

std::string prefixErrorText(std::string_view in, const std::string& msg) {
  return "netip.ParsePrefix(" + quoteGo(in) + "): " + msg;
}

}  // namespace

Result<IPv4Addr> IPv4Addr::parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') return parseDotted(text);
    // IPv6 and IPv4-mapped IPv6 forms are addresses Go accepts, but never IPv4 ones.
    if (c == ':') return Fail(addrError(text, "not an IPv4 address"));
    if (c == '%') return Fail(addrError(text, "missing IPv6 address"));
  }
  return Fail(addrError(text, "unable to parse IP"));
}

IPv4Addr IPv4Addr::fromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IPv4Addr{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d}};
}

std::string IPv4Addr::toString() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                value & 0xFF);
  return buf;
}

bool IPv4Addr::isPrivate() const {
  return (value >> 24) == 10 || (value >> 20) == 0xAC1 || (value >> 16) == 0xC0A8;
}

bool IPv4Addr::isGlobalUnicast() const {
  return !isUnspecified() && !isLoopback() && !isLinkLocal() && !isMulticast() && !isBroadcast();
}

Result<IPv4Prefix> IPv4Prefix::parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(Error::New(prefixErrorText(text, "no '/'")));
  auto addr = IPv4Addr::parse(text.substr(0, slash));
  // A bad address is reported before bad bits, with the ParseAddr text nested inside the
  // ParsePrefix one.
  if (!addr) return Fail(Error::New(prefixErrorText(text, addr.error().message())));
  std::string_view bitsText = text.substr(slash + 1);
  auto badBits = [&] { return Fail(Error::New(prefixErrorText(text, "bad bits after slash: " + quoteGo(bitsText)))); };
  // No sign, no leading zero, digits only; a number too large for Go's Atoi
  // is "bad bits", a merely large one "out of range", as in netip.
  if (bitsText.empty() || bitsText.size() > 18) return badBits();
  // A single "0" skips this test and is valid; "08" and "+8" are refused. The limit of 18 digits
  // above keeps the sum within int64_t.
  if (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9')) return badBits();
  int64_t bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return badBits();
    bits = bits * 10 + (c - '0');
  }
  if (bits > 32) return Fail(Error::New(prefixErrorText(text, "prefix length out of range")));
  return IPv4Prefix{*addr, static_cast<int>(bits)};
}

std::string IPv4Prefix::toString() const { return addr.toString() + "/" + std::to_string(bits); }

bool IPv4Prefix::overlaps(const IPv4Prefix& other) const {
  uint32_t m = bits < other.bits ? mask() : other.mask();
  return (addr.value & m) == (other.addr.value & m);
}

Result<int> netmaskBits(std::string_view netmask) {
  auto addr = IPv4Addr::parse(netmask);
  if (!addr) return Fail(addr.error());
  uint32_t inverse = ~addr->value;
  if ((inverse & (inverse + 1)) != 0) {
    return Fail(Error::New("netmask " + quoteGo(netmask) + " is not contiguous"));
  }
  return std::popcount(addr->value);
}

Result<std::vector<IPv4Prefix>> gatewayPrefixes(const std::vector<std::string>& texts) {
  static const IPv4Prefix kReserved[] = {
      {IPv4Addr::fromOctets(0, 0, 0, 0), 8},
      {IPv4Addr::fromOctets(127, 0, 0, 0), 8},
      {IPv4Addr::fromOctets(169, 254, 0, 0), 16},
      {IPv4Addr::fromOctets(224, 0, 0, 0), 3},
  };
  std::vector<IPv4Prefix> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto parsed = IPv4Prefix::parse(text);
    // `!parsed` must come first, since the other tests read the parsed value.
    if (!parsed || parsed->bits == 0 || !parsed->isCanonical() || parsed->addr.isUnspecified() ||
        parsed->addr.isLoopback() || parsed->addr.isMulticast() || (parsed->addr.value >> 24) >= 224) {
      return Fail(Error::New("gateway requires canonical unicast IPv4 CIDRs, got " + quoteGo(text)));
    }
    for (const IPv4Prefix& reserved : kReserved) {
      if (parsed->overlaps(reserved)) {
        return Fail(Error::New("gateway CIDR " + parsed->toString() + " overlaps reserved addresses"));
      }
    }
    for (const IPv4Prefix& earlier : out) {
      // `out` holds only accepted entries, so the first clash in list order is the one reported.
      if (parsed->overlaps(earlier)) {
        return Fail(Error::New("overlapping gateway CIDRs: " + parsed->toString() + " and " + earlier.toString()));
      }
    }
    out.push_back(*parsed);
  }
  return out;
}

}  // namespace tessaro
