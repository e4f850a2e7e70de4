/*
 * Tests the replication package at three levels. The schema tests check that rpc/replication.proto
 * is registered with the expected messages, field numbers, names and types, and with the expected
 * service methods. The wire tests check two encodings: SyncSignal's reserved field, and the packed
 * segment list. The SyncLive tests run the client against a fake server on loopback and read the
 * JSON log file back to check what it logged.
 */
#include "pkg/replicator/replicator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/tempdir.h"

namespace replicator {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using namespace std::chrono_literals;

// Must match the text that SyncLive logs before the error, since the log checks below compare from
// the start of the message.
constexpr char kSendFailed[] = "Error during sending live segment: ";

// ---------------------------------------------------------------------------
// The registered schema

struct FieldCase {
  // One expected field: its number, its name (also expected as its JSON name) and its declared
  // type.
  int number;
  const char* name;
  FieldDescriptor::Type type;
};

// One expected message, with its fields in declaration order.
struct MessageCase {
  const char* name;
  std::vector<FieldCase> fields;
};

TEST(SchemaTest, FileIsRegisteredWithItsMessagesInOrder) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("rpc/replication.proto");
  ASSERT_NE(file, nullptr);
  // Proto3 with no package, no imports and no top-level enums, so message names are also their
  // full names.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);

  using F = FieldDescriptor;
  // Listed in the order the file declares them, because entry i is compared with message_type(i).
  const std::vector<MessageCase> messages = {
      {"Payload", {{1, "Payload", F::TYPE_BYTES}}},
      {"Summary", {{1, "Total", F::TYPE_INT64}, {2, "ElapsedTime", F::TYPE_INT32}}},
      {"SegmentEntry",
       {{1, "timestamp", F::TYPE_INT64},
        {2, "id", F::TYPE_INT64},
        {3, "offset", F::TYPE_INT64},
        {4, "size", F::TYPE_INT64},
        {5, "durationMs", F::TYPE_INT64},
        {6, "tsFilePath", F::TYPE_STRING},
        {7, "payload", F::TYPE_BYTES},
        {8, "streamName", F::TYPE_STRING}}},
      {"Timestamps", {{1, "segments", F::TYPE_INT64}, {2, "streamName", F::TYPE_STRING}}},
      {"SyncSignal", {{2, "groupName", F::TYPE_STRING}, {3, "groupInfo", F::TYPE_MESSAGE}}},
      {"Reply", {{1, "status", F::TYPE_STRING}, {2, "code", F::TYPE_UINT64}}},
      {"Info",
       {{1, "State", F::TYPE_STRING},
        {2, "EncodeAudio", F::TYPE_BOOL},
        {3, "Url", F::TYPE_STRING},
        {4, "PullTimeoutMs", F::TYPE_INT64},
        {5, "PullRetryNum", F::TYPE_INT64},
        {6, "AutoStopPullAfterNoOutMs", F::TYPE_INT64},
        {7, "RtspMode", F::TYPE_INT64},
        {8, "DvrDepth", F::TYPE_INT64},
        {9, "AuthBackendName", F::TYPE_STRING},
        {10, "StreamName", F::TYPE_STRING}}},
  };

  // Checked first, so that messages[i] below stays in range.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* m = file->message_type(i);
    const MessageCase& want = messages[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->full_name(), want.name);
    // The sum is zero only when the message has no nested messages, no enums and no oneofs.
    EXPECT_EQ(m->nested_type_count() + m->enum_type_count() + m->oneof_decl_count(), 0);
    ASSERT_EQ(m->field_count(), static_cast<int>(want.fields.size()));
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* f = m->field(j);
      EXPECT_EQ(f->number(), want.fields[j].number) << want.fields[j].name;
      EXPECT_EQ(f->name(), want.fields[j].name);
      // Holds only while no field name has an underscore, since protobuf derives JSON names by
      // dropping underscores and capitalising the letter that follows.
      EXPECT_EQ(f->json_name(), want.fields[j].name);
      EXPECT_EQ(f->type(), want.fields[j].type) << want.fields[j].name;
    }
  }

  // The generated classes are the registered types, at their indexes.
  EXPECT_EQ(SegmentEntry::descriptor(), file->message_type(2));
  // Info must sit at index 6, which is where SyncSignal's groupInfo points.
  EXPECT_EQ(Info::descriptor(), file->message_type(6));

  const FieldDescriptor* segments = file->FindMessageTypeByName("Timestamps")->FindFieldByName("segments");
  EXPECT_TRUE(segments->is_repeated());
  // Proto3 packs repeated scalar fields by default, which the wire test below relies on.
  EXPECT_TRUE(segments->is_packed());
  const Descriptor* signal = file->FindMessageTypeByName("SyncSignal");
  EXPECT_EQ(signal->FindFieldByName("groupInfo")->message_type(), file->FindMessageTypeByName("Info"));
  // Descriptor ranges exclude their end, so [1, 2) reserves field number 1 alone; that is why
  // SyncSignal's fields start at 2.
  ASSERT_EQ(signal->reserved_range_count(), 1);
  EXPECT_EQ(signal->reserved_range(0)->start, 1);
  EXPECT_EQ(signal->reserved_range(0)->end, 2);
}

TEST(SchemaTest, ServiceHasFiveMethodsInOrder) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("rpc/replication.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  // No package: the call paths are "/Replication/<method>".
  EXPECT_EQ(service->full_name(), "Replication");

  struct MethodCase {
    const char* name;
    const char* request;
    const char* reply;
    bool client_streaming;
  };
  // Declaration order; only PullSegments has the client send a stream.
  const MethodCase methods[] = {
      {"SendTimestamps", "Timestamps", "Timestamps", false},
      {"PullSegments", "SegmentEntry", "Timestamps", true},
      {"SyncLive", "SegmentEntry", "Timestamps", false},
      {"SendStart", "SyncSignal", "Reply", false},
      {"SendStop", "SyncSignal", "Reply", false},
  };
  // Checked first, so that methods[i] stays in range.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(methods)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(m->name(), methods[i].name);
    // With no package, each full name is the service name, a dot, and the method name.
    EXPECT_EQ(m->full_name(), std::string("Replication.") + methods[i].name);
    EXPECT_EQ(m->input_type()->full_name(), methods[i].request);
    EXPECT_EQ(m->output_type()->full_name(), methods[i].reply);
    EXPECT_EQ(m->client_streaming(), methods[i].client_streaming);
    // No method streams its replies.
    EXPECT_FALSE(m->server_streaming());
  }
}

// ---------------------------------------------------------------------------
// Wire forms

TEST(WireTest, ReservedFieldOfSyncSignalLandsInUnknownFields) {
  // One way of encoding field number 1, together with the unknown-field type and value expected
  // after parsing.
  struct Case {
    const char* name;
    std::string field1;  // field number 1 as encoded
    google::protobuf::UnknownField::Type type;
    std::uint64_t varint;
    std::string bytes;
  };
  // Field 1 encoded once as a varint and once as a length-delimited value; both must end up in the
  // unknown fields.
  const Case cases[] = {
      {"varint", std::string("\x08\x2a", 2), google::protobuf::UnknownField::TYPE_VARINT, 42, ""},
      {"length-delimited", std::string("\x0a\x03old", 5), google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED, 0,
       "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Appends an encoded groupName, whose value the check below expects to be g1.
    const std::string wire = c.field1 + std::string("\x12\x02g1", 4);
    SyncSignal signal;
    // Parsing succeeds although field 1 is reserved: reserved numbers are not in the schema, so
    // the parser keeps them as unknown fields rather than failing.
    ASSERT_TRUE(signal.ParseFromString(wire));
    EXPECT_EQ(signal.groupname(), "g1");
    EXPECT_FALSE(signal.has_groupinfo());

    const auto& unknown = signal.GetReflection()->GetUnknownFields(signal);
    // Exactly one unknown field: groupName was recognised and nothing else went astray.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    ASSERT_EQ(unknown.field(0).type(), c.type);
    if (c.type == google::protobuf::UnknownField::TYPE_VARINT) {
      EXPECT_EQ(unknown.field(0).varint(), c.varint);
    } else {
      EXPECT_EQ(unknown.field(0).length_delimited(), c.bytes);
    }
    // Kept when the message is passed on.
    EXPECT_NE(signal.SerializeAsString().find(c.field1), std::string::npos);
  }
}

// Checks the exact bytes, and that the segments come back in order with their signs.
TEST(WireTest, TimestampsSegmentsAreOnePackedField) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> segments;
    std::string wire;
  };
  // The encoded streamName that set_streamname("cam") below produces.
  const std::string name_field("\x12\x03" "cam", 5);
  // With no segments, nothing but the name is written. The segments come before the name because
  // fields are serialised in field-number order.
  const Case cases[] = {
      {"empty", {}, name_field},
      {"several",
       {1, 300, -1},
       std::string("\x0a\x0d\x01\xac\x02\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 15) + name_field},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timestamps ts;
    ts.set_streamname("cam");
    for (std::int64_t v : c.segments) ts.add_segments(v);
    const std::string wire = ts.SerializeAsString();
    // An exact match pins the packed form: a single length-delimited field holding every value,
    // not one field per value.
    EXPECT_EQ(wire, c.wire);

    Timestamps back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(std::vector<std::int64_t>(back.segments().begin(), back.segments().end()), c.segments);
  }
}

// ---------------------------------------------------------------------------
// SyncLive against a server on loopback

// A `Replication` server whose SyncLive records each request and answers
// with the status it is given. With hold set, it keeps each call until the
// client cancels it (at most 10 s).
class FakeReplication final : public Replication::Service {
 public:
  // Records the request under the lock and wakes any waiter. With hold set, it polls cancellation
  // every 10 ms, at most 1000 times, then echoes the stream name and returns the chosen status.
  grpc::Status SyncLive(grpc::ServerContext* ctx, const SegmentEntry* request, Timestamps* reply) override {
    {
      std::lock_guard lock(mu_);
      received_.push_back(*request);
    }
    cv_.notify_all();
    if (hold) {
      for (int i = 0; i < 1000 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(10ms);
    }
    reply->set_streamname(request->streamname());
    return answer;
  }

  // Waits up to 10 s for the first request.
  bool WaitForRequest() {
    // The predicate also covers a request that arrived before the wait began, and guards against
    // spurious wake-ups.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return !received_.empty(); });
  }

  // Returns a copy, so callers read it without holding the lock.
  std::vector<SegmentEntry> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // answer is set before StartServer, so handler threads only read it once it is settled.
  grpc::Status answer = grpc::Status::OK;
  std::atomic<bool> hold{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SegmentEntry> received_;
};

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Binding to port 0 lets the kernel pick a free port. getsockname reads the port back, and
  // closing the socket leaves the port with nothing listening, since listen was never called.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(addr.sin_port);
}

// Each test logs as JSON to a file in its own temporary directory, so the test can read back
// exactly what SyncLive logged.
class SyncLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_ = dir_.path() / "replicator.log";
    // Writes only to the file, so the log lines can be parsed one by one.
    platform::Error err = mivolog::GlobalLogger()->Init([&](mivolog::Option& o) {
      o.Filename = log_file_.string();
      o.IsToStdout = false;
      o.LogFormat = "json";
    });
    ASSERT_FALSE(err) << err.Text();
  }

  void TearDown() override {
    // Calls still held after the 2 s deadline are cancelled, so a held call cannot keep shutdown
    // waiting.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    // Resets the global logger to its defaults, so later tests do not write into this test's
    // directory after it is removed.
    EXPECT_FALSE(mivolog::GlobalLogger()->Init([](mivolog::Option& o) { o = mivolog::Option(); }));
  }

  // Starts the fake server on 127.0.0.1 with an ephemeral port; a replicator
  // connected to it.
  void StartServer() {
    grpc::ServerBuilder builder;
    // Port 0 asks for an ephemeral port; BuildAndStart writes the chosen port into port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    Connect(port_);
  }

  void Connect(int port) {
    // Channels connect lazily, so pointing at a closed port succeeds here, and the failure shows
    // only when a call is made.
    repl_.Conn = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  // Runs SyncLive on its own thread; false when it has not returned in 10 s.
  bool SyncLiveReturns(const SegmentEntry& entry, const std::vector<std::uint8_t>& data) {
    // Running on another thread lets the test give up after 10 s instead of waiting forever on a
    // call that never returns.
    auto done = std::async(std::launch::async, [&] { repl_.SyncLive(entry, data); });
    return done.wait_for(10s) == std::future_status::ready;
  }

  // The log file's lines, decoded.
  std::vector<nlohmann::json> LogLines() {
    // Flushes buffered log output, so the file holds every line written so far.
    mivolog::GlobalLogger()->Sync();
    std::vector<nlohmann::json> lines;
    std::istringstream in(platform::testing::ReadFileText(log_file_));
    for (std::string line; std::getline(in, line);) {
      // Skips blank lines; each other line must be one JSON object.
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  // Expects exactly one line, at error level, whose message begins with the
  // send-failure prefix and then status_start; gives that message.
  std::string OneSendFailure(const std::string& status_start) {
    auto lines = LogLines();
    EXPECT_EQ(lines.size(), 1u);
    // Returns early, so lines[0] is never read when the count is wrong.
    if (lines.size() != 1) return {};
    // value() with a default makes a missing key fail the comparison instead of throwing.
    EXPECT_EQ(lines[0].value("level", ""), "ERROR");
    const std::string msg = lines[0].value("msg", "");
    // rfind starting at position 0 matches only at the start, so this checks that msg begins with
    // the prefix.
    EXPECT_EQ(msg.rfind(kSendFailed + status_start, 0), 0u) << msg;
    return msg;
  }

  // Fills every field except payload, which SyncLive sets itself.
  static SegmentEntry Entry() {
    SegmentEntry e;
    e.set_timestamp(1700000000123);
    e.set_id(42);
    e.set_offset(188 * 1000);
    e.set_size(188 * 7);
    e.set_durationms(2002);
    e.set_tsfilepath("/dvr/cam7/2023/11/14/22.ts");
    e.set_streamname("cam7");
    return e;
  }

  // Members are destroyed in reverse order. server_ is declared after service_, so the server goes
  // first. dir_ comes first, so it is removed last.
  platform::testing::TempDir dir_{"replicator_test_"};
  std::filesystem::path log_file_;
  FakeReplication service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  DvrReplicator repl_;
};

// The server must receive exactly the entry plus the payload, and a successful call logs nothing.
TEST_F(SyncLiveTest, DeliversEntryWithPayload) {
  StartServer();
  // Includes zero and high bytes, which the bytes field must carry unchanged.
  const std::vector<std::uint8_t> data = {0x47, 0x00, 0xff, 0x10, 0x00, 0x47};
  ASSERT_TRUE(SyncLiveReturns(Entry(), data));

  auto got = service_.Received();
  ASSERT_EQ(got.size(), 1u);
  SegmentEntry want = Entry();
  want.set_payload(std::string(data.begin(), data.end()));
  // Compares every field, payload included.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got[0], want)) << got[0].DebugString();
  EXPECT_EQ(got[0].streamname(), "cam7");
  EXPECT_TRUE(LogLines().empty());
}

// The server's refusal must reach the log with its code name and message. SyncLive itself still
// returns normally.
TEST_F(SyncLiveTest, RefusedCallIsLoggedNotReturned) {
  service_.answer = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "grpc: failed to authenticate client");
  StartServer();
  ASSERT_TRUE(SyncLiveReturns(Entry(), {1, 2, 3}));
  EXPECT_EQ(service_.Received().size(), 1u);
  EXPECT_EQ(OneSendFailure(""),
            kSendFailed + std::string("rpc error: code = Unauthenticated desc = grpc: failed to authenticate client"));
}

// The description text depends on the connection error, so only the code part of the message is
// checked.
TEST_F(SyncLiveTest, ConnectionDownLogsOneErrorAndReturns) {
  Connect(ClosedPort());
  ASSERT_TRUE(SyncLiveReturns(Entry(), {1, 2, 3}));
  OneSendFailure("rpc error: code = Unavailable desc = ");
}

TEST_F(SyncLiveTest, CancelledBaseContextEndsTheCall) {
  service_.hold = true;
  StartServer();
  // The cancel function is stored on the replicator as well, just as the one who builds it would
  // store it.
  auto [ctx, cancel] = WithCancel();
  repl_.baseCtx = ctx;
  repl_.cancel = cancel;

  auto done = std::async(std::launch::async, [&] { repl_.SyncLive(Entry(), {1}); });
  ASSERT_TRUE(service_.WaitForRequest());
  // Still running after 100 ms shows that the server is holding the call.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // held by the server
  repl_.cancel();
  // Cancelling the base scope cancels the bound call, so SyncLive returns with a Canceled status.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  OneSendFailure("rpc error: code = Canceled desc = ");

  // Calls made after the cancel fail at once, without reaching the server.
  ASSERT_TRUE(SyncLiveReturns(Entry(), {2}));
  // The second call's context was cancelled when it was bound, so it never reached the server, but
  // it still logged a failure, making two lines.
  EXPECT_EQ(service_.Received().size(), 1u);
  EXPECT_EQ(LogLines().size(), 2u);
}

TEST(ErrorsTest, PackageErrorValues) {
  EXPECT_EQ(ErrStreamNotFound().Text(), "stream not found in metadata index");
  EXPECT_EQ(ErrClientAuthFailed().Text(), "grpc: failed to authenticate client");
  // Each call returns the same object, and the two error values differ.
  EXPECT_EQ(ErrStreamNotFound(), ErrStreamNotFound());
  EXPECT_NE(ErrStreamNotFound(), ErrClientAuthFailed());
  // The package logger is the global one, which is why the fixture's log file captures SyncLive's
  // errors.
  EXPECT_EQ(Log(), mivolog::GlobalLogger());
}

}  // namespace
}  // namespace replicator
