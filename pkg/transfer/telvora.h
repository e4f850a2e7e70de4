// The request helper the clients share, the login token, and the Telvora
// client's package-private parts; the client itself is in transfer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/transfer/transfer.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/reflect.h"

namespace transfer {

// Builds one request and sends it. A non-empty authorization value becomes
// the whole Authorization header; a "POST" carries "Content-Type:
// application/json". A request that cannot be built is logged as "Error new
// request: %s"; a transport failure comes back unlogged. A reply of any
// status is a success; the caller reads its body, which closes with the
// reply. With `into` set, the reply's bytes are received there instead of
// in its body (platform::http::Do with a byte buffer). A reply body longer
// than bodyLimit bytes is refused.
platform::Result<platform::http::Reply> requestURI(const std::string& method, const std::string& url,
                                                   const std::string& authorization,
                                                   std::optional<std::string> body,
                                                   std::vector<std::uint8_t>* into = nullptr,
                                                   std::uint64_t bodyLimit = platform::http::kDefaultBodyLimit);

// A reply's status as the clients take it: no error for 200. Any other
// status is refused with errStatusCodeNot200, once `report`, when given,
// has logged the reply.
platform::Error accept200(platform::http::Reply& reply,
                          const std::function<void(platform::http::Reply&)>& report = {});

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

}  // namespace transfer
