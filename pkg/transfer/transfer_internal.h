// The insides of package transfer, for its own sources and tests: the
// request helper the clients share, the Flussonic client and playlist
// parser, the control-API client, the import's helpers, and the test
// seams. The package's public face is pkg/transfer/transfer.h, whose
// thread contract holds here too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/transfer/transfer.h"
#include "pkg/utils/mock/mock.h"
#include "pkg/utils/taskpool/taskpool.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/reflect.h"

namespace transfer {

// ---- HTTP requests shared by the clients ----

// Builds one request and sends it. A non-empty authorization value becomes
// the whole Authorization header; a "POST" carries "Content-Type:
// application/json". A request that cannot be built is logged as "Error new
// request: %s"; a transport failure comes back unlogged. A reply of any
// status is a success; the caller reads and closes its body. With `into`
// set, the reply's bytes are received there instead of in its body
// (platform::http::Do with a byte buffer). A reply body longer than
// bodyLimit bytes is refused.
platform::Result<platform::http::Reply> requestURI(const std::string& method, const std::string& url,
                                                   const std::string& authorization,
                                                   std::optional<std::string> body,
                                                   std::vector<std::uint8_t>* into = nullptr,
                                                   std::uint64_t bodyLimit = platform::http::kDefaultBodyLimit);

// The record as compact JSON, members in table order: a request body.
template <platform::Record R>
std::string marshal(const R& value) {
  return platform::json::Marshal(value);
}

// The login reply: {"token": "..."}.
struct token {
  std::string Token;
  static constexpr auto Fields() { return std::make_tuple(platform::Field("Token", "token", &token::Token)); }
};

// ---- Flussonic archive client and playlist parser ----
//
// host is the authority part of the URLs ("host" or "host:port"). The camera
// number and the token are percent-encoded where they stand in a URL, so
// that they cannot change what is requested; for the usual numbers and
// tokens that changes nothing.

// GET http://host/<camera>/recording_status.json?request=ranges&token=<t>:
// the "from" of the reply's member named after the camera, in Unix
// seconds; 0 when the reply does not give it. Status other than 200: "get
// recording status status %d".
platform::Result<std::int64_t> getRanges(const std::string& cameraNumber, const std::string& token,
                                         const std::string& host);

// The "from" of cameraNumber's member of a ranges reply: an object of
// objects of integers (null counting as 0), one member per camera, in Unix
// seconds; 0 when the reply does not give it. The whole reply must have
// that shape.
platform::Result<std::int64_t> decodeRanges(const std::string& body, const std::string& cameraNumber);

// The longest replies taken from Flussonic: a segment, and a playlist. The
// first playlist of a camera lists its whole recorded range; 1 GiB holds
// about ten million entries (a year and a half of 6-s segments, seven
// months of 2-s ones).
inline constexpr std::uint64_t kSegmentBodyLimit = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kPlaylistBodyLimit = std::uint64_t{1} << 30;

// A playlist as Flussonic sent it: its body, held once, and its entries,
// the runs of characters between white space (blanks, tabs, line ends), as
// views into the body, found while they are walked. No entry is copied, so
// a playlist costs the size of its body. The views stay valid while the
// playlist lives and is not moved or assigned to.
class Playlist {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return entry_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& o) const { return entry_.data() == o.entry_.data(); }

   private:
    friend class Playlist;
    iterator(std::string_view text, std::size_t from);
    std::string_view text_;
    std::string_view entry_;  // data() is nullptr at the end
  };

  Playlist() = default;
  explicit Playlist(std::string body);

  // The number of entries.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() const { return iterator(body_, 0); }
  iterator end() const { return iterator(); }

 private:
  std::string body_;
  std::size_t size_ = 0;
};

// GET http://host/<camera>/tracks-v1a1/archive-<start>-now.m3u8?token=<t>,
// with the token as the whole Authorization value: the playlist, up to
// kPlaylistBodyLimit bytes. 403: errTokenInvalid. Other status than 200:
// errStatusCodeNot200, after a warning with the URL (token masked) and an
// error line with the status text.
platform::Result<Playlist> getPlayList(const std::string& token, const std::string& cameraNumber,
                                       const std::string& host, std::int64_t start);

// GET http://host/<camera>/tracks-v1a1/<line>, the playlist line as given,
// query included, with no Authorization: the segment's bytes, up to
// kSegmentBodyLimit. Status text
// exactly "403 Forbidden": errTokenInvalid; other status than 200:
// errStatusCodeNot200. A body that is empty or does not begin with the
// MPEG-TS sync byte 0x47 is no segment: "segment body is not MPEG-TS: <n>
// bytes beginning <its first 16 bytes, quoted>".
//
// The bytes are received straight into `into`, in place of what it held; a
// caller that downloads segment after segment passes the same buffer each
// time, so that same-sized segments need no new allocation. On failure
// `into` is left empty.
platform::Error getTs(const std::string& cameraNumber, std::string_view line, const std::string& host,
                      std::vector<std::uint8_t>& into);

// One segment line of a playlist: prefix "-" name "?" query, where the name
// is Y/M/D/h/m/s "-" duration "." extension.
struct PlaylistEntry {
  std::string Name;            // the segment name, "2024/1/2/3/4/5-6.ts"
  std::int64_t StartTime = 0;  // Unix seconds, the date-time read in UTC
  double Duration = 0;         // the number as written, unscaled
};

// Parses one playlist line that does not begin with "#". The error texts
// never quote the line's query. A line the archive must not take is an
// error too: its path (before the "?") has a "." or ".." element, its
// duration is negative, NaN or so large that its milliseconds do not fit
// in the index's 64-bit integer (infinity, 1e308), or its start time lies
// more than an hour after now (Unix seconds) or outside the days the
// store's nanosecond time can hold (1677-09-22 up to 2262-04-11).
platform::Result<PlaylistEntry> parsePlaylist(std::string_view line, std::int64_t now);

// Reads "Y/M/D/h/m/s" (at least six "/"-separated fields, more ignored) as a
// UTC date and time, out-of-range values carried over as a calendar does;
// a field that is not a decimal integer counts as 0. Unix seconds.
platform::Result<std::int64_t> parseTimestamp(std::string_view text);

// ---- control API of the pelorn server ----

// Where cameras are created, and the scheme word of its Authorization
// value: "basic", a blank, then the standard Base64 of "user:password".
inline constexpr std::string_view kControlURL = "http://127.0.0.1/api/ctrl/stream";
inline constexpr std::string_view kControlAuthScheme = "basic";

// Sets the control API's user name and password (options muser, mpass).
// Called before the first import task starts.
void setControlCredentials(std::string user, std::string password);
// The URL startCamera posts to: kControlURL unless a test changed it.
std::string controlURL();

// Creates the camera on the pelorn server. An error only when the request
// cannot be built or sent; any reply counts as done (statuses other than
// 200 and 400 are logged as "Status code: %v").
platform::Error startCamera(const Cameras& camera);

// One request to the control API: requestURI with the API's Authorization
// value. The caller owns the reply.
platform::Result<platform::http::Reply> requestPelorn(const std::string& method, const std::string& url,
                                                      std::optional<std::string> body);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(std::string_view data);

// ---- the import ----

// The package's worker pool: at most one worker, never given a task; every
// camera's DVR store keeps it.
const std::shared_ptr<taskpool::Pool>& workerPool();

// What the import of one camera takes its time from: the clock that gives
// the time of day (for the playlist parser, and the end of the sync once
// it has caught up with now), the least time between two progress lines
// "[%s] sync progress %d%%", and the monotonic clock that interval is
// measured on: steady_clock, or a test's own. Setting the time of day
// forward or back changes nothing about the interval.
struct SyncClock {
  using Monotonic = std::function<std::chrono::steady_clock::time_point()>;

  std::shared_ptr<mock::Clock> clock;
  mock::Duration progressEvery;
  Monotonic monotonic = std::chrono::steady_clock::now;
};

// The pace of the progress line in a real import.
inline constexpr std::chrono::seconds kProgressEvery{10};

// Telvora::startDownload with the given clock: startDownload runs it with
// the standard clock and kProgressEvery.
platform::Error importCamera(const Telvora& client, const ArchivePaths& archive, const Cameras& camera,
                             const SyncClock& times);

// The name under which a segment is staged in hls::hlsFileLayer(): the
// camera number joined with the segment name, cleaned ("123/2024/1/2/3/
// 4/5-6.ts"); empty when the segment name would leave the camera's names.
std::string stagedName(const std::string& camera, const std::string& segment);

// The number of cameras imported at once that pcount gives: a positive
// decimal integer, else 0.
std::int64_t slotCount(const std::string& pcount);

// ---- test seams ----

// For tests only: post to url instead of kControlURL.
void setControlURLForTest(std::string url);

// For tests: the most import task threads that existed at once (a thread
// exists from its start until it is joined) during the last Transfer.
std::int64_t taskThreadPeakForTest();

}  // namespace transfer
