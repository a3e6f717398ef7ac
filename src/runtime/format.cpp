// A port of the printing rules of Go's fmt and strconv packages over
// FormatArg. The structure follows Go's doPrintf/printArg closely on purpose:
// the message catalogue and the logs were written against Go's output, and
// the odd corners (flags kept while printing a bad argument, zero padding
// counted into the precision of integers) only come out right when the same
// steps run in the same order.
#include "runtime/format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "runtime/time.h"

namespace tessaro {

namespace {

// Index 16 holds the letter of the hexadecimal prefix, so digits[16] gives an "x" or "X" that
// matches the case of the digits.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// ---- UTF-8, with Go's rules: an invalid byte decodes as (RuneError, 1).

struct Rune {
  char32_t r;
  size_t width;
};

// The lead byte picks the length, then each following byte is checked before its six bits are
// used. E2 82 AC gives 2<<12 | 2<<6 | 0x2C, which is U+20AC with width 3. Width is 0 only for
// empty input, so a loop that advances by it always ends.
Rune decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  // 0x80 to 0xBF are continuation bytes, and C0 and C1 could only begin an overlong form of an
  // ASCII character.
  if (b0 < 0xC2) return {kRuneError, 1};
  if (b0 < 0xE0) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    // The second byte has a narrower range after two lead bytes: E0 needs at least A0, or the form
    // would be overlong, and ED at most 9F, or it would encode a surrogate.
    uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    // After F0 a second byte under 90 would be an overlong form of a rune below 0x10000; after F4
    // one above 8F would pass 0x10FFFF.
    uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
  }
  return {kRuneError, 1};
}

bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Surrogates and values past kMaxRune are written as U+FFFD, so what is appended is always valid
// UTF-8.
void appendRune(std::string& out, char32_t r) {
  if (!validRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// An invalid byte counts as one rune, in step with decodeRune. pad() measures widths with this
// count.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<uint8_t>(s[i]) < 0x80 ? 1 : decodeRune(s.substr(i)).width;
  }
  return n;
}

// strconv.IsPrint without Unicode's tables: ASCII exactly; beyond it every
// rune except the controls, the separators other than U+0020, the common
// format characters, private use and non-characters. Unassigned code points
// count as printable here (Go escapes them), which only matters for %q.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  // The mask ignores the plane and the lowest bit, so it catches the last two code points of every
  // plane, such as 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return validRune(r);
}

// strconv's escaping of one rune inside quotes.
void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Comes before the printable test, because the quote and the backslash are printable and would
  // otherwise go out bare and end or corrupt the quoted text.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    appendRune(out, r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && isPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!validRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

// strconv.Quote / QuoteToASCII.
void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  while (!s.empty()) {
    Rune rn = static_cast<uint8_t>(s[0]) < 0x80 ? Rune{static_cast<char32_t>(s[0]), 1} : decodeRune(s);
    // Width 1 tells a broken byte from a correctly encoded U+FFFD, which has width 3. The broken
    // byte keeps its value, so FF prints as \xff, while the real rune goes on to the normal
    // escaping.
    if (rn.width == 1 && rn.r == kRuneError) {
      out += "\\x";
      out += kLowerHex[static_cast<uint8_t>(s[0]) >> 4];
      out += kLowerHex[static_cast<uint8_t>(s[0]) & 0xF];
    } else {
      appendEscapedRune(out, rn.r, '"', asciiOnly);
    }
    s.remove_prefix(rn.width);
  }
  out += '"';
}

// A backquoted string has no escapes, so one rune that would need them refuses the whole text: a
// backquote, DEL, a control other than tab (a newline included), a byte order mark or an invalid
// byte.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    Rune rn = decodeRune(s);
    s.remove_prefix(rn.width);
    if (rn.width > 1) {
      if (rn.r == 0xFEFF) return false;
      continue;
    }
    if (rn.r == kRuneError) return false;
    if ((rn.r < ' ' && rn.r != '\t') || rn.r == '`' || rn.r == 0x7F) return false;
  }
  return true;
}

// ---- strconv.AppendFloat

struct Digits {
  // The value is 0.d times ten to the power dp: 12.5 is "125" with dp 2, and 0.001 is "1" with dp
  // -2. The formatters below index into `d` relative to `dp`.
  std::string d;  // significant digits, no trailing zeros; empty for zero
  int dp = 0;     // decimal point position
  int nd() const { return static_cast<int>(d.size()); }
};

// Parses "d.ddde±xx" as printed by to_chars or printf's %e.
Digits digitsFromScientific(std::string_view text) {
  Digits out;
  size_t e = text.find_first_of("eE");
  std::string_view mant = text.substr(0, e);
  for (char c : mant) {
    if (c >= '0' && c <= '9') out.d += c;
  }
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = text.substr(e + 1);
    // from_chars accepts a minus sign but not a plus, so "+01" would leave the exponent at 0.
    if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) {
    out.dp = 0;
  } else {
    // Scientific notation has one digit before the point, while `dp` counts from before the first
    // digit, hence the extra one: "1.25e+01" gives dp 2.
    out.dp = exp + 1;
  }
  return out;
}

// The shortest digits that read back as the same value (of the given size).
Digits shortestDigits(double v, int bitSize) {
  char buf[64];
  // A 32-bit value must be narrowed first. As a double, the float nearest 0.1 needs many more
  // digits to read back, and would print as 0.10000000149011612.
  std::to_chars_result r = bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                                         : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return digitsFromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Exactly rounded (half to even on the exact binary value, as Go rounds) to n
// significant digits.
Digits roundedDigits(double v, int n) {
  // Besides the n digits the text holds a point and an exponent such as "e-308", which the 16
  // spare characters cover. `n` must be at least 1, because n - 1 is passed as the number of
  // decimals.
  std::string text(static_cast<size_t>(n) + 16, '\0');
  auto r = std::to_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific, n - 1);
  return digitsFromScientific(std::string_view(text.data(), static_cast<size_t>(r.ptr - text.data())));
}

// Writes a sign and at least two digits, so 5 becomes "+05". Three are enough for the decimal
// exponent of any double.
void appendExponent(std::string& dst, int exp) {
  char ch = '+';
  if (exp < 0) {
    ch = '-';
    exp = -exp;
  }
  dst += ch;
  if (exp < 10) {
    dst += '0';
    dst += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    dst += static_cast<char>('0' + exp / 10);
    dst += static_cast<char>('0' + exp % 10);
  } else {
    dst += static_cast<char>('0' + exp / 100);
    dst += static_cast<char>('0' + (exp / 10) % 10);
    dst += static_cast<char>('0' + exp % 10);
  }
}

// `prec` counts the digits after the point, and those the value lacks become zeros. "125" with dp
// 2 and prec 4 prints 1.2500e+01. Digits past `prec` are cut, not rounded, so rounding has to
// happen before this call.
void fmtE(std::string& dst, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) dst += '-';
  dst += d.nd() != 0 ? d.d[0] : '0';
  if (prec > 0) {
    dst += '.';
    int i = 1;
    int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      dst.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; i++) dst += '0';
  }
  dst += fmt;
  appendExponent(dst, d.nd() == 0 ? 0 : d.dp - 1);
}

void fmtF(std::string& dst, bool neg, const Digits& d, int prec) {
  if (neg) dst += '-';
  if (d.dp > 0) {
    int m = std::min(d.nd(), d.dp);
    dst.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; m++) dst += '0';
  } else {
    dst += '0';
  }
  if (prec > 0) {
    dst += '.';
    for (int i = 1; i <= prec; i++) {
      // Index of the digit at the i-th decimal place; outside the stored digits it is a zero. For
      // 0.001 (dp -2) at prec 3, j runs -2, -1, 0 and prints 0.001.
      int j = d.dp + i - 1;
      dst += (0 <= j && j < d.nd()) ? d.d[static_cast<size_t>(j)] : '0';
    }
  }
}

void appendUintDecimal(std::string& dst, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  dst.append(buf, r.ptr);
}

// Prints the mantissa as an integer with a power of two. The exponent is lowered by mantBits
// because the mantissa is no longer read as a fraction: 1.0 gives 4503599627370496p-52.
void fmtB(std::string& dst, bool neg, uint64_t mant, int exp, int mantBits) {
  if (neg) dst += '-';
  appendUintDecimal(dst, mant);
  dst += 'p';
  exp -= mantBits;
  // to_chars writes a minus sign itself but never a plus.
  if (exp >= 0) dst += '+';
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  dst.append(buf, r.ptr);
}

void fmtX(std::string& dst, int prec, char fmt, bool neg, uint64_t mant, int exp, int mantBits) {
  if (mant == 0) exp = 0;
  // Moves the leading bit to bit 60, so that the fraction fills the 15 hexadecimal digits below it
  // whatever the float size.
  mant <<= 60 - mantBits;
  // A subnormal has no implicit leading bit, so its highest set bit is shifted up to bit 60 and
  // the exponent lowered by one a step. Zero has no bit to find and is left out, or the loop would
  // not end.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even: `extra` is what gets dropped, and or-ing in the last kept bit pushes an
    // exact tie over the half only when that bit is odd. For 1.5 at prec 0 the kept value is 1 and
    // the rest exactly half, so it rounds up to 2.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding up can carry into bit 61. Halving the mantissa and raising the exponent restores a
    // leading 1, so 1.5 at prec 0 ends as 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) dst += '-';
  dst += '0';
  dst += fmt;
  dst += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading digit out of the top, so the next hexadecimal digit now sits in the highest
  // four bits, where both loops below read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    dst += '.';
    while (mant != 0) {
      dst += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst += '.';
    for (int i = 0; i < prec; i++) {
      dst += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  dst += fmt == 'X' ? 'P' : 'p';
  char ch = '+';
  if (exp < 0) {
    ch = '-';
    exp = -exp;
  }
  dst += ch;
  if (exp < 100) {
    dst += static_cast<char>('0' + exp / 10);
    dst += static_cast<char>('0' + exp % 10);
  } else if (exp < 1000) {
    dst += static_cast<char>('0' + exp / 100);
    dst += static_cast<char>('0' + (exp / 10) % 10);
    dst += static_cast<char>('0' + exp % 10);
  } else {
    dst += static_cast<char>('0' + exp / 1000);
    dst += static_cast<char>('0' + (exp / 100) % 10);
    dst += static_cast<char>('0' + (exp / 10) % 10);
    dst += static_cast<char>('0' + exp % 10);
  }
}

// Splits the value into sign, exponent and mantissa bits. The binary verbs print straight from
// those; the decimal ones take digits from shortestDigits or roundedDigits and lay them out with
// fmtE or fmtF, except fixed notation with a given precision, which to_chars writes whole.
void appendFloat(std::string& dst, double v, char fmt, int prec, int bitSize) {
  uint64_t mant;
  int exp;
  int mantBits;
  bool neg = std::signbit(v);
  bool special;
  if (bitSize == 32) {
    uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    mantBits = 23;
    exp = static_cast<int>((bits >> 23) & 0xFF);
    mant = bits & ((1u << 23) - 1);
    special = exp == 0xFF;
    // A stored exponent of 0 marks zero or a subnormal: it has the scale of exponent 1 but no
    // implicit leading bit. All other finite values get that bit added.
    if (exp == 0) exp++;
    else if (!special) mant |= uint64_t{1} << 23;
    exp += -127;
  } else {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    mantBits = 52;
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((uint64_t{1} << 52) - 1);
    special = exp == 0x7FF;
    if (exp == 0) exp++;
    else if (!special) mant |= uint64_t{1} << 52;
    exp += -1023;
  }
  // Infinities and NaN have no digits, so they leave before any layout. An infinity always carries
  // a sign here and NaN never does, which fmtFloatNum relies on.
  if (special) {
    if (std::isnan(v)) dst += "NaN";
    else dst += neg ? "-Inf" : "+Inf";
    return;
  }
  if (fmt == 'b') return fmtB(dst, neg, mant, exp, mantBits);
  if (fmt == 'x' || fmt == 'X') return fmtX(dst, prec, fmt, neg, mant, exp, mantBits);

  double a = std::fabs(v);
  bool shortest = prec < 0;
  Digits digs;
  if (shortest) {
    digs = shortestDigits(a, bitSize);
    // The precision is chosen to show every digit and no more: "125" needs 2 decimals in %e, and
    // 0.001 (one digit, dp -2) needs 1 + 2 = 3 in %f.
    switch (fmt) {
      case 'e': case 'E': prec = std::max(digs.nd() - 1, 0); break;
      case 'f': prec = std::max(digs.nd() - digs.dp, 0); break;
      default: prec = digs.nd(); break;
    }
  } else {
    switch (fmt) {
      case 'e': case 'E': digs = roundedDigits(a, prec + 1); break;
      case 'f': {
        // Up to 309 integer digits, the point, the sign and `prec` decimals.
        size_t start = dst.size();
        dst.resize(start + static_cast<size_t>(prec) + 320);
        // Takes `v` and not `a`, because to_chars writes the minus sign itself and this path never
        // reaches fmtF, which would add it.
        auto r = std::to_chars(dst.data() + start, dst.data() + dst.size(), v, std::chars_format::fixed, prec);
        dst.resize(static_cast<size_t>(r.ptr - dst.data()));
        return;
      }
      default:
        // %g counts significant digits, so precision 0 is treated as 1; roundedDigits could not
        // work with 0.
        if (prec == 0) prec = 1;
        digs = roundedDigits(a, prec);
        break;
    }
  }
  switch (fmt) {
    case 'e': case 'E': return fmtE(dst, neg, digs, prec, fmt);
    case 'f': return fmtF(dst, neg, digs, prec);
    default: break;
  }
  // %g: %e for large and small exponents, %f otherwise.
  int eprec = prec;
  // Precision beyond the digits the value has must not delay the switch to %e. Where the digits
  // end left of the point it stays as given, so %.10g of 100 ("1", dp 3) prints 100 and not 1e+02.
  if (eprec > digs.nd() && digs.nd() >= digs.dp) eprec = digs.nd();
  // In shortest form the switch comes at a fixed exponent of 6: 123456 prints as it is, while
  // 1234567 becomes 1.234567e+06.
  if (shortest) eprec = 6;
  int exp10 = digs.dp - 1;
  if (exp10 < -4 || exp10 >= eprec) {
    if (prec > digs.nd()) prec = digs.nd();
    // The shift by 'e' - 'g' turns 'g' into 'e' and 'G' into 'E', keeping the case of the verb.
    return fmtE(dst, neg, digs, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
  }
  // Drops the decimals the value doesn't have: %.5g of 12.5 falls back to its 3 digits, and 3 - 2
  // leaves one decimal.
  if (prec > digs.dp) prec = digs.nd();
  fmtF(dst, neg, digs, std::max(prec - digs.dp, 0));
}

// ---- the printer

struct Flags {
  bool widPresent = false;
  bool precPresent = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plusV = false;
  bool sharpV = false;
  int wid = 0;
  int prec = 0;
};

// Limits a width or precision so that a format can't ask for huge padding. parsenum also uses it
// to keep its multiplication within int.
bool tooLarge(int64_t x) { return x > 1000000 || x < -1000000; }

struct Num {
  int num;
  bool ok;
  size_t next;
};

Num parsenum(std::string_view s, size_t start, size_t end) {
  if (start >= end) return {0, false, end};
  int num = 0;
  bool isnum = false;
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; i++) {
    // Tested before the next digit is added, so the largest product is 1000000 * 10 + 9, which
    // fits an int. On refusal `next` is `end`, so the rest of the format is skipped and doPrintf
    // reports a missing verb.
    if (tooLarge(num)) return {0, false, end};
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return {num, isnum, i};
}

// An empty Error counts as nil as well as an explicit Nil.
bool isNil(const FormatArg& a) {
  const auto& v = a.value();
  if (std::holds_alternative<FormatArg::Nil>(v)) return true;
  if (const Error* e = std::get_if<Error>(&v)) return e->ok();
  return false;
}

class Printer {
 public:
  Printer(std::string& buf, std::span<const FormatArg> args, bool wrapErrs)
      : buf_(buf), args_(args), wrapErrs_(wrapErrs) {}

  void doPrintf(std::string_view format);

  // Argument indexes consumed by %w, sorted and without repeats.
  std::vector<size_t> wrappedArgs() {
    std::vector<size_t> w = wrapped_;
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    return w;
  }

 private:
  // `found` is true for a well-formed "[n]" even when n is out of range; that failure shows in
  // goodArgNum_ instead.
  struct ArgNum {
    size_t argNum;
    size_t next;
    bool found;
  };

  ArgNum argNumber(size_t argNum, std::string_view format, size_t i);
  Num intFromArg(size_t& argNum);

  void printArg(const FormatArg& arg, char32_t verb);
  void badVerb(char32_t verb);

  // Writes zeros whenever the zero flag is set, so callers that must have blanks clear the flag
  // around the call.
  void writePadding(int64_t n) {
    if (n <= 0) return;
    buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void pad(std::string_view s) {
    if (!f_.widPresent || f_.wid == 0) {
      buf_ += s;
      return;
    }
    // The width is counted in runes, not bytes: "é" in a width of 3 gets two blanks though it
    // takes two bytes.
    int64_t width = f_.wid - static_cast<int64_t>(runeCount(s));
    if (!f_.minus) {
      writePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      writePadding(width);
    }
  }
  std::string_view truncate(std::string_view s) const {
    if (f_.precPresent) {
      int64_t n = f_.prec;
      for (size_t i = 0; i < s.size();) {
        // Cuts only where a rune starts, so no character is split: a precision of 2 turns "héllo"
        // into "hé", which is three bytes.
        if (--n < 0) return s.substr(0, i);
        i += decodeRune(s.substr(i)).width;
      }
    }
    return s;
  }

  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtQ(std::string_view s);
  void fmtSbx(std::string_view s, const char* digits);
  void fmtBoolean(bool v) { pad(v ? "true" : "false"); }
  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void fmt0x64(uint64_t v, bool leading0x) {
    // Borrows the sharp flag to have fmtInteger write the prefix, then restores it for whatever is
    // printed next.
    bool sharp = f_.sharp;
    f_.sharp = leading0x;
    fmtInteger(v, 16, false, 'v', kLowerHex);
    f_.sharp = sharp;
  }
  void fmtC(uint64_t c) {
    // Compared at 64 bits before narrowing. A negative integer arrives here as a huge unsigned
    // value and so prints as U+FFFD instead of wrapping to some other rune.
    char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
    std::string tmp;
    appendRune(tmp, r);
    pad(tmp);
  }
  void fmtQc(uint64_t c) {
    char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
    if (!validRune(r)) r = kRuneError;
    std::string tmp = "'";
    appendEscapedRune(tmp, r, '\'', f_.plus);
    tmp += '\'';
    pad(tmp);
  }
  void fmtUnicode(uint64_t u);
  void fmtFloatNum(double v, int size, char32_t verb, int prec);

  void fmtIntegerVerb(uint64_t v, bool isSigned, char32_t verb);
  void fmtFloatVerb(double v, int size, char32_t verb);
  void fmtString(std::string_view s, char32_t verb);
  void fmtBytes(const std::vector<uint8_t>& b, char32_t verb);
  void fmtError(const Error& e, char32_t verb);
  void fmtPointer(const FormatArg& arg, char32_t verb);

  std::string& buf_;
  std::span<const FormatArg> args_;
  bool wrapErrs_;
  Flags f_;
  const FormatArg* arg_ = nullptr;  // the argument being printed, for badVerb
  bool erroring_ = false;           // printing inside badVerb: no String()/Error()
  // Set at the first '[' and kept for the rest of the format, where it turns off the report of
  // surplus arguments; goodArgNum_ starts afresh at each directive.
  bool reordered_ = false;
  bool goodArgNum_ = true;
  std::vector<size_t> wrapped_;
};

// Reads an explicit "[n]" at `i`. "[3]d" gives argument 2 and continues at the 'd'. Without a
// bracket it returns its input unchanged, so it can be called wherever an index may stand.
Printer::ArgNum Printer::argNumber(size_t argNum, std::string_view format, size_t i) {
  if (format.size() <= i || format[i] != '[') return {argNum, i, false};
  reordered_ = true;
  std::string_view s = format.substr(i);
  // parseArgNumber: "[n]", one-based.
  int64_t index = 0;
  size_t wid = 1;
  bool ok = false;
  if (s.size() >= 3) {
    for (size_t j = 1; j < s.size(); j++) {
      if (s[j] == ']') {
        Num n = parsenum(s, 1, j);
        wid = j + 1;
        if (n.ok && n.next == j) {
          index = static_cast<int64_t>(n.num) - 1;
          ok = true;
        }
        break;
      }
    }
  }
  if (ok && index >= 0 && static_cast<size_t>(index) < args_.size()) return {static_cast<size_t>(index), i + wid, true};
  // A bad index keeps the old argument number but still moves on, past the ']' if there is one and
  // else past the '[' alone, so that doPrintf finds the verb to name in the error text.
  goodArgNum_ = false;
  return {argNum, i + wid, ok};
}

// Supplies a '*' width or precision from the arguments. The argument is used up even if it is not
// an integer, so the value after it still goes to its own verb.
Num Printer::intFromArg(size_t& argNum) {
  if (argNum >= args_.size()) return {0, false, 0};
  const auto& v = args_[argNum].value();
  argNum++;
  int64_t n = 0;
  bool isInt = false;
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    n = *i;
    isInt = true;
  } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n = static_cast<int64_t>(*u);
      isInt = true;
    }
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
    n = d->count();
    isInt = true;
  }
  // An oversized number comes back as 0 and not ok, so a caller can't pad with it by mistake.
  if (tooLarge(n)) return {0, false, 0};
  return {static_cast<int>(n), isInt, 0};
}

// Copies literal text and reads each directive in a fixed order: flags, "[n]", width, precision,
// "[n]", verb. A '*' takes its argument before the value does, so "%*d" with 5 and 42 prints 42 in
// a width of 5. Mistakes are written into the output, and the loop goes on unless the format has
// run out.
void Printer::doPrintf(std::string_view format) {
  const size_t end = format.size();
  size_t argNum = 0;
  bool afterIndex = false;
  reordered_ = false;
  for (size_t i = 0; i < end;) {
    goodArgNum_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // the '%'

    f_ = Flags{};
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') f_.sharp = true;
      else if (c == '0') f_.zero = !f_.minus;  // zero padding only to the left
      else if (c == '+') f_.plus = true;
      else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      }
      else if (c == ' ') f_.space = true;
      else break;
    }

    ArgNum an = argNumber(argNum, format, i);
    argNum = an.argNum;
    i = an.next;
    afterIndex = an.found;

    if (i < end && format[i] == '*') {
      i++;
      Num n = intFromArg(argNum);
      f_.wid = n.num;
      f_.widPresent = n.ok;
      if (!n.ok) buf_ += "%!(BADWIDTH)";
      // A negative '*' width means its size, left-aligned: -5 is a width of 5 with the minus flag.
      // Zero padding goes off because zeros after a number would change it.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      Num n = parsenum(format, i, end);
      f_.wid = n.num;
      f_.widPresent = n.ok;
      i = n.next;
      // An index must stand right before a '*' or the verb. "%[2]5d" has a width in between and is
      // reported as BADINDEX; the precision branch applies the same rule to "%[2].3d".
      if (afterIndex && f_.widPresent) goodArgNum_ = false;
    }

    if (i + 1 <= end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum_ = false;
      an = argNumber(argNum, format, i);
      argNum = an.argNum;
      i = an.next;
      afterIndex = an.found;
      if (i < end && format[i] == '*') {
        i++;
        Num n = intFromArg(argNum);
        f_.prec = n.num;
        f_.precPresent = n.ok;
        // A negative '*' precision counts as none at all, unlike a negative width, and is
        // reported.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        Num n = parsenum(format, i, end);
        f_.prec = n.num;
        f_.precPresent = n.ok;
        i = n.next;
        // A dot with no number after it means precision 0, so "%.f" prints no decimals instead of
        // the default six.
        if (!f_.precPresent) {
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    if (!afterIndex) {
      an = argNumber(argNum, format, i);
      argNum = an.argNum;
      i = an.next;
      afterIndex = an.found;
    }

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<uint8_t>(format[i]);
    size_t size = 1;
    // A verb outside ASCII is decoded whole, so that an error text names the character and the
    // scan resumes after its last byte.
    if (verb >= 0x80) {
      Rune r = decodeRune(format.substr(i));
      verb = r.r;
      size = r.width;
    }
    i += size;

    // Tested first, so "%%" works with no arguments left and after a bad index.
    if (verb == '%') {
      buf_ += '%';  // absorbs no operand, ignores width and precision
    } else if (!goodArgNum_) {
      buf_ += "%!";
      appendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (argNum >= args_.size()) {
      buf_ += "%!";
      appendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      // Notes the index of the argument, not the error, so errorfGo can pick the causes from its
      // own arguments afterwards.
      if (verb == 'w') wrapped_.push_back(argNum);
      // For these verbs '#' and '+' ask for another style of the whole value, so they move to
      // flags of their own. Left in place they would reach the number printers, and "%+v" of 5
      // would print +5.
      if (verb == 'v' || verb == 'w') {
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      printArg(args_[argNum], verb);
      argNum++;
    }
  }

  // With explicit indexes an argument may be skipped on purpose, so surplus ones are reported only
  // without them: "a" with one int 3 gives a%!(EXTRA int=3).
  if (!reordered_ && argNum < args_.size()) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = argNum; k < args_.size(); k++) {
      if (k > argNum) buf_ += ", ";
      if (isNil(args_[k])) {
        buf_ += "<nil>";
      } else {
        buf_ += args_[k].goType();
        buf_ += '=';
        printArg(args_[k], 'v');
      }
    }
    buf_ += ')';
  }
}

// Prints the argument again with 'v', which all kinds of argument accept, so this can't call
// itself without end. While erroring_ is set, errors and durations show their underlying form. %d
// of the string "hi" gives %!d(string=hi).
void Printer::badVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  appendRune(buf_, verb);
  buf_ += '(';
  if (arg_ && !isNil(*arg_)) {
    buf_ += arg_->goType();
    buf_ += '=';
    printArg(*arg_, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
  erroring_ = false;
}

void Printer::printArg(const FormatArg& arg, char32_t verb) {
  // Calls nest for list elements, bad verbs and the text inside an error, so each exit has to
  // restore the outer argument for badVerb.
  const FormatArg* saved = arg_;
  arg_ = &arg;
  const auto& v = arg.value();

  // Comes before the choice by type: Nil has no branch below, and an empty Error would print as
  // empty text.
  if (isNil(arg)) {
    // An empty Error reads as "<nil>" through %s too: log lines print errors with %s.
    bool emptyError = std::holds_alternative<Error>(v);
    if (verb == 'T' || verb == 'v' || (emptyError && verb == 's')) pad("<nil>");
    else badVerb(verb);
    arg_ = saved;
    return;
  }
  if (verb == 'T') {
    fmtS(arg.goType());
  } else if (verb == 'p') {
    fmtPointer(arg, 'p');
  } else if (const bool* b = std::get_if<bool>(&v)) {
    if (verb == 't' || verb == 'v') fmtBoolean(*b);
    else badVerb(verb);
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    fmtIntegerVerb(static_cast<uint64_t>(*i), true, verb);
  } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
    fmtIntegerVerb(*u, false, verb);
  } else if (const double* d = std::get_if<double>(&v)) {
    // Both float sizes are held as a double, so only the recorded type name tells that shortest
    // digits must be worked out for 32 bits.
    const char* t = arg.goType();
    fmtFloatVerb(*d, std::strcmp(t, "float32") == 0 ? 32 : 64, verb);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    fmtString(*s, verb);
  } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&v)) {
    fmtBytes(*bytes, verb);
  } else if (const Error* e = std::get_if<Error>(&v)) {
    fmtError(*e, verb);
  } else if (const auto* dur = std::get_if<std::chrono::nanoseconds>(&v)) {
    // time.Duration is an int64 with a String method, which Go calls for
    // the string verbs only (and never while reporting a bad verb).
    bool stringVerb = verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
    if (!erroring_ && !f_.sharpV && stringVerb) fmtString(formatDuration(*dur), verb);
    else fmtIntegerVerb(static_cast<uint64_t>(dur->count()), true, verb);
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
    // %#v writes the list as Go source. In any other case the verb and flags go to each element by
    // itself, so "%3s" of a and b prints [  a   b].
    if (f_.sharpV) {
      buf_ += "[]string{";
      for (size_t k = 0; k < list->size(); k++) {
        if (k) buf_ += ", ";
        appendQuoted(buf_, (*list)[k], false);
      }
      buf_ += '}';
    } else {
      buf_ += '[';
      for (size_t k = 0; k < list->size(); k++) {
        if (k) buf_ += ' ';
        printArg(FormatArg((*list)[k]), verb);
      }
      buf_ += ']';
    }
  } else {
    fmtPointer(arg, verb);
  }
  arg_ = saved;
}

void Printer::fmtIntegerVerb(uint64_t v, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v shows unsigned integers in hexadecimal with a prefix, as 42 gives 0x2a, while signed
      // ones stay decimal.
      if (f_.sharpV && !isSigned) fmt0x64(v, true);
      else fmtInteger(v, 10, isSigned, verb, kLowerHex);
      break;
    case 'd': fmtInteger(v, 10, isSigned, verb, kLowerHex); break;
    case 'b': fmtInteger(v, 2, isSigned, verb, kLowerHex); break;
    case 'o': case 'O': fmtInteger(v, 8, isSigned, verb, kLowerHex); break;
    case 'x': fmtInteger(v, 16, isSigned, verb, kLowerHex); break;
    case 'X': fmtInteger(v, 16, isSigned, verb, kUpperHex); break;
    case 'c': fmtC(v); break;
    case 'q': fmtQc(v); break;
    case 'U': fmtUnicode(v); break;
    default: badVerb(verb); break;
  }
}

// Builds sign, prefix, zeros and digits in that order, then pads with blanks. Zero padding is
// turned into a minimum digit count so the zeros land after the sign: %06d of -42 leaves 5 places
// for digits and prints -00042.
void Printer::fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude no int64
  // can hold.
  if (negative) u = 0 - u;

  int64_t prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 with the value 0 prints no digit at all, only the width in blanks.
    if (prec == 0 && u == 0) {
      bool oldZero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && f_.widPresent) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }

  // Base 2 is the longest case, with 64 digits. They come out lowest first, so the buffer is
  // filled from its end.
  char tmp[72];
  size_t i = sizeof tmp;
  do {
    tmp[--i] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  std::string_view num(tmp + i, sizeof tmp - i);
  int64_t zeros = prec > static_cast<int64_t>(num.size()) ? prec - static_cast<int64_t>(num.size()) : 0;

  std::string out;
  out.reserve(static_cast<size_t>(zeros) + num.size() + 4);
  if (negative) out += '-';
  else if (f_.plus) out += '+';
  else if (f_.space) out += ' ';
  if (verb == 'O') out += "0o";
  if (f_.sharp) {
    // The octal prefix is a plain zero, so it is left out when the digits already start with one:
    // 8 gives 010, but 0 stays 0.
    if (base == 2) out += "0b";
    else if (base == 16) out += '0', out += digits[16];
    else if (base == 8 && zeros == 0 && num[0] != '0') out += '0';
  }
  out.append(static_cast<size_t>(zeros), '0');
  out += num;

  // The zeros are already in `out`; with the flag still set pad() would put more before the sign.
  // When a precision is given, the zero flag thus has no effect and the width is filled with
  // blanks.
  bool oldZero = f_.zero;
  f_.zero = false;
  pad(out);
  f_.zero = oldZero;
}

void Printer::fmtUnicode(uint64_t u) {
  // Counts down the digits still owed to the minimum of four: 0x41 uses two, so two zeros are
  // added and U+0041 comes out.
  int64_t prec = 4;
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  char tmp[24];
  size_t i = sizeof tmp;
  uint64_t v = u;
  do {
    tmp[--i] = kUpperHex[v & 0xF];
    v >>= 4;
    prec--;
  } while (v != 0);
  std::string out = "U+";
  if (prec > 0) out.append(static_cast<size_t>(prec), '0');
  out.append(tmp + i, sizeof tmp - i);
  if (f_.sharp && u <= kMaxRune && isPrint(static_cast<char32_t>(u))) {
    out += " '";
    appendRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  bool oldZero = f_.zero;
  f_.zero = false;
  pad(out);
  f_.zero = oldZero;
}

// A precision of -1 asks for the shortest digits that read back as the same value. %e and %f
// default to six decimals instead.
void Printer::fmtFloatVerb(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v': fmtFloatNum(v, size, 'g', -1); break;
    case 'b': case 'g': case 'G': case 'x': case 'X': fmtFloatNum(v, size, verb, -1); break;
    case 'f': case 'e': case 'E': fmtFloatNum(v, size, verb, 6); break;
    case 'F': fmtFloatNum(v, size, 'f', 6); break;
    default: badVerb(verb); break;
  }
}

void Printer::fmtFloatNum(double v, int size, char32_t verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  // Makes num[0] a sign in every case, which the code below counts on. 1.5 becomes "+1.5"; -1.5
  // first becomes "+-1.5" and loses the placeholder on the next step, as does an infinity, which
  // brings its own sign.
  std::string num = "+";  // room for a sign
  appendFloat(num, v, static_cast<char>(verb), prec, size);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';

  // Infinities and NaN don't look like numbers, so they are not zero padded.
  if (num[1] == 'I' || num[1] == 'N') {
    bool oldZero = f_.zero;
    f_.zero = false;
    // NaN has only the placeholder sign, which goes unless a flag asked for one. A positive
    // infinity keeps its plus even without the flag.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = oldZero;
    return;
  }

  // '#' keeps the decimal point, and for %g the trailing zeros.
  if (f_.sharp && verb != 'b') {
    // `digits` becomes the number of zeros still to add. For %#g of 1.5 it starts at 6, the digits
    // 1 and 5 take two, and four zeros make 1.50000.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool hasDecimalPoint = false;
    bool sawNonzeroDigit = false;
    for (size_t i = 1; i < num.size(); i++) {
      char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
        continue;
      }
      // Sets the exponent aside so that the point and the zeros go before it. Under the
      // hexadecimal verbs 'e' is a digit, so only 'p' ends the mantissa there.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      // Leading zeros are not significant, so in 0.05 the count starts at the 5.
      if (c != '0') sawNonzeroDigit = true;
      if (sawNonzeroDigit) digits--;
    }
    if (!hasDecimalPoint) {
      // A lone 0 has no non-zero digit to count, yet its one digit is significant: %#g of 0 gives
      // 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }

  if (f_.plus || num[0] != '+') {
    // Writes the sign first so that the zeros fall between it and the digits: %08.2f of -3.14159
    // gives -0003.14.
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      buf_ += num[0];
      writePadding(f_.wid - static_cast<int64_t>(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  // The plus was only a placeholder; it is cut off before padding so that it takes no part in the
  // width.
  pad(std::string_view(num).substr(1));
}

void Printer::fmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) fmtQ(s);
      else fmtS(s);
      break;
    case 's': fmtS(s); break;
    case 'x': fmtSbx(s, kLowerHex); break;
    case 'X': fmtSbx(s, kUpperHex); break;
    case 'q': fmtQ(s); break;
    default: badVerb(verb); break;
  }
}

void Printer::fmtQ(std::string_view s) {
  // Truncated before quoting, so the precision counts runes of the source and the closing quote is
  // never lost: %.2q of "hello" gives "he" in quotes.
  s = truncate(s);
  if (f_.sharp && canBackquote(s)) {
    std::string tmp = "`";
    tmp += s;
    tmp += '`';
    pad(tmp);
    return;
  }
  std::string tmp;
  tmp.reserve(s.size() + 2);
  appendQuoted(tmp, s, f_.plus);
  pad(tmp);
}

void Printer::fmtSbx(std::string_view s, const char* digits) {
  int64_t length = static_cast<int64_t>(s.size());
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  // Works out the full width in advance, because the digits go straight into the buffer and bypass
  // pad(). For "abc" the space flag gives 6 + 2 = 8 characters; with '#' as well, each byte has
  // its own prefix and the total is 12 + 2 = 14. The precision limits bytes here, not runes.
  int64_t width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int64_t i = 0; i < length; i++) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    uint8_t c = static_cast<uint8_t>(s[static_cast<size_t>(i)]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

// A byte slice prints as a list of numbers for %v and %d and as text for the string verbs. Other
// verbs go to each byte through printArg, so a bad one is reported once per element.
void Printer::fmtBytes(const std::vector<uint8_t>& b, char32_t verb) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharpV) {
        buf_ += "[]byte{";
        for (size_t i = 0; i < b.size(); i++) {
          if (i) buf_ += ", ";
          fmt0x64(b[i], true);
        }
        buf_ += '}';
        return;
      }
      buf_ += '[';
      for (size_t i = 0; i < b.size(); i++) {
        if (i) buf_ += ' ';
        fmtInteger(b[i], 10, false, verb, kLowerHex);
      }
      buf_ += ']';
      return;
    case 's': fmtS(s); return;
    case 'x': fmtSbx(s, kLowerHex); return;
    case 'X': fmtSbx(s, kUpperHex); return;
    case 'q': fmtQ(s); return;
    default:
      buf_ += '[';
      for (size_t i = 0; i < b.size(); i++) {
        if (i) buf_ += ' ';
        printArg(FormatArg(b[i]), verb);
      }
      buf_ += ']';
      return;
  }
}

void Printer::fmtError(const Error& e, char32_t verb) {
  // Go calls Error() for these verbs (and %w, which prints like %v), except
  // while it is already reporting a bad verb; otherwise it shows the
  // *errors.errorString underneath: &{text}.
  bool textVerb = verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q' || verb == 'w';
  if (f_.sharpV) {
    buf_ += "&errors.errorString{s:";
    appendQuoted(buf_, e.message(), false);
    buf_ += '}';
    return;
  }
  if (!erroring_ && textVerb) {
    fmtString(e.message(), verb == 'w' ? 'v' : verb);
    return;
  }
  buf_ += "&{";
  // Lets the text inside answer to the verb: %d of an error reading "boom" gives
  // &{%!d(string=boom)}.
  FormatArg inner{e.message()};
  printArg(inner, verb == 'w' ? 'v' : verb);
  buf_ += '}';
}

void Printer::fmtPointer(const FormatArg& arg, char32_t verb) {
  const auto& v = arg.value();
  uintptr_t u;
  if (const auto* p = std::get_if<const void*>(&v)) {
    u = reinterpret_cast<uintptr_t>(*p);
  } else if (const auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
    u = reinterpret_cast<uintptr_t>(b->data());
  } else if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
    u = reinterpret_cast<uintptr_t>(l->data());
  } else if (const Error* e = std::get_if<Error>(&v)) {
    // The shared node is the error's identity; its message lives there.
    u = reinterpret_cast<uintptr_t>(&e->message());
  } else {
    // Scalars and strings reach this through %p and have no address to show.
    badVerb(verb);
    return;
  }
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        buf_ += '(';
        buf_ += arg.goType();
        buf_ += ")(";
        if (u == 0) buf_ += "nil";
        else fmt0x64(u, true);
        buf_ += ')';
      } else if (u == 0) {
        pad("<nil>");
      } else {
        fmt0x64(u, !f_.sharp);
      }
      break;
    // The prefix is on by default, so '#' works the other way round here and removes it.
    case 'p': fmt0x64(u, !f_.sharp); break;
    case 'b': case 'o': case 'd': case 'x': case 'X': fmtIntegerVerb(u, false, verb); break;
    default: badVerb(verb); break;
  }
}

}  // namespace

const char* FormatArg::goType() const {
  if (type_) return type_;
  // The numbers follow the order of the alternatives in FormatArg's variant; if that order
  // changes, these cases must change with it. A recorded type_ goes first, which is how a double
  // can answer "float32".
  switch (value_.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "string";
    case 6: return "[]uint8";
    case 7: return "*errors.errorString";
    case 8: return "time.Duration";
    case 9: return "[]string";
    default: return "unsafe.Pointer";
  }
}

std::string formatGo(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer p(out, args, false);
  p.doPrintf(format);
  return out;
}

// Only errors printed with %w become causes, in argument order and once each, while the test for
// catalogue text looks at all arguments, however they were printed. The arguments are copied into
// the template only when that test succeeds, since the span belongs to the caller.
Error errorfGo(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer p(out, args, true);
  p.doPrintf(format);
  std::vector<Error> causes;
  for (size_t index : p.wrappedArgs()) {
    if (const Error* e = std::get_if<Error>(&args[index].value())) causes.push_back(*e);
  }
  const bool renderable = std::any_of(args.begin(), args.end(), [](const FormatArg& a) {
    const Error* e = std::get_if<Error>(&a.value());
    return e && e->hasCatalogueText();
  });
  if (!renderable) return Error::WithCauses(std::move(out), std::move(causes));
  auto made = std::make_shared<const ErrorTemplate>(
      ErrorTemplate{std::string(format), false, std::vector<FormatArg>(args.begin(), args.end())});
  return Error::WithTemplate(std::move(out), std::move(causes), std::move(made));
}

// Keeps the recipe beside the finished text. The catalogue flag is set if the template is itself a
// catalogue key or one of its error arguments has such text, and it is read from `made` before
// that is moved into the node.
Error Error::WithTemplate(std::string message, std::vector<Error> causes, std::shared_ptr<const ErrorTemplate> made) {
  std::erase_if(causes, [](const Error& c) { return c.ok(); });
  bool catalogue = made && made->catalogueKey;
  if (made)
    for (const FormatArg& a : made->args)
      if (const Error* e = std::get_if<Error>(&a.value())) catalogue = catalogue || e->hasCatalogueText();
  Error e;
  // The node has no errno of its own, so errnum() finds one through the causes.
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes), 0, std::move(made), false, catalogue});
  return e;
}

}  // namespace tessaro
