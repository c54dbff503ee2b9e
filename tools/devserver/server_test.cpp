// The development server against plain gRPC and HTTP clients on loopback.
#include "tools/devserver/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <nlohmann/json.hpp>

namespace zelqora::devserver {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Port 0 makes the kernel pick a free port for each listener, so tests have to read the real
// addresses back through GRPCAddress(), HTTPAddress() and AdminAddress() after Start(). There are
// two registration tokens because a registration uses its token up: a test that enrols two agents
// needs both.
Options LoopbackOptions() {
  Options o;
  o.grpc_listen = "127.0.0.1:0";
  o.http_listen = "127.0.0.1:0";
  o.admin_listen = "127.0.0.1:0";
  o.registration_tokens = {"reg-1", "reg-2"};
  return o;
}

// Sets *status to the HTTP code, or to -1 when no response came at all, so a dead server can't be
// mistaken for one that answered with an error. `status` must not be null.
json Post(const std::string& base, const std::string& path, const json& body, int* status) {
  httplib::Client cli(base);
  cli.set_connection_timeout(2);
  cli.set_read_timeout(5);
  auto res = cli.Post(path.c_str(), body.dump(), "application/json");
  if (!res) {
    *status = -1;
    return {};
  }
  *status = res->status;
  // With the last argument false, a body that is not JSON gives a discarded value instead of an
  // exception, so callers can still check the status of a plain-text error reply.
  return json::parse(res->body, nullptr, false);
}

// Member order matters: members are destroyed in reverse, so the stream goes before the context
// and the stub it runs on. A ClientContext serves one call and can be neither copied nor moved,
// which is why Open() hands the whole struct out by pointer.
struct RawStream {
  std::unique_ptr<pb::MetricsCollector::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<pb::MetricsBatch, pb::AgentCommand>> rw;
};

// Starts the call without waiting for the server to accept it. A refused or unreachable stream
// therefore still returns a RawStream here, and the failure shows up later in Read(), Write() or
// the status from Finish(). An empty token sends no authorization metadata at all, which is not
// the same as sending a bad token.
std::unique_ptr<RawStream> Open(const std::string& addr, const std::string& token,
                                bool wants_ack = false) {
  auto s = std::make_unique<RawStream>();
  s->stub =
      pb::MetricsCollector::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  if (!token.empty()) s->ctx.AddMetadata("authorization", "Bearer " + token);
  // Request metadata has to be in the context before StreamMetrics() starts the call; added
  // afterwards, it would not be sent.
  if (wants_ack) s->ctx.AddMetadata(kAckMetadataKey, kAckMetadataValue);
  // The deadline covers the whole call, so a Read() for a command that never comes ends after 10
  // seconds instead of hanging the test run.
  s->ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  s->rw = s->stub->StreamMetrics(&s->ctx);
  return s;
}

pb::MetricsBatch Batch(const std::string& agent, const std::string& batch_id) {
  pb::MetricsBatch b;
  b.set_agent_id(agent);
  b.set_batch_id(batch_id);
  return b;
}

// An empty list gives no ids rather than one empty id, and a trailing comma adds nothing:
// "b-1,b-2" and "b-1,b-2," both give two ids. A leading or doubled comma does give an empty
// string.
std::vector<std::string> SplitIds(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string id; std::getline(in, id, ',');) out.push_back(id);
  return out;
}

// What a stream's commands said: the batch ids acknowledged, in order, and the other commands.
struct Heard {
  std::vector<std::string> acked;
  std::vector<pb::CommandType> others;
  // Counts ACK commands, not ids. One ACK can name several batches, so this may be smaller than
  // acked.size(); tests compare it with the server's own ack_commands.
  size_t acks = 0;
};

// Reads commands until `done` holds or the stream ends. Every ACK must be well formed.
Heard ReadUntil(RawStream& s, const std::function<bool(const Heard&)>& done) {
  Heard h;
  pb::AgentCommand cmd;
  // `done` is asked before each Read(), so a condition that already holds returns without
  // blocking. If the stream ends first, the caller gets what was heard so far and has to check it.
  while (!done(h) && s.rw->Read(&cmd)) {
    if (cmd.type() != pb::COMMAND_TYPE_ACK) {
      h.others.push_back(cmd.type());
      continue;
    }
    ++h.acks;
    EXPECT_FALSE(cmd.command_id().empty());
    EXPECT_EQ(cmd.params().size(), 1u);
    auto ids = SplitIds(cmd.params().at("batch_ids"));
    EXPECT_FALSE(ids.empty());
    EXPECT_LE(ids.size(), kMaxIdsPerAck);
    h.acked.insert(h.acked.end(), ids.begin(), ids.end());
  }
  return h;
}

// Joins agent and batch id because a batch id is unique only within its agent: "a-1/b1" and
// "a-2/b1" are different batches. A batch without an id shows up as "a-1/".
std::vector<std::string> StoredIds(const Server& s) {
  std::vector<std::string> out;
  for (const Received& r : s.Batches())
    out.push_back(r.batch.agent_id() + "/" + r.batch.batch_id());
  return out;
}

// For tests about delivery rather than authentication: streams are accepted without a token, so
// Open() can be given an empty one and no agent has to enrol first.
Options NoAuthOptions() {
  Options o = LoopbackOptions();
  o.require_auth = false;
  return o;
}

// Each test gets a fresh server, so the registration tokens are unused and the first agent to
// register is agent-0001.
class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<Server>(LoopbackOptions());
    // Start() returns an error object that is true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(srv_->Start());
  }
  // Registers and refreshes: (agent id, access token).
  std::pair<std::string, std::string> Enrol(const std::string& reg) {
    int status = 0;
    json r = Post(srv_->HTTPAddress(), "/api/v1/agent/register",
                  {{"agent_version", "1.0"},
                   {"arch", "amd64"},
                   {"hostname", "h"},
                   {"os", "linux"},
                   {"registration_token", reg}},
                  &status);
    EXPECT_EQ(status, 200);
    // Streams are opened with the access token from this second call, not with anything from the
    // registration reply. The refresh has to succeed, so Enrol() must run before a test switches
    // the refresh mode to an error.
    json t = Post(srv_->HTTPAddress(), "/api/v1/agent/token/refresh",
                  {{"refresh_token", r.value("refresh_token", "")}}, &status);
    EXPECT_EQ(status, 200);
    return {r.value("agent_id", ""), t.value("access_token", "")};
  }
  std::unique_ptr<Server> srv_;
};

TEST_F(DevServer, RegistrationIsOneTimeAndRefreshIssuesTokens) {
  int status = 0;
  json r = Post(srv_->HTTPAddress(), "/api/v1/agent/register",
                {{"registration_token", "reg-1"}, {"hostname", "vm1"}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(r["agent_id"], "agent-0001");
  EXPECT_EQ(r["collector_endpoint"], srv_->GRPCAddress());
  EXPECT_EQ(r["org_id"], "org-dev");
  EXPECT_FALSE(r["refresh_token"].get<std::string>().empty());

  // The same token a second time gets the same 401 as a token that never existed.
  Post(srv_->HTTPAddress(), "/api/v1/agent/register", {{"registration_token", "reg-1"}}, &status);
  EXPECT_EQ(status, 401);  // used up
  Post(srv_->HTTPAddress(), "/api/v1/agent/register", {{"registration_token", "nope"}}, &status);
  EXPECT_EQ(status, 401);

  json t = Post(srv_->HTTPAddress(), "/api/v1/agent/token/refresh",
                {{"refresh_token", r["refresh_token"]}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(t["expires_in_seconds"], 3600);
  Post(srv_->HTTPAddress(), "/api/v1/agent/token/refresh", {{"refresh_token", "bogus"}}, &status);
  EXPECT_EQ(status, 401);
}

TEST_F(DevServer, StreamsNeedAValidBearerToken) {
  auto [agent, token] = Enrol("reg-1");
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  const Case cases[] = {{"valid", token, true}, {"none", "", false}, {"bogus", "at-bogus", false}};
  for (const Case& c : cases) {
    auto s = Open(srv_->GRPCAddress(), c.token);
    pb::MetricsBatch b;
    b.set_agent_id(agent);
    // The result is ignored on purpose: for a refused stream the server may have ended the call
    // already, and then Write() returns false.
    s->rw->Write(b);
    if (c.accepted) {
      // Wait for the batch before cancelling, since a cancel can discard data the server has not
      // read yet. The accepted stream then finishes as cancelled, so its status is not checked
      // below.
      ASSERT_TRUE(srv_->WaitForBatches(1, 5s)) << c.name;
      s->ctx.TryCancel();
    }
    grpc::Status st = s->rw->Finish();
    if (!c.accepted) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    }
  }
  auto streams = srv_->Streams();
  // Refused streams are recorded too, in the order they were opened. That order is fixed because
  // each call is finished before the next one starts.
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0].authorization, "Bearer " + token);
  EXPECT_EQ(streams[0].agent_id, agent);
  // No header is kept apart from an empty one: the field is an optional and stays unset.
  EXPECT_FALSE(streams[1].authorization.has_value());
}

TEST_F(DevServer, CommandsReachTheAgentsStream) {
  auto [agent, token] = Enrol("reg-1");
  auto s = Open(srv_->GRPCAddress(), token);
  // A command goes to the streams open at that moment, so sending it before the server has
  // registered this one would reach nobody and "sent" would be 0.
  ASSERT_TRUE(srv_->WaitForOpenStreams(1, 5s));
  int status = 0;
  json r = Post(srv_->AdminAddress(), "/admin/command",
                {{"type", "SET_INTERVAL"}, {"params", {{"interval_ms", "7000"}}}}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(r["sent"], 1);
  // The request above names no agent and reaches the one open stream; an id that matches no stream
  // reaches none, and the count returned says so.
  EXPECT_EQ(srv_->SendCommand("someone-else", pb::AgentCommand()), 0);
  pb::AgentCommand cmd;
  ASSERT_TRUE(s->rw->Read(&cmd));
  EXPECT_EQ(cmd.type(), pb::COMMAND_TYPE_SET_INTERVAL);
  EXPECT_EQ(cmd.params().at("interval_ms"), "7000");
  // The request gave no command id, so the server has to supply one.
  EXPECT_FALSE(cmd.command_id().empty());

  // A clean end reaches the client as OK.
  Post(srv_->AdminAddress(), "/admin/end-streams", {{"status", "ok"}}, &status);
  // Read() returning false says only that the stream is over; whether it ended well comes from
  // Finish().
  EXPECT_FALSE(s->rw->Read(&cmd));
  EXPECT_TRUE(s->rw->Finish().ok());
}

TEST_F(DevServer, RevocationAndMisbehaviourModes) {
  auto [agent, token] = Enrol("reg-1");
  auto s = Open(srv_->GRPCAddress(), token);
  ASSERT_TRUE(srv_->WaitForOpenStreams(1, 5s));
  int status = 0;
  Post(srv_->AdminAddress(), "/admin/revoke", {{"agent_id", agent}}, &status);
  EXPECT_EQ(status, 200);
  pb::AgentCommand cmd;
  // Revoking an agent also ends the stream it already has open, besides marking it in Agents().
  EXPECT_FALSE(s->rw->Read(&cmd));
  EXPECT_EQ(s->rw->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(srv_->Agents()[0].revoked);

  // Enrolled before the modes change, because Enrol() needs a working refresh. Its token is valid,
  // so the UNAVAILABLE further down can only come from the "refuse" mode and not from
  // authentication.
  auto [agent2, token2] = Enrol("reg-2");
  Post(srv_->AdminAddress(), "/admin/mode", {{"refresh", "500"}, {"stream", "refuse"}}, &status);
  EXPECT_EQ(status, 200);
  // A made-up refresh token would normally get 401; the 500 shows that the mode takes precedence
  // over checking the token.
  Post(srv_->HTTPAddress(), "/api/v1/agent/token/refresh", {{"refresh_token", "x"}}, &status);
  EXPECT_EQ(status, 500);
  auto refused = Open(srv_->GRPCAddress(), token2);
  EXPECT_EQ(refused->rw->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);

  Post(srv_->AdminAddress(), "/admin/mode", {{"stream", "sideways"}}, &status);
  EXPECT_EQ(status, 400);
}

TEST_F(DevServer, CollectorGoesDownAndComesBackOnTheSamePort) {
  // Saved before the stop because the option says port 0: binding from the option again could give
  // another port, while agents go on using the endpoint they were given at registration.
  std::string addr = srv_->GRPCAddress();
  srv_->StopCollector();
  auto down = Open(addr, "");
  // By default a gRPC call does not wait for a connection to become ready, so it fails with
  // UNAVAILABLE as soon as connecting fails instead of using up the deadline.
  EXPECT_EQ(down->rw->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_FALSE(srv_->StartCollector());
  EXPECT_EQ(srv_->GRPCAddress(), addr);
}

TEST_F(DevServer, ActivityCountsEachKindWithinTheAskedSpan) {
  // Taken before the first request, so that every event of this test falls at or after since_ms.
  const auto before = std::chrono::system_clock::now();
  auto [agent, token] = Enrol("reg-1");
  int status = 0;
  Post(srv_->AdminAddress(), "/admin/mode", {{"refresh", "500"}}, &status);
  Post(srv_->HTTPAddress(), "/api/v1/agent/token/refresh", {{"refresh_token", "x"}}, &status);
  ASSERT_EQ(status, 500);
  // The second failed refresh. With the successful one inside Enrol(), that makes refreshes 1 and
  // refresh_errors 2.
  Post(srv_->HTTPAddress(), "/api/v1/agent/token/refresh", {{"refresh_token", "x"}}, &status);

  auto s = Open(srv_->GRPCAddress(), token);
  pb::MetricsBatch live, old;
  live.set_timestamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  // One hour before the live batch. Being that old, it counts as replayed, so sending it twice
  // gives batches 3 and replayed_batches 2. The batches carry no batch id, so the two equal ones
  // are not taken for copies.
  old.set_timestamp_ms(live.timestamp_ms() - 3600 * 1000);
  ASSERT_TRUE(s->rw->Write(live));
  ASSERT_TRUE(s->rw->Write(old));
  ASSERT_TRUE(s->rw->Write(old));
  ASSERT_TRUE(srv_->WaitForBatches(3, 5s));
  s->ctx.TryCancel();

  httplib::Client cli(srv_->AdminAddress());
  // The cast drops the part below a millisecond, so the bound is never later than `before` and
  // cannot cut off the registration.
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch());
  auto r = cli.Get(
      ("/admin/activity?window_ms=60000&since_ms=" + std::to_string(since.count())).c_str());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json a = json::parse(r->body);
  EXPECT_EQ(a["registrations"]["count"], 1);
  EXPECT_EQ(a["refreshes"]["count"], 1);
  EXPECT_EQ(a["refresh_errors"]["count"], 2);
  EXPECT_EQ(a["stream_opens"]["count"], 1);
  EXPECT_EQ(a["batches"]["count"], 3);
  EXPECT_EQ(a["batches"]["busiest"], 3);  // a one-minute window holds them all
  EXPECT_EQ(a["replayed_batches"]["count"], 2);
  // Not strictly less: all three batches can arrive within the same millisecond.
  EXPECT_LE(a["batches"]["first_ms"].get<int64_t>(), a["batches"]["last_ms"].get<int64_t>());
  EXPECT_GE(a["registrations"]["first_ms"].get<int64_t>(), since.count());

  // A span that ends before anything happened holds nothing.
  r = cli.Get(("/admin/activity?until_ms=" + std::to_string(since.count())).c_str());
  ASSERT_TRUE(r);
  a = json::parse(r->body);
  EXPECT_EQ(a["batches"]["count"], 0);
  EXPECT_EQ(a["registrations"]["count"], 0);
  // With a count of 0 there is no first event, and the field is left out rather than sent as 0,
  // which would read as a real time.
  EXPECT_FALSE(a["batches"].contains("first_ms"));

  // A negative time, a window of zero length and a value that is not a number are each refused
  // with 400 instead of being replaced by a default.
  for (const char* bad : {"?since_ms=-5", "?window_ms=0", "?until_ms=soon"}) {
    r = cli.Get((std::string("/admin/activity") + bad).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
}

// Acknowledgement takes both the server's setting and the client's request metadata. Each of the
// last three cases takes away one condition and expects neither an ACK nor the response header.
TEST(DevServerAck, HandshakeOnlyWhenBothSidesAcknowledge) {
  struct Case {
    const char* name;
    bool server_ack;    // Options::ack
    bool off_by_admin;  // then switched off through POST /admin/mode
    bool client_asks;   // request metadata "zelqora-ack: 1"
    bool acknowledged;
  };
  const Case cases[] = {
      {"both sides", true, false, true, true},
      {"agent does not ask", true, false, false, false},
      {"server started with acknowledgements off", false, false, true, false},
      {"switched off at run time", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = NoAuthOptions();
    o.ack = c.server_ack;
    Server srv(o);
    ASSERT_FALSE(srv.Start());
    if (c.off_by_admin) {
      int status = 0;
      json st = Post(srv.AdminAddress(), "/admin/mode", {{"ack", "off"}}, &status);
      ASSERT_EQ(status, 200);
      EXPECT_EQ(st["mode"]["ack"], "off");
    }
    auto s = Open(srv.GRPCAddress(), "", c.client_asks);
    if (c.acknowledged) {
      // The header comes at the start of the stream, before the agent has written anything.
      s->rw->WaitForInitialMetadata();
    }
    ASSERT_TRUE(s->rw->Write(Batch("a-1", "b-1")));
    ASSERT_TRUE(s->rw->Write(Batch("a-1", "b-2")));
    // Once the second batch is read the first one's acknowledgement, if any, is queued: a
    // command sent now comes after it.
    ASSERT_TRUE(srv.WaitForBatches(2, 5s));
    pb::AgentCommand flush;
    flush.set_type(pb::COMMAND_TYPE_FLUSH);
    // An empty agent id addresses every open stream; 1 is the single stream of this case.
    ASSERT_EQ(srv.SendCommand("", flush), 1);
    // Without acknowledgements the FLUSH alone ends the read: an ACK for b-1 would have been
    // queued ahead of it, so an empty list proves something. With them, both ids are awaited as
    // well, since the ACK for b-2 may come after the FLUSH.
    Heard h = ReadUntil(*s, [&](const Heard& h) {
      return !h.others.empty() && (!c.acknowledged || h.acked.size() == 2);
    });
    EXPECT_EQ(h.others, std::vector<pb::CommandType>{pb::COMMAND_TYPE_FLUSH});
    EXPECT_EQ(h.acked, c.acknowledged ? (std::vector<std::string>{"b-1", "b-2"})
                                      : std::vector<std::string>{});
    // Initial metadata may be read only once it has arrived. It comes ahead of the first message,
    // so having read the FLUSH is enough even in the cases that did not wait for it.
    const auto& md = s->ctx.GetServerInitialMetadata();
    auto header = md.find(kAckMetadataKey);
    ASSERT_EQ(header != md.end(), c.acknowledged);
    if (c.acknowledged) {
      EXPECT_EQ(header->second, kAckMetadataValue);
    }
    EXPECT_EQ(srv.Streams().at(0).ack, c.acknowledged);
    s->ctx.TryCancel();
    s->rw->Finish();
  }
}

TEST(DevServerAck, CopiesAreDroppedOnlyWhereAcknowledgedAndAcknowledgedAgain) {
  Server srv(NoAuthOptions());
  ASSERT_FALSE(srv.Start());
  auto acking = Open(srv.GRPCAddress(), "", /*wants_ack=*/true);
  struct Sent {
    std::string agent, batch_id;
    bool stored;
  };
  const Sent sent[] = {
      {"a-1", "b1", true},  {"a-1", "b2", true},
      {"a-1", "b1", false},                       // a resend after a lost acknowledgement
      {"a-1", "", true},                          // no id: never a copy
      {"a-1", "", true},    {"a-2", "b1", true},  // the same id from another agent
      {"a-1", "b2", false},
  };
  std::vector<std::string> want_acked, want_stored;
  for (const Sent& b : sent) {
    ASSERT_TRUE(acking->rw->Write(Batch(b.agent, b.batch_id)));
    // Dropped copies are expected to be acknowledged too: an agent that lost the first ACK would
    // otherwise never learn that the batch arrived. Of the seven batches, five have an id and are
    // acknowledged; five are stored, two of them without an id.
    if (!b.batch_id.empty()) want_acked.push_back(b.batch_id);
    if (b.stored) want_stored.push_back(b.agent + "/" + b.batch_id);
  }
  Heard h = ReadUntil(*acking, [&](const Heard& h) { return h.acked.size() >= want_acked.size(); });
  EXPECT_EQ(h.acked, want_acked);
  EXPECT_TRUE(h.others.empty());
  // The client can see an ACK before the server has updated its counters, so wait for the counts
  // instead of reading them straight away.
  ASSERT_TRUE(srv.WaitForDelivery(
      [&](const DeliveryCounts& d) { return d.acked_ids == want_acked.size(); }, 5s));
  EXPECT_EQ(srv.Delivery().ack_commands, h.acks);
  EXPECT_EQ(StoredIds(srv), want_stored);

  // A stream that did not ask for acknowledgements stores a copy, as a collector that never
  // acknowledges would; it is still counted.
  auto plain = Open(srv.GRPCAddress(), "");
  ASSERT_TRUE(plain->rw->Write(Batch("a-1", "b1")));
  // This wait counts batches read, dropped copies included: 7 + 1 = 8, although only 6 are stored.
  ASSERT_TRUE(srv.WaitForBatches(std::size(sent) + 1, 5s));
  want_stored.push_back("a-1/b1");
  EXPECT_EQ(StoredIds(srv), want_stored);
  DeliveryCounts d = srv.Delivery();
  EXPECT_EQ(d.received, std::size(sent) + 1);
  EXPECT_EQ(d.stored, want_stored.size());
  // All three copies count as duplicates: the two dropped on the acknowledging stream and the one
  // stored on the plain stream.
  EXPECT_EQ(d.duplicates, 3u);
  EXPECT_EQ(d.duplicates_dropped, 2u);

  int status = 0;
  // The body names no mode to change; the request is made for its reply, which carries the
  // delivery counts and the streams in the order they were opened.
  json st = Post(srv.AdminAddress(), "/admin/mode", json::object(), &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(st["delivery"]["received"], d.received);
  EXPECT_EQ(st["delivery"]["stored"], d.stored);
  EXPECT_EQ(st["delivery"]["duplicates"], 3);
  EXPECT_EQ(st["delivery"]["duplicates_dropped"], 2);
  EXPECT_EQ(st["delivery"]["acked_ids"], want_acked.size());
  EXPECT_EQ(st["streams"][0]["duplicates"], 2);
  EXPECT_EQ(st["streams"][1]["duplicates"], 1);
  httplib::Client cli(srv.AdminAddress());
  auto r = cli.Get("/admin/activity");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["duplicate_batches"]["count"], 3);
  acking->ctx.TryCancel();
  plain->ctx.TryCancel();
}

TEST(DevServerAck, EveryStoredBatchIsNamedOnceInOrderWithinTheSizeOfAnAck) {
  Server srv(NoAuthOptions());
  ASSERT_FALSE(srv.Start());
  auto s = Open(srv.GRPCAddress(), "", /*wants_ack=*/true);
  // More than one ACK can name: those stored while one is being written gather in the next.
  const size_t n = 3 * kMaxIdsPerAck;
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    ids.push_back("agent-7:" + std::to_string(i));
    ASSERT_TRUE(s->rw->Write(Batch("a-1", ids.back())));
  }
  Heard h = ReadUntil(*s, [&](const Heard& h) { return h.acked.size() >= n; });
  // Comparing the full lists catches a lost id, a repeated one and a wrong order at once.
  // ReadUntil() has already checked that no single ACK exceeds kMaxIdsPerAck, so at least three
  // were needed.
  EXPECT_EQ(h.acked, ids);
  ASSERT_TRUE(srv.WaitForDelivery([&](const DeliveryCounts& d) { return d.acked_ids == n; }, 5s));
  EXPECT_EQ(srv.Delivery().ack_commands, h.acks);
  s->ctx.TryCancel();
}

TEST(DevServerAck, StallThenDownLosesWhatWasNotReadAndAcknowledgesNothingOfIt) {
  Server srv(NoAuthOptions());
  ASSERT_FALSE(srv.Start());
  srv.SetStreamMode(StreamMode::kStall);
  auto s = Open(srv.GRPCAddress(), "", /*wants_ack=*/true);
  s->rw->WaitForInitialMetadata();  // sent although nothing is read
  EXPECT_EQ(s->ctx.GetServerInitialMetadata().count(kAckMetadataKey), 1u);
  // Write() succeeding means only that gRPC took the message for sending. The stalled server reads
  // none of them, which is exactly the loss that acknowledgements make visible to an agent.
  for (const char* id : {"s1", "s2", "s3"}) ASSERT_TRUE(s->rw->Write(Batch("a-1", id)));
  srv.StopCollector();
  // The condition never holds, so this reads to the end of the stream and would catch an ACK sent
  // at any point before the shutdown.
  Heard h = ReadUntil(*s, [](const Heard&) { return false; });
  EXPECT_TRUE(h.acked.empty());
  EXPECT_EQ(s->rw->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(srv.Delivery().received, 0u);

  // The agent sends them again once the collector is back: first copies, so stored.
  ASSERT_FALSE(srv.StartCollector());
  // Has to happen before the next Open(), or the new stream could stall like the first.
  srv.SetStreamMode(StreamMode::kNormal);
  auto again = Open(srv.GRPCAddress(), "", /*wants_ack=*/true);
  for (const char* id : {"s1", "s2", "s3"}) ASSERT_TRUE(again->rw->Write(Batch("a-1", id)));
  h = ReadUntil(*again, [](const Heard& h) { return h.acked.size() >= 3; });
  EXPECT_EQ(h.acked, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(srv.Delivery().stored, 3u);
  // No duplicates, because an id is remembered only for a batch that was read; the three lost ones
  // left no trace.
  EXPECT_EQ(srv.Delivery().duplicates, 0u);
  again->ctx.TryCancel();
}

TEST(DevServerAck, MalformedIdsEndTheStream) {
  struct Case {
    const char* name;
    std::string agent, batch_id;
    bool id_ok;  // CheckBatchId's verdict on the id alone
    bool valid;  // the batch is stored
  };
  // An agent id over the limit is refused only together with a batch id. In the last case the same
  // agent sends no batch id and its batch is stored.
  const std::string long_agent(kMaxIdBytes + 1, 'a');
  const Case cases[] = {
      {"longest id", "a-1", std::string(kMaxIdBytes, 'x'), true, true},
      {"id too long", "a-1", std::string(kMaxIdBytes + 1, 'x'), false, false},
      {"comma", "a-1", "b,1", false, false},
      {"space", "a-1", "b 1", false, false},
      {"control byte", "a-1", "b\n1", false, false},
      {"not ASCII", "a-1", "b\xc3\xa9", false, false},
      {"agent id too long", long_agent, "b1", true, false},
      {"long agent id without a batch id", long_agent, "", true, true},
  };
  Server srv(NoAuthOptions());
  ASSERT_FALSE(srv.Start());
  // One server runs through all the cases and its counters add up, so the expected values are
  // running totals too.
  uint64_t invalid = 0;
  uint64_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CheckBatchId() returns an error or nothing, so an empty optional means the id is well
    // formed.
    EXPECT_EQ(!CheckBatchId(c.batch_id).has_value(), c.id_ok);
    auto s = Open(srv.GRPCAddress(), "", /*wants_ack=*/true);
    ASSERT_TRUE(s->rw->Write(Batch(c.agent, c.batch_id)));
    ++written;
    if (c.valid) {
      // A batch without an id is stored but never acknowledged. With 0 wanted, ReadUntil() returns
      // at once instead of blocking until the deadline.
      const size_t want = c.batch_id.empty() ? 0 : 1;
      Heard h = ReadUntil(*s, [&](const Heard& h) { return h.acked.size() >= want; });
      EXPECT_EQ(h.acked.size(), want);
      // Received first: a batch still on its way would leave the counts equal too.
      ASSERT_TRUE(srv.WaitForDelivery(
          [&](const DeliveryCounts& d) {
            // Refused batches count as received but not as stored. In the last case written is 8
            // and invalid is 6, so stored has to be 2.
            return d.received == written && d.stored == d.received - invalid;
          },
          5s));
      s->ctx.TryCancel();
      s->rw->Finish();
    } else {
      ++invalid;
      grpc::Status st = s->rw->Finish();
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
      EXPECT_EQ(srv.Delivery().invalid, invalid);
    }
  }
  EXPECT_EQ(srv.Delivery().stored, 2u);
}

TEST(DevServerAck, RecentIdsForgetTheOldestFirst) {
  struct Case {
    const char* name;
    size_t capacity;
    // Insert() returns true for a key it does not remember. In "oldest goes", with room for two,
    // inserting c pushes out a, so a is new again and pushes out b; c is still known, and b is new
    // once more.
    std::vector<std::pair<std::string, bool>> inserts;  // key, new
  };
  const Case cases[] = {
      {"copies", 4, {{"a", true}, {"b", true}, {"a", false}, {"b", false}, {"c", true}}},
      {"oldest goes",
       2,
       {{"a", true}, {"b", true}, {"c", true}, {"a", true}, {"c", false}, {"b", true}}},
      // A copy does not make its key young again.
      {"copy keeps its age", 2, {{"a", true}, {"b", true}, {"a", false}, {"c", true}, {"a", true}}},
      {"remembers nothing", 0, {{"a", true}, {"a", true}}},
  };
  for (const Case& c : cases) {
    RecentIds ids(c.capacity);
    for (size_t i = 0; i < c.inserts.size(); ++i) {
      EXPECT_EQ(ids.Insert(c.inserts[i].first), c.inserts[i].second) << c.name << " #" << i;
      // The bound holds after every insert, not just at the end; with capacity 0 nothing is ever
      // kept and every key is new.
      EXPECT_LE(ids.size(), c.capacity) << c.name;
    }
  }
}

TEST(DevServerOptions, KeepsTheNewestBatches) {
  Options o = LoopbackOptions();
  o.require_auth = false;
  // Limits what is kept, not what is counted: after five batches Batches() holds a-3 to a-5, while
  // BatchCount() is still 5.
  o.keep_batches = 3;
  Server s(o);
  ASSERT_FALSE(s.Start());
  auto st = Open(s.GRPCAddress(), "");
  for (int i = 1; i <= 5; ++i) {
    pb::MetricsBatch b;
    b.set_agent_id("a-" + std::to_string(i));
    ASSERT_TRUE(st->rw->Write(b));
  }
  ASSERT_TRUE(s.WaitForBatches(5, 5s));
  st->ctx.TryCancel();
  std::vector<std::string> kept;
  for (const Received& r : s.Batches()) kept.push_back(r.batch.agent_id());
  EXPECT_EQ(kept, (std::vector<std::string>{"a-3", "a-4", "a-5"}));
  EXPECT_EQ(s.BatchCount(), 5u);
}

TEST(DevServerActivity, BusiestWindow) {
  using std::chrono::milliseconds;
  // A fixed instant keeps the expected times independent of the clock.
  const std::chrono::system_clock::time_point t0(std::chrono::seconds(1700000000));
  struct Case {
    const char* name;
    std::vector<int> at_ms;  // event times after t0, in any order
    size_t busiest;
    int busiest_from_ms;
  };
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"one", {500}, 1, 500},
      {"window is half-open", {0, 1000, 2000}, 1, 0},
      {"just inside", {0, 999}, 2, 0},
      {"cluster not aligned to whole seconds", {100, 1500, 1600, 2400, 2450, 4000}, 4, 1500},
      {"unordered input", {2450, 4000, 1600, 100, 2400, 1500}, 4, 1500},
      {"first of equal windows wins", {0, 10, 5000, 5010}, 2, 0},
      {"same instant", {7, 7, 7}, 3, 7},
  };
  for (const Case& c : cases) {
    std::vector<std::chrono::system_clock::time_point> times;
    for (int ms : c.at_ms) times.push_back(t0 + milliseconds(ms));
    // The window can start at any event rather than on a grid of whole seconds. From 1500 it
    // covers everything up to but not including 2500, so 1500, 1600, 2400 and 2450 make four;
    // whole seconds would split them into two and two. On a tie the earliest window is reported.
    Spread s = Summarize(times, milliseconds(1000));
    EXPECT_EQ(s.count, c.at_ms.size()) << c.name;
    EXPECT_EQ(s.busiest, c.busiest) << c.name;
    // With no events there are no times to compare, and min_element on an empty vector would
    // return an iterator that must not be dereferenced.
    if (c.busiest == 0) continue;
    EXPECT_EQ(s.busiest_from, t0 + milliseconds(c.busiest_from_ms)) << c.name;
    EXPECT_EQ(s.first, t0 + milliseconds(*std::min_element(c.at_ms.begin(), c.at_ms.end())))
        << c.name;
    EXPECT_EQ(s.last, t0 + milliseconds(*std::max_element(c.at_ms.begin(), c.at_ms.end())))
        << c.name;
  }
}

TEST(DevServerOptions, AdminMustBeLoopback) {
  Options o = LoopbackOptions();
  // Port 0 could be bound on any interface, so the failure comes from the address itself; the
  // message check makes sure it is not some other startup error.
  o.admin_listen = "0.0.0.0:0";
  Server s(o);
  base::Error err = s.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("loopback"), std::string::npos);
}

TEST(DevServerOptions, BatchesAsJSONLines) {
  // The process id keeps test runs going on at the same time from writing to the same file.
  auto path =
      std::filesystem::temp_directory_path() / ("devserver-" + std::to_string(getpid()) + ".jsonl");
  Options o = LoopbackOptions();
  o.require_auth = false;
  o.jsonl_path = path.string();
  {
    // The inner scope destroys the server before the file is read, so nothing is still writing to
    // it.
    Server s(o);
    ASSERT_FALSE(s.Start());
    auto st = Open(s.GRPCAddress(), "");
    pb::MetricsBatch b;
    b.set_agent_id("a-1");
    b.set_batch_id("a-1:42");
    b.set_timestamp_ms(1700000000000);
    // 2^63, one more than a signed 64-bit integer can hold, so a conversion through int64 would
    // show up as a negative number.
    b.add_disks()->set_total_bytes(9223372036854775808ull);
    ASSERT_TRUE(st->rw->Write(b));
    ASSERT_TRUE(s.WaitForBatches(1, 5s));
    st->ctx.TryCancel();
  }
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  json j = json::parse(line);
  EXPECT_EQ(j["agent_id"], "a-1");
  EXPECT_EQ(j["batch_id"], "a-1:42");
  // The protobuf JSON mapping writes 64-bit integers as strings, because many JSON readers store
  // numbers as doubles and would lose digits above 2^53.
  EXPECT_EQ(j["timestamp_ms"], "1700000000000");
  EXPECT_EQ(j["disks"][0]["total_bytes"], "9223372036854775808");
  std::filesystem::remove(path);
}

TEST(DevServerFormat, BatchLine) {
  pb::MetricsBatch b;
  b.set_agent_id("agent-0001");
  b.set_vm_id("vm-0001");
  b.set_timestamp_ms(1700000000123);
  b.mutable_system()->set_cpu_usage_pct(12.34);
  b.mutable_system()->set_mem_usage_pct(50);
  b.add_disks();
  b.add_networks();
  b.add_networks();
  b.add_top_processes();
  auto stamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  // The last argument is the age from which a batch is marked as replayed. At 2 seconds old the
  // line has no suffix; at 252 seconds, which is 4 * 60 + 12, it ends in "(4m12s old)".
  std::string fresh = FormatBatchLine(b, stamp + 2s, 30s);
  EXPECT_EQ(fresh,
            "batch agent=agent-0001 vm=vm-0001 time=2023-11-14T22:13:20.123Z cpu=12.3% "
            "mem=50.0% disks=1 ifaces=2 gpus=0 procs=1");
  EXPECT_EQ(FormatBatchLine(b, stamp + 252s, 30s), fresh + " replayed (4m12s old)");
  // The id field appears only when the batch has one, so lines for batches without an id keep
  // their old shape.
  b.set_batch_id("agent-0001:17");
  EXPECT_EQ(FormatBatchLine(b, stamp + 2s, 30s),
            "batch agent=agent-0001 vm=vm-0001 id=agent-0001:17 time=2023-11-14T22:13:20.123Z "
            "cpu=12.3% mem=50.0% disks=1 ifaces=2 gpus=0 procs=1");
}

TEST(DevServerAdmin, OnlyLoopbackCallersWithJSON) {
  struct Case {
    const char* method;
    const char* host;
    const char* origin;
    const char* type;
    // The expected HTTP status. 415 is for a POST whose media type is not exactly
    // application/json, ignoring case and parameters; 403 is for a Host that is not loopback with
    // the admin port, or an Origin that differs in scheme, host or port. An absent Origin is
    // accepted, and a GET needs no media type.
    int refused;  // 0: taken
  } cases[] = {
      {"POST", "127.0.0.1:8081", "", "application/json", 0},
      {"POST", "localhost:8081", "", "application/json; charset=utf-8", 0},
      {"POST", "LocalHost:8081", "http://localhost:8081", "Application/JSON", 0},
      {"POST", "[::1]:8081", "http://[::1]:8081", "application/json", 0},
      {"POST", "127.0.0.2:8081", "", "application/json", 0},
      {"GET", "127.0.0.1:8081", "", "", 0},
      // What a page on another site, or one whose name was rebound to 127.0.0.1, sends.
      {"POST", "127.0.0.1:8081", "", "text/plain", 415},
      {"POST", "127.0.0.1:8081", "", "application/x-www-form-urlencoded", 415},
      {"POST", "127.0.0.1:8081", "", "", 415},
      {"POST", "127.0.0.1:8081", "", "application/jsonp", 415},
      {"POST", "127.0.0.1:8081", "http://evil.example", "application/json", 403},
      {"POST", "127.0.0.1:8081", "null", "application/json", 403},
      {"POST", "127.0.0.1:8081", "https://127.0.0.1:8081", "application/json", 403},
      {"POST", "127.0.0.1:8081", "http://127.0.0.1:9999", "application/json", 403},
      {"POST", "evil.example:8081", "", "application/json", 403},
      {"GET", "rebound.example:8081", "", "", 403},
      {"GET", "localhost.:8081", "", "", 403},
      {"GET", "127.0.0.1.evil.example:8081", "", "", 403},
      {"GET", "127.0.0.1:80", "", "", 403},
      {"GET", "127.0.0.1", "", "", 403},  // port 80 implied
      {"GET", "127.0.0.1:8081:1", "", "", 403},
      {"GET", "[::1", "", "", 403},
      {"GET", "", "", "", 403},
  };
  for (const auto& c : cases) {
    auto r = CheckAdminRequest(c.method, c.host, c.origin, c.type, 8081);
    EXPECT_EQ(r ? r->status : 0, c.refused)
        << c.method << " Host " << c.host << " Origin " << c.origin << " type " << c.type;
  }
  // A Host without a port means port 80, so the value refused above for 8081 is accepted when the
  // admin listener is on 80.
  EXPECT_FALSE(CheckAdminRequest("GET", "127.0.0.1", "", "", 80));
}

TEST_F(DevServer, AdminRefusesForeignHostsAndOtherBodies) {
  httplib::Client cli(srv_->AdminAddress());
  const std::string token = R"({"token":"planted"})";
  auto r = cli.Post("/admin/tokens", token, "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  // The media type is right this time, so the 403 comes from the Host header alone, even though
  // the connection itself is over loopback.
  r = cli.Post("/admin/tokens", {{"Host", "attacker.example"}}, token, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = cli.Get("/admin/state", {{"Host", "attacker.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  int status = 0;
  Post(srv_->HTTPAddress(), "/api/v1/agent/register", {{"registration_token", "planted"}}, &status);
  EXPECT_EQ(status, 401);  // none of them added the token

  // The same body is taken once the headers are right, which shows that the refusals above were
  // not caused by its content.
  r = cli.Post("/admin/tokens", token, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Accepts the short name in either case, the full enum name, or a bare number, which passes
// through as that enum value. Anything else gives nullopt rather than a default command.
TEST(DevServerFormat, CommandTypes) {
  EXPECT_EQ(ParseCommandType("SET_INTERVAL"), pb::COMMAND_TYPE_SET_INTERVAL);
  EXPECT_EQ(ParseCommandType("restart"), pb::COMMAND_TYPE_RESTART);
  EXPECT_EQ(ParseCommandType("COMMAND_TYPE_FLUSH"), pb::COMMAND_TYPE_FLUSH);
  EXPECT_EQ(ParseCommandType("9"), static_cast<pb::CommandType>(9));
  EXPECT_EQ(ParseCommandType("nonsense"), std::nullopt);
}

}  // namespace
}  // namespace zelqora::devserver
