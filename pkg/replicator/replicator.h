// The replication client: sends finished DVR segments to a second server
// through the `Replication` gRPC service (rpc/replication.proto). Here only
// the live step exists, `DvrReplicator::SyncLive`, which the archive writer
// calls after it has written a segment to its hour file and index.
//
// Thread contract: `SyncLive` takes no lock and may run on several threads
// at once; each call makes its own client and its own call context. The
// fields are set once by whoever builds the record, before any call.
// `CancelContext` is thread-safe: `Cancel` may come from any thread while
// calls run under it.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/replicator/replication_config.h"
#include "pkg/utils/mivolog/mivolog.h"
#include "platform/errors.h"
#include "rpc/replication.grpc.pb.h"
#include "rpc/replication.pb.h"

namespace replicator {

// The client side of the `Replication` service.
using ReplicationClient = Replication::StubInterface;

// A cancellation scope for calls. A call runs under it through a `Binding`;
// `Cancel` cancels every call bound at that moment and every call bound
// afterwards. Cancelling twice is harmless.
class CancelContext {
 public:
  // Ties one call's context to this scope for the Binding's life. On the
  // way out the call's context is cancelled as well.
  class Binding {
   public:
    Binding(const std::shared_ptr<CancelContext>& scope, grpc::ClientContext* call);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    std::shared_ptr<CancelContext> scope_;
    grpc::ClientContext* call_;
  };

  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::set<grpc::ClientContext*> calls_;
};

// A fresh scope and the function that cancels it.
struct CancelScope {
  std::shared_ptr<CancelContext> ctx;
  std::function<void()> cancel;
};
CancelScope WithCancel();

class DvrReplicator {
 public:
  // Sends one finished segment to the replication server. The caller fills
  // entry except its payload; data becomes the payload. Failures are logged,
  // never returned.
  void SyncLive(SegmentEntry entry, const std::vector<std::uint8_t>& data);

  // The connection to the replication server.
  std::shared_ptr<grpc::Channel> Conn;
  // All segment timestamps of the stream.
  std::function<platform::Result<std::vector<std::int64_t>>()> getAllTimestamps;
  // The entry of the segment that starts at the given timestamp.
  std::function<platform::Result<SegmentEntry>(std::int64_t)> getOne;
  // Makes a client over a connection; the generated stub unless replaced.
  std::function<std::unique_ptr<ReplicationClient>(const std::shared_ptr<grpc::Channel>&)> newReplicationClient =
      [](const std::shared_ptr<grpc::Channel>& conn) -> std::unique_ptr<ReplicationClient> {
    return Replication::NewStub(conn);
  };
  std::string streamName;
  // Every call derives its own context from baseCtx (none: never cancelled);
  // cancel cancels baseCtx.
  std::shared_ptr<CancelContext> baseCtx;
  std::function<void()> cancel;
  std::shared_mutex mu;
  int completion = 0;
};

// A stream asked for is not in the metadata index.
const platform::Error& ErrStreamNotFound();
// A peer's cluster token was refused.
const platform::Error& ErrClientAuthFailed();

mivolog::LoggerPtr Log();

}  // namespace replicator
