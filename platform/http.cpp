#include "platform/http.h"
#include "platform/testing/http_limits.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/scope.h"
#include "platform/strings.h"

namespace platform::http {

namespace {

// A body grows in its buffer up to this size, and beyond it in blocks of
// this size (Join); its announced length reserves at most this much.
constexpr std::size_t kBlock = std::size_t{32} << 20;

// A connection not made within connect_limit_ms fails the request, and so
// does a transfer that has moved less than kLowSpeed bytes a second, on
// average, over the last slow_limit_s seconds.
constexpr std::uint64_t kLowSpeed = 1024;
std::atomic<long> connect_limit_ms{30000};
std::atomic<long> slow_limit_s{120};

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// s with its ASCII capitals in lower case, every other byte as it is.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// "GET" -> "Get", as transport errors name the operation.
std::string OpName(const std::string& method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + LowerAscii(std::string_view(method).substr(1));
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// The bytes a request has moved, both ways, in each second since it
// started, for the last `window` whole seconds and the current one. Bursts
// and drips count alike: what matters is the sum over the window.
class MovedWindow {
 public:
  using Clock = std::chrono::steady_clock;

  MovedWindow(Clock::time_point start, long window)
      : start_(start), window_(window), buckets_(static_cast<std::size_t>(window) + 1, 0) {}

  void Add(Clock::time_point now, std::uint64_t n) {
    const std::size_t at = Advance(now);
    buckets_[at] += n;
    total_ += n;
  }

  // Once the request has run for the whole window: the bytes moved in the
  // last `window` whole seconds, when they are fewer than the floor.
  std::optional<std::uint64_t> Short(Clock::time_point now) {
    const std::size_t at = Advance(now);
    if (second_ < window_) return std::nullopt;
    const std::uint64_t moved = total_ - buckets_[at];
    if (moved >= kLowSpeed * static_cast<std::uint64_t>(window_)) return std::nullopt;
    return moved;
  }

  long window() const { return window_; }

 private:
  // Moves on to the current second, emptying the buckets of the seconds
  // that have left the window; the bucket of the current second.
  std::size_t Advance(Clock::time_point now) {
    const long second = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
    const long slots = window_ + 1;
    for (long s = second_ + 1; s <= second && s <= second_ + slots; ++s) {
      std::uint64_t& b = buckets_[static_cast<std::size_t>(s % slots)];
      total_ -= b;
      b = 0;
    }
    if (second > second_) second_ = second;
    return static_cast<std::size_t>(second_ % slots);
  }

  Clock::time_point start_;
  long window_;
  std::vector<std::uint64_t> buckets_;  // by second, modulo window + 1
  std::uint64_t total_ = 0;             // the sum of the buckets
  long second_ = 0;                     // the current second since the start
};

// A URL with the user information of its authority taken out, and that
// user name and password percent-decoded. The authority runs from "//" up to
// the first "/", "?" or "#", and its user information up to the last "@" in
// it, so that a password may hold "@" and ":" as they are ("http://u:p@ss@h/"
// has the password "p@ss"); the user name ends at the first ":".
struct Target {
  std::string url;
  std::optional<std::string> user, password;
};

std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Target SplitUserInfo(const std::string& url) {
  Target t{url, std::nullopt, std::nullopt};
  const std::size_t slashes = url.find("://");
  if (slashes == std::string::npos) return t;
  const std::size_t begin = slashes + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  const std::size_t at = std::string_view(url).substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return t;
  const std::string_view info = std::string_view(url).substr(begin, at);
  const std::size_t colon = info.find(':');
  t.user = PercentDecoded(info.substr(0, colon));
  if (colon != std::string_view::npos) t.password = PercentDecoded(info.substr(colon + 1));
  t.url = url.substr(0, begin) + url.substr(begin + at + 1);
  return t;
}

// ---- the shared client ----

struct Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::string noproxy;
};

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<Shared*>(user)->locks[data].unlock();
}

// Made on first use and never destroyed: requests may still be running on
// other threads while the process exits.
Shared& SharedClient() {
  static Shared* shared = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new Shared;
    s->share = curl_share_init();
    curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShared);
    curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
    curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
    // Names only: connections stay with the thread that opened them.
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Loopback peers are always reached directly, whatever proxy the
    // environment names; the environment's own exceptions stay.
    std::string noproxy = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') {
        noproxy = std::string(v) + "," + noproxy;
        break;
      }
    }
    s->noproxy = noproxy;
    return s;
  }();
  return *shared;
}

// This thread's easy handle, made on first use and kept, with the
// connections it has open, until the thread ends. Between requests it
// holds no option but the share.
class ThreadHandle {
 public:
  ~ThreadHandle() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
  }
  CURL* Get(Shared& shared) {
    if (h_ == nullptr) {
      h_ = curl_easy_init();
      if (h_ != nullptr) curl_easy_setopt(h_, CURLOPT_SHARE, shared.share);
    }
    return h_;
  }

 private:
  CURL* h_ = nullptr;
};

// What the header callback gathers. Interim (1xx) replies are replaced by
// the reply that follows them.
struct Gathered {
  CURL* h = nullptr;
  bool head = false;  // a HEAD request: the reply has no body
  std::uint64_t limit = kDefaultBodyLimit;
  int code = 0;
  std::string status;
  Headers headers;
  bool headers_done = false;
  bool body_sized = false;  // room for the body's first bytes was made
  std::uint64_t received = 0;  // body bytes taken so far
  std::string body;
  // A body goes on, past its first kBlock bytes, in blocks of kBlock
  // bytes, joined once it is whole (see Join).
  std::vector<std::string> blocks;
  std::vector<std::uint8_t>* bytes = nullptr;  // when set, the body goes here instead
  // Why the reply's body was refused while it arrived; the body then
  // fails with this reason.
  std::string refused;
  int socket_errno = 0;  // errno of a socket() that failed
  // The bytes moved in the last seconds, and why the transfer was ended for
  // moving too few.
  MovedWindow moved{MovedWindow::Clock::now(), 1};
  curl_off_t sent = 0;  // request body bytes sent so far
  std::string slow;
  // What a callback threw (an allocation that failed, say): kept while the
  // transfer is ended, and thrown again once libcurl has returned.
  std::exception_ptr thrown;
};

std::string BodyTooLong(std::uint64_t limit) { return "reply body exceeds " + std::to_string(limit) + " bytes"; }

// Why the body of the final reply is refused from its head, or "": an
// encoding nobody asked for, or a body announced longer than the bound.
std::string RefusedHead(const Gathered& g) {
  if (g.head || g.code == 204 || g.code == 304) return "";  // no body follows
  bool chunked = false;
  std::string_view length;
  for (const auto& [name, value] : g.headers) {
    if (EqualFold(name, "Content-Encoding") && !value.empty() && !EqualFold(value, "identity")) {
      return "reply has Content-Encoding " + Quoted(value) + ", which was not asked for";
    }
    if (EqualFold(name, "Transfer-Encoding")) chunked = true;
    if (EqualFold(name, "Content-Length")) length = value;
  }
  // A chunked body's length is counted as it arrives.
  if (chunked || length.empty()) return "";
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == length.data() + length.size() && n > g.limit)) {
    return BodyTooLong(g.limit);
  }
  return "";
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, Gathered* g) {
  std::string_view line(data, size * n);
  g->moved.Add(MovedWindow::Clock::now(), line.size());
  if (line.rfind("HTTP/", 0) == 0) {
    g->code = 0;
    g->status.clear();
    g->headers.clear();
    g->headers_done = false;
    // "HTTP/1.1 403 Forbidden\r\n": everything after the protocol and its
    // blanks, up to the line end, exactly as the server wrote it.
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    auto blank = rest.find(' ');
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    g->status = std::string(rest);
    int code = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    g->code = i == 3 ? code : 0;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    g->headers_done = true;
    if (g->code >= 200) {
      g->refused = RefusedHead(*g);
      if (!g->refused.empty()) return 0;  // ends the transfer before the body
    }
    return line.size();
  }
  if ((line[0] == ' ' || line[0] == '\t') && !g->headers.empty()) {
    // A folded line continues the previous field.
    g->headers.back().second += ' ' + Trim(line);
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    g->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return line.size();
}

// Appends to the body's own buffer.
void Append(Gathered* g, const char* data, std::size_t n) {
  if (g->bytes) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(data);
    g->bytes->insert(g->bytes->end(), first, first + n);
  } else {
    g->body.append(data, n);
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, Gathered* g) {
  g->moved.Add(MovedWindow::Clock::now(), size * n);
  if (size * n > g->limit - g->received) {
    g->refused = BodyTooLong(g->limit);
    return 0;  // ends the transfer
  }
  if (!g->body_sized) {
    // The final reply's headers are in. Its length is the peer's word
    // only: it reserves no more than the first block, and the rest comes
    // as the bytes do. A length above the bound has been refused with the
    // head.
    g->body_sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(g->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), kBlock));
      if (g->bytes) {
        g->bytes->reserve(room);
      } else {
        g->body.reserve(room);
      }
    }
  }
  std::size_t left = size * n;
  const std::uint64_t before = g->received;
  g->received += left;
  // The first kBlock bytes go into the body's buffer, which grows as it
  // fills; the rest into blocks of their own.
  if (before < kBlock) {
    const std::size_t take = std::min<std::size_t>(left, kBlock - before);
    Append(g, data, take);
    data += take;
    left -= take;
  }
  while (left > 0) {
    if (g->blocks.empty() || g->blocks.back().size() == kBlock) {
      g->blocks.emplace_back();
      g->blocks.back().reserve(kBlock);
    }
    std::string& block = g->blocks.back();
    const std::size_t take = std::min<std::size_t>(left, kBlock - block.size());
    block.append(data, take);
    data += take;
    left -= take;
  }
  return size * n;
}

// The blocks of a body longer than one block joined after its first bytes,
// in room made for the whole body at once, each block released as soon as
// it is copied: the body never holds much more than its size and one
// block, where a buffer grown by doubling would hold its old and its new
// copy at once. A string body is joined into a new string, whose capacity
// is then the body's size (a string's reserve may double its old room).
void Join(Gathered& g) {
  if (g.blocks.empty()) return;
  const auto whole = static_cast<std::size_t>(g.received);
  std::string joined;
  if (g.bytes) {
    g.bytes->reserve(whole);
  } else {
    joined.reserve(whole);
    joined.append(g.body);
    std::string().swap(g.body);
  }
  for (std::string& block : g.blocks) {
    if (g.bytes) {
      Append(&g, block.data(), block.size());
    } else {
      joined.append(block);
    }
    std::string().swap(block);
  }
  g.blocks.clear();
  if (!g.bytes) g.body = std::move(joined);
}

// A callback as libcurl calls it. No exception may cross libcurl's C code:
// one that the callback throws is kept in the Gathered record and ends the
// transfer, and Do throws it again after libcurl has returned, with the
// handle left fit for the thread's next request.
template <std::size_t (*Callback)(char*, std::size_t, std::size_t, Gathered*)>
std::size_t Guarded(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* g = static_cast<Gathered*>(user);
  try {
    return Callback(data, size, n, g);
  } catch (...) {
    g->thrown = std::current_exception();
    return size * n == 0 ? 1 : 0;  // any other count than the one given ends the transfer
  }
}

// libcurl's progress callback, called at least once a second: ends the
// transfer once the request has moved too few bytes over the window.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) noexcept {
  auto* g = static_cast<Gathered*>(user);
  try {
    const auto now = MovedWindow::Clock::now();
    if (ulnow > g->sent) {
      g->moved.Add(now, static_cast<std::uint64_t>(ulnow - g->sent));
      g->sent = ulnow;
    }
    if (auto moved = g->moved.Short(now)) {
      g->slow = "moved " + std::to_string(*moved) + " bytes in the last " + std::to_string(g->moved.window()) + " s";
      return 1;
    }
    return 0;
  } catch (...) {
    g->thrown = std::current_exception();
    return 1;
  }
}

// Opens the connection's socket as libcurl would, keeping errno when no
// socket can be had.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  curl_socket_t fd = ::socket(addr->family, addr->socktype, addr->protocol);
  if (fd == CURL_SOCKET_BAD) static_cast<Gathered*>(user)->socket_errno = errno;
  return fd;
}

// libcurl's reason for a failed transfer, or a plainer one where its own
// would mislead ("Couldn't connect to server" for want of descriptors).
std::string FailureReason(CURLcode rc, const char* errbuf, const Gathered& g) {
  if (!g.refused.empty()) return g.refused;
  if (!g.slow.empty()) return g.slow;
  if (g.socket_errno == EMFILE) return "socket: too many open files";
  if (g.socket_errno == ENFILE) return "socket: too many open files in system";
  return errbuf[0] != '\0' ? Trim(errbuf) : curl_easy_strerror(rc);
}
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The URL's scheme in lower case, or "" when it has none.
std::string SchemeOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "";
  std::string s = LowerAscii(scheme);
  curl_free(scheme);
  return s;
}

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Result<std::string> Body::ReadAll() {
  if (closed_) return {"", Error::New("http: read on closed response body")};
  std::string data = std::move(data_);
  data_.clear();
  return {std::move(data), err_};
}

void Body::Close() {
  closed_ = true;
  std::string().swap(data_);
}

void Request::SetHeader(const std::string& name, const std::string& value) {
  Headers kept;
  for (auto& field : Header) {
    if (!EqualFold(field.first, name)) kept.push_back(std::move(field));
  }
  kept.emplace_back(name, value);
  Header = std::move(kept);
}

void SetTimeLimitsForTest(std::chrono::milliseconds connect, std::chrono::seconds slow) {
  connect_limit_ms.store(static_cast<long>(connect.count()), std::memory_order_relaxed);
  slow_limit_s.store(static_cast<long>(std::max<std::chrono::seconds::rep>(slow.count(), 1)),
                     std::memory_order_relaxed);
}

Result<Request> NewRequest(std::string method, std::string url, std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return {{}, Error::New("http: invalid method " + Quoted(method))};
  SharedClient();  // curl_url needs the library set up
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return {{}, Error::New("http: out of memory")};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, SplitUserInfo(url).url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string reason = curl_url_strerror(rc);
    return {{}, Error::New("parse " + Quoted(Redacted(url)) + ": " + reason)};
  }
  Request req;
  req.Method = std::move(method);
  req.Url = std::move(url);
  req.Body = std::move(body);
  return {std::move(req), {}};
}

namespace {

Result<Reply> perform(const Request& req, std::vector<std::uint8_t>* into);

}  // namespace

Result<Reply> Do(const Request& req) { return perform(req, nullptr); }

Result<Reply> Do(const Request& req, std::vector<std::uint8_t>& into) {
  into.clear();
  auto result = perform(req, &into);
  if (result.err) into.clear();
  return result;
}

namespace {

using HeaderLines = std::unique_ptr<curl_slist, ListDeleter>;

// The caller's header fields as libcurl takes them, each checked first,
// with "Accept-Encoding: identity" in place of the caller's own, and the
// fields libcurl would add on its own emptied out: a request carries only
// what the caller set.
Result<HeaderLines> RequestHeaderLines(const Headers& header) {
  HeaderLines list;
  auto add = [&list](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  bool has_content_type = false;
  for (const auto& [name, value] : header) {
    if (!IsToken(name)) return {{}, Error::New("http: invalid header field name " + Quoted(name))};
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return {{}, Error::New("http: invalid header field value for " + Quoted(name))};
    }
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    if (EqualFold(name, "Accept-Encoding")) continue;  // set below
    // "Name;" is libcurl's way to send a field with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No encoding is decoded, so none other is accepted.
  add("Accept-Encoding: identity");
  // libcurl would add these on its own.
  add("Expect:");
  if (!has_content_type) add("Content-Type:");
  return {std::move(list), {}};
}

// Where the request goes and on which connection: the URL and its user
// information, the protocols, proxies and redirects, HTTP/1.1, the reuse of
// kept connections and the time to make one.
void SetConnection(CURL* h, const Request& req, const Target& target, const Shared& shared) {
  curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
  // The user name and password go apart, as they are: libcurl would split
  // the URL's user information at its first "@".
  if (target.user) curl_easy_setopt(h, CURLOPT_USERNAME, target.user->c_str());
  if (target.password) curl_easy_setopt(h, CURLOPT_PASSWORD, target.password->c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, shared.noproxy.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 throughout, so that every reply has a status line with its
  // reason phrase.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Only a GET may go out on a connection kept from an earlier request:
  // libcurl sends a request again on a new connection when a reused one
  // turns out closed, which must not happen to a POST the peer has read.
  // Nothing would ever reuse the fresh connection, so it closes after the
  // reply instead of holding a descriptor in the thread's cache.
  if (req.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms.load(std::memory_order_relaxed));
}

// The callbacks that gather the reply into g and watch the transfer's
// pace and sockets, the error buffer, and the header lines to send.
void SetCallbacks(CURL* h, Gathered& g, char* errbuf, curl_slist* header_lines) {
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &g);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &g);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Guarded<OnHeader>);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &g);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Guarded<OnBody>);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &g);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_lines);
}

// The method and the request body.
void SetMethod(CURL* h, const Request& req) {
  static const char kEmpty[] = "";
  const char* data = req.Body ? req.Body->data() : kEmpty;
  const curl_off_t size = req.Body ? static_cast<curl_off_t>(req.Body->size()) : 0;
  if (req.Method == "GET" && !req.Body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // A POST without a body still sends "Content-Length: 0" rather than
    // letting libcurl read standard input.
    if (req.Method == "POST" || req.Body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
    if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
}

// The reply the transfer gathered, once its final head has arrived. A
// transfer that broke after the head leaves its failure in the body; a
// refused body leaves no byte of it.
Reply TakeReply(Gathered& g, CURLcode rc, const char* errbuf) {
  Reply reply;
  reply.StatusCode = g.code;
  reply.Status = std::move(g.status);
  reply.Header = std::move(g.headers);
  Error body_err;
  if (rc != CURLE_OK) body_err = Error::New("http: reading body: " + FailureReason(rc, errbuf, g));
  if (!g.refused.empty()) {
    std::string().swap(g.body);
    if (g.bytes) g.bytes->clear();
  } else {
    Join(g);
  }
  reply.Body = http::Body(std::move(g.body), body_err);
  return reply;
}

Result<Reply> perform(const Request& req, std::vector<std::uint8_t>* into) {
  Shared& shared = SharedClient();
  // A failure's text names the request; it is made for a failure only, so
  // that a request that succeeds masks nothing.
  auto failed = [&req](const std::string& reason) {
    return Error::New(OpName(req.Method) + " " + Quoted(Redacted(req.Url)) + ": " + reason);
  };
  const Target target = SplitUserInfo(req.Url);
  const std::string scheme = SchemeOf(target.url);
  if (scheme != "http" && scheme != "https") {
    return {{}, failed("unsupported protocol scheme " + Quoted(scheme))};
  }
  auto [header_lines, header_err] = RequestHeaderLines(req.Header);
  if (header_err) return {{}, header_err};

  thread_local ThreadHandle handle;
  CURL* h = handle.Get(shared);
  if (h == nullptr) return {{}, failed("out of memory")};
  Gathered g;
  g.h = h;
  g.head = req.Method == "HEAD";
  g.limit = req.BodyLimit;
  g.bytes = into;
  g.moved = MovedWindow(MovedWindow::Clock::now(), slow_limit_s.load(std::memory_order_relaxed));
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The handle goes back to its defaults when the request ends, on every
  // path, before g, errbuf and the header lines go, which it points at; the
  // share and the open connections stay.
  ScopeExit reset([h] { curl_easy_reset(h); });
  SetConnection(h, req, target, shared);
  SetCallbacks(h, g, errbuf, header_lines.get());
  SetMethod(h, req);

  CURLcode rc = curl_easy_perform(h);
  if (g.thrown) std::rethrow_exception(g.thrown);
  if (rc != CURLE_OK && !(g.headers_done && g.code >= 200)) {
    return {{}, failed(FailureReason(rc, errbuf, g))};
  }
  return {TakeReply(g, rc, errbuf), {}};
}

}  // namespace

}  // namespace platform::http
