/*
 * Parses command-line options into a name-ordered map of typed slots. Parse copies the arguments
 * into rest_ and calls parseOne until it returns false. Each call consumes a name with takeName,
 * takes an inline "=value" or else the next argument as its value, and stores it through set.
 * Integer text goes through parseInt64, which strips a sign and hands the rest to parseMagnitude;
 * that function checks underscores with underscoresOk only when one was seen. Errors and help
 * requests write to out_ before the outcome is returned, and rest_ keeps whatever was not
 * consumed.
 */
#include "platform/flag.h"

#include <cassert>
#include <iostream>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "platform/fmt.h"
#include "platform/strings.h"

namespace platform::flag {
namespace {

// kSyntax is a malformed literal and kRange a well-formed one that does not fit; set turns them
// into "parse error" and "value out of range".
enum class NumError { kNone, kSyntax, kRange };

// True when every underscore of s (sign and base prefix included) stands
// between two digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  // last: '^' start, '0' digit or base prefix, '_' underscore, '!' other.
  char last = '^';
  // Index of the first digit: 2 after a base prefix, else 0.
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  // "0" followed by a digit sets no prefix, so in "0_7" the leading zero counts as an ordinary
  // digit and the underscore stands between two digits.
  const char prefix = s.size() >= 2 && s[0] == '0' ? ToLowerAscii(s[1]) : '\0';
  if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
    i = 2;
    last = '0';
    hex = prefix == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && HexValue(c) >= 0)) {
      last = '0';
      continue;
    }
    if (c == '_') {
      if (last != '0') return false;
      last = '_';
      continue;
    }
    // Any character other than a digit directly after an underscore fails, as in "1_.0".
    if (last == '_') return false;
    last = '!';
  }
  // A trailing underscore, as in "1_" or "0x_", fails.
  return last != '_';
}

// The magnitude of an unsigned base-0 literal. Digits are read from the
// left, so an overflow is reported even when a bad character follows it.
NumError parseMagnitude(std::string_view s, std::uint64_t* out) {
  if (s.empty()) return NumError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  // A prefix needs a character after it. "0x" alone takes the octal branch and leaves "x", which
  // fails as a digit of 33. A lone "0" leaves nothing and reads as 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && ToLowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Any n at or above cutoff overflows when multiplied. In base 10, cutoff is 1844674407370955162,
  // and 1844674407370955161 × 10 still fits.
  const std::uint64_t cutoff = max / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (ToLowerAscii(c) >= 'a' && ToLowerAscii(c) <= 'z') {
      d = static_cast<unsigned>(ToLowerAscii(c) - 'a') + 10;
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    if (n >= cutoff) return NumError::kRange;
    n *= base;
    // Adding the digit can still wrap after the multiply, as with 18446744073709551610 + 9.
    std::uint64_t next = n + d;
    if (next < n) return NumError::kRange;
    n = next;
  }
  // The loop skips underscores, so their placement is checked here on the whole text. "1__0" reads
  // as 10 in the loop and then fails here.
  if (underscores && !underscoresOk(whole)) return NumError::kSyntax;
  *out = n;
  return NumError::kNone;
}

NumError parseInt64(std::string_view s, std::int64_t* out) {
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t mag = 0;
  NumError e = parseMagnitude(s, &mag);
  if (e != NumError::kNone) return e;
  // Limit 2^63: a positive value must stay below it, while a negative one may equal it, which is
  // how "-9223372036854775808" gives INT64_MIN.
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (!neg && mag >= limit) return NumError::kRange;
  if (neg && mag > limit) return NumError::kRange;
  *out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return NumError::kNone;
}

}  // namespace

FlagSet::FlagSet(std::string name) : FlagSet(std::move(name), std::cerr) {}

FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), out_(&err) {}

FlagSet::Flag& FlagSet::define(const std::string& name, Kind kind, const std::string& usage) {
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
  // try_emplace leaves an existing entry as it is, so the assert below is the only check against a
  // name defined twice.
  auto [it, inserted] = flags_.try_emplace(name, Flag{kind, usage, {}, {}, 0});
  assert(inserted && "option defined twice");
  (void)inserted;
  return it->second;
}

std::string* FlagSet::String(const std::string& name, const std::string& value, const std::string& usage) {
  Flag& f = define(name, Kind::kString, usage);
  f.text = value;
  f.def_text = value;
  // The pointer is into a std::map node, and later insertions never move nodes, so it stays valid
  // while the set lives.
  return &f.text;
}

std::int64_t* FlagSet::Int64(const std::string& name, std::int64_t value, const std::string& usage) {
  Flag& f = define(name, Kind::kInt64, usage);
  f.number = value;
  f.def_text = std::to_string(value);
  return &f.number;
}

Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  Outcome outcome = Outcome::kOk;
  // Each pass consumes one option and its value. It stops at the end, at a non-option, after "--"
  // or on an error, leaving outcome set.
  while (parseOne(&outcome)) {
  }
  return outcome;
}

bool FlagSet::parseOne(Outcome* outcome) {
  *outcome = Outcome::kOk;
  std::string name;
  if (!takeName(&name, outcome)) return false;
  std::optional<std::string> value;
  // The name splits at its first '=', so "-s=a=b" sets s to "a=b".
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    *outcome = undefined(name);
    return false;
  }
  // The next argument is taken whatever it looks like, so "-s -n" sets s to "-n".
  if (!value && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
  }
  if (!value) {
    *outcome = fail(fmt::Sprintf("flag needs an argument: -%s", name));
    return false;
  }
  return set(it->second, name, *value, outcome);
}

bool FlagSet::takeName(std::string* name, Outcome* outcome) {
  if (rest_.empty()) return false;
  const std::string arg = rest_.front();
  // "-" alone and any argument not starting with '-', the empty one included, end parsing and stay
  // in rest_.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      rest_.erase(rest_.begin());
      return false;
    }
  }
  *name = arg.substr(dashes);
  // After the dashes are stripped, "---x" leaves "-x" and "-=x" leaves "=x"; both are bad syntax.
  if (name->empty() || (*name)[0] == '-' || (*name)[0] == '=') {
    *outcome = fail(fmt::Sprintf("bad flag syntax: %s", arg));
    return false;
  }
  // The argument is consumed only after it passes these checks.
  rest_.erase(rest_.begin());
  return true;
}

Outcome FlagSet::undefined(const std::string& name) {
  // This is reached only for names that are not defined, so a set that defines "h" or "help" reads
  // it as an ordinary option. "-help=1" lands here too, because the value was split off first.
  if (name == "help" || name == "h") {
    PrintUsage();
    return Outcome::kHelp;
  }
  return fail(fmt::Sprintf("flag provided but not defined: -%s", name));
}

bool FlagSet::set(Flag& f, const std::string& name, const std::string& value, Outcome* outcome) {
  if (f.kind == Kind::kString) {
    f.text = value;
    return true;
  }
  std::int64_t n = 0;
  switch (parseInt64(value, &n)) {
    case NumError::kNone:
      f.number = n;
      return true;
    case NumError::kSyntax:
      *outcome = fail(fmt::Sprintf("invalid value %q for flag -%s: %v", value, name, "parse error"));
      return false;
    case NumError::kRange:
      *outcome = fail(fmt::Sprintf("invalid value %q for flag -%s: %v", value, name, "value out of range"));
      return false;
  }
  return false;
}

Outcome FlagSet::fail(const std::string& message) {
  *out_ << message << '\n';
  PrintUsage();
  return Outcome::kError;
}

void FlagSet::PrintUsage() const {
  if (name_.empty()) *out_ << "Usage:\n";
  else *out_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    // Every kind has a kind word, so the help text always goes on a line
    // of its own.
    std::string entry = "  -" + name;
    entry += f.kind == Kind::kString ? " string" : " int";
    entry += "\n    \t";
    entry += f.usage;
    // A text default is shown quoted with %q; an empty one is omitted.
    if (f.kind == Kind::kString && !f.def_text.empty()) {
      entry += fmt::Sprintf(" (default %q)", f.def_text);
    } else if (f.kind == Kind::kInt64 && f.def_text != "0") {
      entry += " (default " + f.def_text + ")";
    }
    entry += '\n';
    *out_ << entry;
  }
  out_->flush();
}

namespace {

std::unique_ptr<FlagSet>& commandLineHolder() {
  // A function-local static, built on first use, so callers before SetCommandLine get an unnamed
  // empty set. Replacing it destroys the old set along with the value slots it handed out.
  static std::unique_ptr<FlagSet> set = std::make_unique<FlagSet>("");
  return set;
}

}  // namespace

FlagSet& CommandLine() { return *commandLineHolder(); }

void SetCommandLine(std::unique_ptr<FlagSet> set) {
  assert(set != nullptr);
  commandLineHolder() = std::move(set);
}

std::function<void()>& Usage() {
  static std::function<void()> usage = [] {
    // Looks up CommandLine() on each call, so it prints whichever set is current then.
    CommandLine().PrintUsage();
  };
  return usage;
}

}  // namespace platform::flag
