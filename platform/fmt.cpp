/*
 * Implements a printf-like formatter with Go-style verbs. Format walks the format text and reads
 * each verb's flags, width and precision into a Spec with ReadSpec. It then hands the next operand
 * to that operand's Format; the detail writers here cover integers, floats, text, booleans and
 * pointers. Type mismatches and missing or surplus operands are written inline as "%!..." markers,
 * and no call fails. Pad and PadNumber apply the width after a value is written. ErrorfArgs calls
 * Format with a wrapped index, so the operand of the first %w that holds an error becomes the
 * cause of the resulting Error.
 */
#include "platform/fmt.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace platform::fmt {
namespace detail {

// A negative width means none was given.
void Pad(std::string& out, std::size_t start, const Spec& s) {
  if (s.width < 0) return;
  std::size_t len = 0;  // width counts characters, not bytes
  for (std::size_t i = start; i < out.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so the width counts characters: "Инстанс" is 14
    // bytes but counts as 7.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++len;
  }
  if (len >= static_cast<std::size_t>(s.width)) return;
  std::size_t n = static_cast<std::size_t>(s.width) - len;
  if (s.minus) {
    out.append(n, ' ');
  } else {
    // Without '-', padding goes in front of the value, at start.
    out.insert(start, n, ' ');
  }
}

namespace {

void BadVerb(std::string& out, const Spec& s, const char* type, const std::string& value) {
  out += "%!";
  out += s.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

// Writes sign and digits with width and zero padding.
void PadNumber(std::string& out, bool negative, const std::string& digits, const Spec& s, const char* prefix = "") {
  // A negative value shows '-'; otherwise the '+' flag wins over the ' ' flag.
  std::string sign = negative ? "-" : (s.plus ? "+" : (s.space ? " " : ""));
  std::string body = sign + prefix;
  std::size_t total = body.size() + digits.size();
  if (s.width > 0 && total < static_cast<std::size_t>(s.width)) {
    std::size_t n = static_cast<std::size_t>(s.width) - total;
    if (s.minus) {
      out += body + digits;
      out.append(n, ' ');
    } else if (s.zero) {
      out += body;
      out.append(n, '0');
      out += digits;
    } else {
      out.append(n, ' ');
      out += body + digits;
    }
    return;
  }
  out += body + digits;
}

std::string Digits(std::uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string d;
  while (v > 0) {
    // Digits are built most significant first by inserting at the front; 31 in base 16 gives "1f".
    d.insert(d.begin(), alphabet[v % base]);
    v /= base;
  }
  return d;
}

void AppendRune(std::string& out, std::uint32_t r) {
  // Code points above 0x10FFFF and surrogates become U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  // Encodes in 1 to 4 bytes by range; for example 0x44F becomes 0xD1 0x8F.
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

void WriteInteger(std::string& out, bool negative, std::uint64_t mag, const Spec& s, const char* type) {
  std::size_t start = out.size();
  switch (s.verb) {
    case 'v':
    case 'd':
    case 'w':
      // %v and %w print integers in decimal.
      PadNumber(out, negative, Digits(mag, 10, false), s);
      return;
    case 'x':
    case 'X':
      // The '#' prefix follows the sign, so %#x of -255 gives "-0xff".
      PadNumber(out, negative, Digits(mag, 16, s.verb == 'X'), s, s.sharp ? (s.verb == 'X' ? "0X" : "0x") : "");
      return;
    case 'o':
      PadNumber(out, negative, Digits(mag, 8, false), s, s.sharp ? "0" : "");
      return;
    case 'b':
      PadNumber(out, negative, Digits(mag, 2, false), s);
      return;
    case 'c':
      // A negative value or a code point above 0x10FFFF prints as U+FFFD.
      AppendRune(out, negative ? 0xFFFD : static_cast<std::uint32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
      Pad(out, start, s);
      return;
    case 'q': {
      std::string ch;
      AppendRune(ch, negative ? 0xFFFD : static_cast<std::uint32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
      // A single quote and a backslash are escaped. Other control bytes reuse Quote's escapes with
      // the double quotes cut off, so '\n' becomes the two characters \n.
      if (ch == "'") ch = "\\'";
      else if (ch == "\\") ch = "\\\\";
      else if (ch.size() == 1 && (static_cast<unsigned char>(ch[0]) < 0x20 || ch[0] == 0x7f)) {
        std::string q;
        Quote(q, ch);
        ch = q.substr(1, q.size() - 2);
      }
      out += '\'';
      out += ch;
      out += '\'';
      Pad(out, start, s);
      return;
    }
    default: {
      // An unsupported verb is written as %!verb(type=value) with the caller's type name, for
      // example "%!z(int=-3)".
      std::string value = negative ? "-" : "";
      value += Digits(mag, 10, false);
      BadVerb(out, s, type, value);
    }
  }
}

}  // namespace

void WriteInt(std::string& out, std::int64_t v, const Spec& s, const char* type) {
  bool negative = v < 0;
  // The magnitude comes from negation in unsigned arithmetic, so INT64_MIN gives 2^63 without
  // signed overflow.
  std::uint64_t mag = negative ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  WriteInteger(out, negative, mag, s, type);
}

void WriteUint(std::string& out, std::uint64_t v, const Spec& s, const char* type) {
  WriteInteger(out, false, v, s, type);
}

// The digits of %v, %g and %G: with a precision as printf gives them;
// without, the shortest that read back as v, in exponent form when the
// decimal exponent is below -4 or at least 6.
std::string GeneralDigits(double v, int prec) {
  char buf[512];
  if (prec >= 0) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    return buf;
  }
  // Scientific form without a precision gives the shortest digits that read back as v. Its
  // exponent then picks the form: 1e-5 has exponent -5 and stays in exponent form, while 123456
  // has exponent 5 and goes to fixed form.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 6) {
    // mantissa e[+-]dd
    std::string mant = sci.substr(0, epos);
    char eb[16];
    // The exponent has a sign and at least two digits, as in "1.234567e+06".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + eb;
  }
  // Shortest fixed form: 0.0001 prints as "0.0001".
  auto rr = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, rr.ptr);
}

// NaN and the infinities, padded; false for any other value.
bool WriteNonFinite(std::string& out, double v, const Spec& s) {
  std::size_t start = out.size();
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : (s.plus ? "+Inf" : "+Inf");
  } else {
    return false;
  }
  // Non-finite values are padded as text, so the '0' flag has no effect on them.
  Pad(out, start, s);
  return true;
}

void WriteFloat(std::string& out, double v, const Spec& s) {
  std::size_t start = out.size();
  if (WriteNonFinite(out, v, s)) return;
  char buf[512];
  switch (s.verb) {
    case 'f':
    case 'F': {
      // The precision defaults to 6.
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, s.prec < 0 ? 6 : s.prec);
      std::string d(buf, r.ptr);
      // The sign is split off so that PadNumber places zeros after it and applies the '+' and ' '
      // flags.
      bool neg = !d.empty() && d[0] == '-';
      PadNumber(out, neg, neg ? d.substr(1) : d, s);
      return;
    }
    case 'e':
    case 'E': {
      // %e gets only width padding; zero padding and sign flags do not apply.
      std::snprintf(buf, sizeof buf, s.verb == 'e' ? "%.*e" : "%.*E", s.prec < 0 ? 6 : s.prec, v);
      out += buf;
      Pad(out, start, s);
      return;
    }
    case 'v':
    case 'g':
    case 'G': {
      const std::string d = GeneralDigits(v, s.prec);
      bool neg = !d.empty() && d[0] == '-';
      PadNumber(out, neg, neg ? d.substr(1) : d, s);
      return;
    }
    default: {
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      BadVerb(out, s, "float64", std::string(buf, r.ptr));
    }
  }
}

void Quote(std::string& out, std::string_view v) { fmt::AppendQuoted(out, v, QuoteStyle::kGo); }

void WriteText(std::string& out, std::string_view v, const Spec& s) {
  std::size_t start = out.size();
  switch (s.verb) {
    case 'v':
    case 's':
    case 'w':
      // The precision counts bytes: %.2s of "abc" gives "ab".
      if (s.prec >= 0 && static_cast<std::size_t>(s.prec) < v.size()) v = v.substr(0, s.prec);
      out.append(v);
      break;
    case 'q':
      Quote(out, v);
      break;
    case 'x':
    case 'X': {
      const char* alphabet = s.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      for (unsigned char c : v) {
        // Two hex digits per byte: %x of "ab" gives "6162".
        out += alphabet[c >> 4];
        out += alphabet[c & 15];
      }
      break;
    }
    default:
      // Returns before Pad, so the marker is never padded.
      BadVerb(out, s, "string", std::string(v));
      return;
  }
  Pad(out, start, s);
}

void WriteBool(std::string& out, bool v, const Spec& s) {
  std::size_t start = out.size();
  if (s.verb == 'v' || s.verb == 't' || s.verb == 'w') {
    out += v ? "true" : "false";
    Pad(out, start, s);
  } else {
    BadVerb(out, s, "bool", v ? "true" : "false");
  }
}

void WritePointer(std::string& out, const void* p, const Spec& s) {
  std::size_t start = out.size();
  char buf[32];
  // Lowercase hex after "0x"; a null pointer prints as "0x0".
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  out += buf;
  Pad(out, start, s);
}

}  // namespace detail

namespace {

// The letter of Go's escape for the control bytes that JSON has none for
// in this encoder (\a \b \f \v), or 0.
char GoLetterEscape(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\v': return 'v';
    default: return 0;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view v, QuoteStyle style) {
  static const char* hex = "0123456789abcdef";
  const bool go = style == QuoteStyle::kGo;
  auto byteEscape = [&](unsigned char c, const char* prefix) {
    out += prefix;
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  out += '"';
  for (std::size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (const char letter = go ? GoLetterEscape(c) : 0) {
            out += '\\';
            out += letter;
          } else if (c < 0x20 || (go && c == 0x7f)) {
            byteEscape(c, go ? "\\x" : "\\u00");
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A valid UTF-8 sequence is kept; a stray byte is escaped (Go) or
    // replaced (JSON).
    std::size_t n = Utf8SequenceAt(v, i);
    if (n > 0) {
      out.append(v.substr(i, n));
      i += n;
    } else {
      if (go) {
        byteEscape(c, "\\x");
      } else {
        out += "\\ufffd";
      }
      ++i;
    }
  }
  out += '"';
}


namespace {

// Reads the flags, width and precision of a verb from f[i] on into s; gives
// where the verb stands.
std::size_t ReadSpec(std::string_view f, std::size_t i, Spec& s) {
  // Flags may repeat and come in any order.
  for (; i < f.size(); ++i) {
    char fl = f[i];
    if (fl == '+') s.plus = true;
    else if (fl == '-') s.minus = true;
    else if (fl == '#') s.sharp = true;
    else if (fl == ' ') s.space = true;
    else if (fl == '0') s.zero = true;
    else break;
  }
  // '*' is skipped and takes no operand, so "%*d" applies the next operand to the d.
  if (i < f.size() && f[i] == '*') {
    // width from an operand is not supported; treat as absent
    ++i;
  }
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // The width starts at -1 for none; the first digit resets it to 0 before accumulating.
    s.width = (s.width < 0 ? 0 : s.width) * 10 + (f[i] - '0');
    ++i;
  }
  if (i < f.size() && f[i] == '.') {
    ++i;
    // A '.' with no digits means a precision of 0.
    s.prec = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      s.prec = s.prec * 10 + (f[i] - '0');
      ++i;
    }
  }
  return i;
}

// The operands that no verb took, as "%!(EXTRA a, b)".
void WriteExtra(std::string& out, Args args, std::size_t from) {
  if (from >= args.size()) return;
  out += "%!(EXTRA ";
  for (std::size_t k = from; k < args.size(); ++k) {
    if (k > from) out += ", ";
    // Each surplus operand is written with a default Spec, separated by ", ".
    args[k].Format(out, Spec{});
  }
  out += ')';
}

}  // namespace

std::string Format(std::string_view f, Args args, int* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // -1 means no operand was wrapped.
  if (wrapped) *wrapped = -1;
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      std::size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    Spec s;
    i = ReadSpec(f, i + 1, s);
    // A format that ends after '%' or its flags gets "%!(NOVERB)", and the scan stops.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    // "%+v" sets plus_v instead, so '+' no longer asks for a sign under %v.
    if (s.verb == 'v' && s.plus) {
      s.plus = false;
      s.plus_v = true;
    }
    // "%%" takes no operand.
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    // A missing operand is marked as "%!d(MISSING)", and scanning goes on so that later verbs are
    // marked as well.
    if (argi >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    // Only the first %w whose operand is an error is recorded; later ones are formatted but not
    // chained.
    if (s.verb == 'w' && wrapped && *wrapped < 0 && args[argi].AsError()) *wrapped = static_cast<int>(argi);
    args[argi].Format(out, s);
    ++argi;
  }
  WriteExtra(out, args, argi);
  return out;
}

std::string Join(Args args) {
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    // A space goes between neighbours only when neither is text: Join(1, 2) gives "1 2", while
    // Join("a", 1) gives "a1".
    if (k > 0 && !args[k - 1].IsText() && !args[k].IsText()) out += ' ';
    args[k].Format(out, Spec{});
  }
  return out;
}

std::size_t Utf8SequenceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // The lead byte sets the length. Bytes 0x80–0xC1 and 0xF5 and above give 0; the loop then checks
  // only that each following byte has the 10xxxxxx form.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c >= 0xF5 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

Error ErrorfArgs(std::string_view format, Args args) {
  int wrapped = -1;
  std::string text = Format(format, args, &wrapped);
  // Without a %w error operand the result is a fresh New error, so formatting an error with %v
  // keeps no chain.
  if (wrapped >= 0) return Error::Wrap(std::move(text), *args[wrapped].AsError());
  return Error::New(std::move(text));
}

}  // namespace platform::fmt
