/*
 * Implements the live replication call, the cancellation scope its calls run under, and the
 * package's error values. SyncLive copies the payload into its own entry and makes a client
 * through newReplicationClient. It ties a fresh call context to baseCtx for the duration of the
 * call, and logs any failure status after StatusError has turned it into text. CancelContext keeps
 * the set of contexts bound to it under its mutex, so Cancel can cancel all of them at once.
 */
#include "pkg/replicator/replicator.h"

#include <utility>

namespace replicator {

namespace {

// Maps the gRPC status codes listed here to the names used in the logged error text, e.g.
// CANCELLED gives "Canceled". Any other value gives null.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return nullptr;
  }
}

// A failed call's status as an error: "rpc error: code = <code> desc = <message>".
platform::Error StatusError(const grpc::Status& status) {
  const char* name = CodeName(status.error_code());
  // A code with no name, say 99, gives "Code(99)".
  std::string code = name ? name : "Code(" + std::to_string(static_cast<int>(status.error_code())) + ")";
  return platform::Error::New("rpc error: code = " + code + " desc = " + status.error_message());
}

}  // namespace

CancelContext::Binding::Binding(const std::shared_ptr<CancelContext>& scope, grpc::ClientContext* call)
    : scope_(scope), call_(call) {
  // With no scope the call is tied to nothing, and only the cancel in the destructor applies.
  if (!scope_) return;
  std::lock_guard lock(scope_->mu_);
  // A context cancelled before its call starts fails the call at once.
  if (scope_->cancelled_) call_->TryCancel();
  else scope_->calls_.insert(call_);
}

// The pointer is removed under the lock before the destructor returns, so Cancel never reaches a
// context that has gone. Erasing a pointer that Cancel has already cleared does nothing.
CancelContext::Binding::~Binding() {
  if (scope_) {
    std::lock_guard lock(scope_->mu_);
    scope_->calls_.erase(call_);
  }
  call_->TryCancel();
}

void CancelContext::Cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // After this, later Bindings see cancelled_ and cancel their calls at once, so none is left
  // running under a cancelled scope.
  for (grpc::ClientContext* call : calls_) call->TryCancel();
  calls_.clear();
}

bool CancelContext::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

CancelScope WithCancel() {
  auto ctx = std::make_shared<CancelContext>();
  // The cancel function holds its own reference, so the scope stays alive and can still be
  // cancelled after ctx is dropped.
  return {ctx, [ctx] { ctx->Cancel(); }};
}

void DvrReplicator::SyncLive(SegmentEntry entry, const std::vector<std::uint8_t>& data) {
  // entry is this call's own copy, so the caller's entry never gets the payload.
  entry.set_payload(data.data(), data.size());
  std::unique_ptr<ReplicationClient> client = newReplicationClient(Conn);

  grpc::ClientContext call;
  // Declared after call, so it is destroyed first and takes the pointer out of the scope's set
  // before the context ends.
  CancelContext::Binding binding(baseCtx, &call);
  Timestamps reply;
  grpc::Status status = client->SyncLive(&call, entry, &reply);
  if (!status.ok()) {
    Log()->Errorf("Error during sending live segment: %v", StatusError(status));
  }
}

const platform::Error& ErrStreamNotFound() {
  // Never destroyed: threads may still use it while the process exits.
  static const auto* err = new platform::Error(platform::Error::New("stream not found in metadata index"));
  return *err;
}

const platform::Error& ErrClientAuthFailed() {
  static const auto* err = new platform::Error(platform::Error::New("grpc: failed to authenticate client"));
  return *err;
}

mivolog::LoggerPtr Log() { return mivolog::GlobalLogger(); }

}  // namespace replicator
