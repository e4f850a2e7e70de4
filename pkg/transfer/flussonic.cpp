// The Flussonic archive client and the playlist-line parser.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "pkg/dvr/dvr_location.h"
#include "pkg/transfer/flussonic.h"
#include "pkg/transfer/telvora.h"
#include "platform/civil.h"
#include "platform/fmt.h"
#include "platform/strings.h"

namespace transfer {

using platform::Error;
using platform::Result;
using platform::fmt::Errorf;
using platform::fmt::Sprintf;

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The text as one path segment: "/", "?", "#", "%" and everything else
// outside a segment's characters percent-encoded, and a segment of dots
// ("." or "..") spelt out so that it names no other directory.
std::string escapeSegment(std::string_view s) {
  std::string out;
  const bool dots = s == "." || s == "..";
  for (unsigned char c : s) {
    if (isUnreserved(c) && !(dots && c == '.')) out += static_cast<char>(c);
    else if (c != 0 && std::strchr("!$&'()*+,;=:@", c) != nullptr) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

// The text as a query value: everything but unreserved characters
// percent-encoded, so that it cannot end the value or add parameters.
std::string escapeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

// An integer member of the ranges reply; null counts as 0.
Error readInteger(const platform::json::Value& j, const std::string& path, std::int64_t* out) {
  if (j.is_null()) {
    *out = 0;
    return {};
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      *out = static_cast<std::int64_t>(u);
      return {};
    }
  } else if (j.is_number_integer()) {
    *out = j.get<std::int64_t>();
    return {};
  }
  return platform::json::TypeMismatch(j.type(), j.is_number() ? j.dump() : "", path, "int64");
}

// The entry that starts at or after from in text, or an empty view with no
// data when there is none.
std::string_view entryFrom(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && platform::IsSpace(text[i])) ++i;
  if (i == text.size()) return {};
  std::size_t e = i;
  while (e < text.size() && !platform::IsSpace(text[e])) ++e;
  return text.substr(i, e - i);
}

// A decimal integer with an optional sign, or 0 when the text is not one.
std::int64_t fieldOrZero(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return 0;  // one sign only
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

// The duration text as a floating-point number.
Result<double> parseDuration(std::string_view s) {
  std::string_view t = s;
  bool signedTwice = false;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    signedTwice = !t.empty() && t[0] == '-';
  }
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (signedTwice || ec == std::errc::invalid_argument || end != t.data() + t.size()) {
    return {0, Errorf("parse duration %q: invalid syntax", s)};
  }
  if (ec == std::errc::result_out_of_range) return {0, Errorf("parse duration %q: value out of range", s)};
  return {v, {}};
}

// Segment start times the archive can hold: the whole days on either side
// of 1970 that the store's points in time reach (from 1677-09-22 up to, not
// including, 2262-04-11), so that a start time, its milliseconds and the
// start of its day or hour all fit in 64 bits. In Unix seconds.
constexpr dvr::TimeRange kArchiveDays = dvr::ArchiveTimeRange(0).WholeDays();
constexpr std::int64_t kArchiveEarliest = kArchiveDays.Earliest / 1000;
constexpr std::int64_t kArchiveEnd = kArchiveDays.Latest / 1000;

// 2^63: a duration's milliseconds must stay below it to fit in a signed
// 64-bit count.
constexpr double kMillisecondsLimit = 9223372036854775808.0;

// How far after the current time a segment may start (clocks drift).
constexpr std::int64_t kMaxAhead = 3600;

// Whether a "/"-separated path has an element "." or "..".
bool hasDotElement(std::string_view path) {
  for (std::size_t pos = 0;;) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view element = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (element == "." || element == "..") return true;
    if (slash == std::string_view::npos) return false;
    pos = slash + 1;
  }
}

// A segment is an MPEG-TS stream, whose every packet begins with this byte.
constexpr std::uint8_t kTsSyncByte = 0x47;
// How much of a body that is no segment its error shows.
constexpr std::size_t kShownBytes = 16;

// Whether body is a segment: not empty, and beginning with the sync byte.
// What else a 200 brings (an empty body, a page that a proxy answered
// with, or the reply to another request, on a connection that has come
// out of step with its requests) is refused, so that it never reaches the
// archive; the error shows the body's first bytes, escaped.
Error checkMpegTs(const std::vector<std::uint8_t>& body) {
  if (!body.empty() && body[0] == kTsSyncByte) return {};
  if (body.empty()) return Error::New("segment body is not MPEG-TS: 0 bytes");
  const std::string_view start(reinterpret_cast<const char*>(body.data()), std::min(body.size(), kShownBytes));
  return Errorf("segment body is not MPEG-TS: %d bytes beginning %q", body.size(), start);
}

}  // namespace

Playlist::iterator::iterator(std::string_view text, std::size_t from) : text_(text), entry_(entryFrom(text, from)) {}

Playlist::iterator& Playlist::iterator::operator++() {
  entry_ = entryFrom(text_, static_cast<std::size_t>(entry_.data() + entry_.size() - text_.data()));
  return *this;
}

Playlist::Playlist(std::string body) : body_(std::move(body)) {
  bool inEntry = false;
  for (char c : body_) {
    const bool space = platform::IsSpace(c);
    if (!space && !inEntry) ++size_;
    inEntry = !space;
  }
}

Result<std::int64_t> decodeRanges(const std::string& body, const std::string& cameraNumber) {
  auto [value, err] = platform::json::Parse(body);
  if (err) return {0, err};
  if (value.is_null()) return {0, {}};
  if (!value.is_object()) return {0, platform::json::TypeMismatch(value.type(), "", "", "map[string]map[string]int64")};
  std::int64_t from = 0;
  for (const auto& [camera, ranges] : value.items()) {
    if (ranges.is_null()) continue;
    if (!ranges.is_object()) {
      return {0, platform::json::TypeMismatch(ranges.type(), "", camera, "map[string]int64")};
    }
    for (const auto& [name, number] : ranges.items()) {
      std::int64_t n = 0;
      if (Error e = readInteger(number, camera + "." + name, &n)) return {0, e};
      if (camera == cameraNumber && name == "from") from = n;
    }
  }
  return {from, {}};
}

Result<std::int64_t> getRanges(const std::string& cameraNumber, const std::string& token, const std::string& host) {
  const std::string url = Sprintf("http://%s/%s/recording_status.json?request=ranges&token=%s", host,
                                  escapeSegment(cameraNumber), escapeQueryValue(token));
  auto [reply, err] = requestURI("GET", url, "", std::nullopt);
  if (err) return {0, err};
  if (accept200(reply)) return {0, Errorf("get recording status status %d", reply.StatusCode)};
  auto [body, rerr] = reply.Body.ReadAll();
  if (rerr) return {0, rerr};
  Log()->Infof("[%s] ranges: %s", cameraNumber, body);
  return decodeRanges(body, cameraNumber);
}

Result<Playlist> getPlayList(const std::string& token, const std::string& cameraNumber, const std::string& host,
                             std::int64_t start) {
  const std::string url = Sprintf("http://%s/%s/tracks-v1a1/archive-%v-now.m3u8?token=%s", host,
                                  escapeSegment(cameraNumber), start, escapeQueryValue(token));
  auto [reply, err] = requestURI("GET", url, token, std::nullopt, nullptr, kPlaylistBodyLimit);
  if (err) return {{}, err};
  if (reply.StatusCode == 403) return {{}, errTokenInvalid()};
  const auto report = [&url](platform::http::Reply& r) {
    Log()->Warnf("Url: %s", url);
    Log()->Errorf("Status code: %v", r.Status);
  };
  if (Error refused = accept200(reply, report)) return {{}, refused};
  auto [body, rerr] = reply.Body.ReadAll();
  if (rerr) return {{}, rerr};
  return {Playlist(std::move(body)), {}};
}

Error getTs(const std::string& cameraNumber, std::string_view line, const std::string& host,
            std::vector<std::uint8_t>& into) {
  // The line is the playlist's own reference to the segment, query and all.
  const std::string url = Sprintf("http://%s/%s/tracks-v1a1/%s", host, escapeSegment(cameraNumber), line);
  auto [reply, err] = requestURI("GET", url, "", std::nullopt, &into, kSegmentBodyLimit);
  auto failed = [&into](const Error& cause) {
    into.clear();
    return cause;
  };
  if (err) return failed(err);
  if (reply.Status == "403 Forbidden") return failed(errTokenInvalid());
  if (Error refused = accept200(reply)) return failed(refused);
  // The bytes are in `into`; the body only tells whether they all came.
  auto [rest, rerr] = reply.Body.ReadAll();
  if (rerr) return rerr;
  if (Error terr = checkMpegTs(into)) return failed(terr);
  return {};
}

Result<PlaylistEntry> parsePlaylist(std::string_view line, std::int64_t now) {
  const std::size_t question = line.find('?');
  if (question == std::string_view::npos) return {{}, Error::New("playlist line has no \"?\"")};
  const std::size_t dash = line.find('-');
  if (dash != std::string_view::npos && dash > question) {
    return {{}, Error::New("playlist line has its first \"-\" after its \"?\"")};
  }
  // The line's path is resolved against the playlist's directory; a "." or
  // ".." in it would name a resource elsewhere on the server.
  if (hasDotElement(line.substr(0, question))) {
    return {{}, Errorf("segment path %q has a \".\" or \"..\" element", line.substr(0, question))};
  }
  const std::size_t begin = dash == std::string_view::npos ? 0 : dash + 1;
  const std::string_view name = line.substr(begin, question - begin);

  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {{}, Errorf("segment name %q has no \".\"", name)};
  const std::size_t nameDash = name.find('-');
  if (nameDash == std::string_view::npos || nameDash > dot) {
    return {{}, Errorf("segment name %q has no \"-\" before its first \".\"", name)};
  }
  const std::string_view durationText = name.substr(nameDash + 1, dot - nameDash - 1);
  auto [duration, derr] = parseDuration(durationText);
  if (derr) return {{}, derr};
  // The index keeps a duration as whole milliseconds in 64 bits: the
  // product below is the one the store rounds.
  if (!(duration >= 0 && duration * 1000 < kMillisecondsLimit)) {
    return {{}, Errorf("segment duration %q is not a number of seconds from 0 whose milliseconds fit in 64 bits",
                       durationText)};
  }
  const std::string_view dateTime = name.substr(0, nameDash);
  auto [start, terr] = parseTimestamp(dateTime);
  if (terr) return {{}, terr};
  if (start < kArchiveEarliest || start >= kArchiveEnd) {
    return {{}, Errorf("segment start %q lies outside the archive's time range", dateTime)};
  }
  if (start > now && start - now > kMaxAhead) {
    return {{}, Errorf("segment start %q is more than an hour after the current time", dateTime)};
  }
  return {PlaylistEntry{std::string(name), start, duration}, {}};
}

Result<std::int64_t> parseTimestamp(std::string_view text) {
  std::int64_t f[6] = {0, 0, 0, 0, 0, 0};
  std::size_t count = 0, pos = 0;
  while (count < 6) {
    std::size_t slash = text.find('/', pos);
    f[count++] = fieldOrZero(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (count < 6) return {0, Errorf("date-time %q has fewer than six fields", text)};

  // Months carry into years first, then everything adds up in seconds.
  const __int128 days = platform::civil::DaysToMonthStart(f[0], f[1]) + (static_cast<__int128>(f[2]) - 1);
  const __int128 seconds = days * 86400 + static_cast<__int128>(f[3]) * 3600 + static_cast<__int128>(f[4]) * 60 + f[5];
  if (seconds < std::numeric_limits<std::int64_t>::min() || seconds > std::numeric_limits<std::int64_t>::max()) {
    return {0, Errorf("date-time %q is out of range", text)};
  }
  return {static_cast<std::int64_t>(seconds), {}};
}

}  // namespace transfer
