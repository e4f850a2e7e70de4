// The process-wide HTTP client.
//
// Every HTTP request of the program goes through `Do`, which sends it on the
// one client the process shares: a libcurl share handle that keeps the
// resolved names for all requests, and one reusable easy handle per thread,
// which keeps that thread's open connections. A connection is reused only by
// the thread that opened it (libcurl does not support a connection cache
// shared between threads), and only for GET requests: every other method goes
// out on a fresh connection, so that libcurl never sends it a second time
// after a reused connection turns out to have been closed by the peer. The
// handle is reset after each request, so no option of one request reaches
// the next. Redirects are not followed; only "http" and "https" URLs are
// served; loopback addresses never go through a proxy named in the
// environment.
//
// The user information of a URL ("http://user:password@host/") goes to
// libcurl as a user name and a password of their own, percent-decoded. It
// runs up to the last "@" of the authority (which ends at the first "/",
// "?" or "#"), and the user name up to its first ":", so a password may
// hold "@" and ":" as they are, or percent-encoded.
//
// There is no overall time-out: a long reply may take as long as it needs
// while it keeps moving. A request fails when its connection is not made
// within 30 s, or once it has moved less than 120 KiB, both ways and head
// included, over the last 120 s: a silent or dripping peer, and one that
// sends bursts now and then, whatever their size, is cut off when the
// window's sum stays below 1 KiB a second. The error then says "moved
// <n> bytes in the last 120 s".
//
// A reply body is bounded: a request accepts at most `Request::BodyLimit`
// bytes (64 MiB unless the caller says otherwise). A body announced longer
// in the reply's Content-Length is refused before any of it is read, and
// one that brings more bytes (an endless chunked body) as soon as they pass
// the bound: "reply body exceeds <bound> bytes". Every request says
// "Accept-Encoding: identity" (in place of any such field of the caller's),
// and nothing is decoded: a body that comes with a Content-Encoding other
// than identity is refused, naming the encoding. A refused
// body ends the transfer; the reply still gives its status and headers,
// and its body holds no byte and fails when read, as a body cut short does.
//
// A connection opened for a request other than GET is closed after its
// reply: such a request never goes on a kept connection, so a kept one
// would only hold a descriptor. A connection that cannot be made for want
// of descriptors fails with "socket: too many open files".
//
// A request is built with `NewRequest`, which checks the method and the URL.
// A reply is complete when `Do` returns: status code, status text as the
// status line gives it ("403 Forbidden"), headers, and the whole body held
// in memory. A transfer that breaks after the reply's headers have arrived
// (stalls or drips in its body, or has its body refused as above) still
// gives the reply; its body then reports the failure when read:
// "http: reading body: <reason>".
//
// The body is held once. A reply's Content-Length is the peer's word, not
// a reservation: it makes room for at most the body's first 32 MiB (a
// length above the bound refuses the body, as above), and the body grows
// as its bytes arrive, beyond its first 32 MiB in blocks of 32 MiB that are
// joined into one buffer made for the whole body when it is complete, each
// block released as it is copied. So a peer that announces much and sends
// little costs what it sent and 32 MiB at most, and receiving a body takes
// at most its size and 32 MiB or so more, where a buffer grown by doubling
// would hold its old and new copies at once. The body is moved, never
// copied, from the transfer into the reply
// and out of `Body::ReadAll`. A caller that fetches many bodies of similar
// size as raw bytes can hand `Do` the same buffer each time, whose
// capacity then serves every reply:
//   std::vector<std::uint8_t> bytes;
//   for (...) {
//     auto [reply, err] = Do(req, bytes);  // old contents dropped
//     ...use bytes...
//   }
// Nothing that goes on the wire depends on the buffer.
//
// Error texts never show a password or a token in the clear: URLs in them
// pass through `Redacted`, and header values are never quoted.
//
// Thread contract: `Do` may be called from any number of threads at once;
// each thread uses its own handle, and the share handle's locks serialise
// the name cache. `Request`, `Reply` and `Body` are plain values, each used
// by one thread at a time. The test seam for the client's time limits is in
// platform/testing/http_limits.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/redact.h"

namespace platform::http {

// Header fields in the order they were set or received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (ASCII case ignored), or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

// The body of a reply, held in memory. `ReadAll` gives what has not been
// read yet; after `Close` nothing can be read. Going out of scope closes it.
class Body {
 public:
  Body() = default;
  // A body with the bytes that arrived and the failure that cut the
  // transfer short (nil for a whole body).
  Body(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}

  // The unread bytes, moved out of the body (nothing is copied), together
  // with the failure of the transfer, if any. On a closed body: "http: read
  // on closed response body".
  Result<std::string> ReadAll();
  // Releases the bytes. Closing twice is harmless.
  void Close();
  bool Closed() const { return closed_; }

 private:
  std::string data_;
  Error err_;
  bool closed_ = false;
};

// The bound on a reply body unless a request sets its own: ample for a
// JSON reply.
inline constexpr std::uint64_t kDefaultBodyLimit = std::uint64_t{64} << 20;

struct Request {
  std::string Method;
  std::string Url;
  Headers Header;
  std::optional<std::string> Body;  // none: the request has no body
  // The longest reply body accepted, in bytes.
  std::uint64_t BodyLimit = kDefaultBodyLimit;

  // Sets the field `name` to `value`, replacing fields of that name.
  void SetHeader(const std::string& name, const std::string& value);
};

struct Reply {
  int StatusCode = 0;
  std::string Status;  // code, blank, reason phrase: "403 Forbidden"
  Headers Header;
  http::Body Body;
};

// A request with the method, URL and body. An empty method means "GET".
// Fails when the method is not an HTTP token ("http: invalid method %q") or
// the URL cannot be parsed ("parse \"<url, redacted>\": <reason>").
Result<Request> NewRequest(std::string method, std::string url, std::optional<std::string> body);

// Sends the request on the shared client and waits for the whole reply. A
// reply of any status is a success. Failures, with the method in Go-style
// capitals ("Get", "Post") and the URL redacted:
//   "<Method> \"<url>\": <reason>" - the request could not be sent or no
//       reply arrived (refused connection, broken status line, ...);
//   "<Method> \"<url>\": unsupported protocol scheme \"<scheme>\"";
//   "<Method> \"<url>\": socket: too many open files" - no descriptor was
//       left for the connection (EMFILE; ENFILE says "... in system");
//   "http: invalid header field name|value for \"<name>\"" - a field name
//       that is not a token, or a value holding CR, LF or NUL.
Result<Reply> Do(const Request& req);
// The same, with the reply body received straight into `into` (its old
// contents dropped, its capacity kept and grown as above). The reply's
// `Body` then holds no bytes, only the failure that cut the transfer short,
// if any: read it with `ReadAll` as usual. Raw bytes
// for a caller that keeps them as such (segments), without a copy. When
// the request fails or its body is refused, `into` is left empty, its
// capacity kept.
Result<Reply> Do(const Request& req, std::vector<std::uint8_t>& into);

using redact::Redacted;  // passwords and tokens masked: platform/redact.h

}  // namespace platform::http
