// The Flussonic archive client: the recorded range, the archive playlist
// and its segments, and the parser of the playlist's lines.
//
// host is the authority part of the URLs ("host" or "host:port"). The camera
// number and the token are percent-encoded where they stand in a URL, so
// that they cannot change what is requested; for the usual numbers and
// tokens that changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace transfer {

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

}  // namespace transfer
