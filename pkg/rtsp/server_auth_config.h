// The RTSP server's client authentication settings as the configuration
// file gives them; the `rtsp` section embeds this record. A plain value:
// copy freely, no locking of its own. PassWord is a secret: never log it in
// the clear.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/reflect.h"

namespace rtsp {

struct ServerAuthConfig {
  bool AuthEnable = false;
  std::int64_t AuthMethod = 0;
  std::string UserName;
  std::string PassWord;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("AuthEnable", "auth_enable", &ServerAuthConfig::AuthEnable),
                           platform::Field("AuthMethod", "auth_method", &ServerAuthConfig::AuthMethod),
                           platform::Field("UserName", "username", &ServerAuthConfig::UserName),
                           platform::Field("PassWord", "password", &ServerAuthConfig::PassWord));
  }
};

}  // namespace rtsp
