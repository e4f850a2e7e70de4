// The replication settings as the configuration file gives them (the
// `replication` section): the listen address and the cluster token. A plain
// value: copy freely, no locking of its own. ClusterToken is a secret: never
// log it in the clear.
#pragma once

#include <string>
#include <tuple>

#include "platform/reflect.h"

namespace replicator {

// A "host:port" listen address.
using ReplicatorListenAddr = std::string;
// The token shared by the members of a replication cluster.
using ReplicatorToken = std::string;

struct ReplicationConfig {
  ReplicatorListenAddr ListenAddr;
  ReplicatorToken ClusterToken;

  static constexpr auto Fields() {
    return std::make_tuple(platform::Field("ListenAddr", "addr", &ReplicationConfig::ListenAddr),
                           platform::Field("ClusterToken", "token", &ReplicationConfig::ClusterToken));
  }
};

}  // namespace replicator
