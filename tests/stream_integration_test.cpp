// The stream client against the development server over real gRPC on loopback, with the real
// write-ahead log and the real control-plane client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <nlohmann/json.hpp>

#include "base/eventually_test_util.h"
#include "base/log.h"
#include "base/mutex.h"
#include "cmd/zelqora-agent/agent_commands.h"
#include "cmd/zelqora-agent/exit.h"
#include "tools/devserver/server.h"
#include "transport/client.h"
#include "transport/transport_test_util.h"
#include "wal/wal.h"

namespace zelqora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using transport::GRPCClient;

using base::Eventually;

// gRPC's own reconnect back-off starts at 1 s and grows to 2 min; a test that takes the
// collector down and back would wait on it, so test channels reconnect quickly.
class QuickReconnectDialer : public transport::Dialer {
 public:
  base::Result<std::shared_ptr<grpc::Channel>> Dial(
      const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds) override {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    return grpc::CreateCustomChannel(target, std::move(creds), args);
  }
};

// Every back-off wait the whole delay, so that the log lines name the delays themselves.
class NoSpread : public base::Random {
 public:
  double Unit() override { return 0; }
};

// The owner of a client in these tests: remembers what the client reported.
class RecordedEvents : public transport::ClientEvents {
 public:
  void OnRevoked(const base::Error&) override { revoked = true; }
  std::atomic<bool> revoked{false};
};

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("zelqora-stream-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Join(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter = 0;
  fs::path path_;
};

// A batch big enough (2000 metrics) to fill the flow-control window in a few writes.
agent::Metrics BigBatch() {
  agent::Metrics big;
  for (int i = 0; i < 2000; ++i) {
    agent::Metric m;
    m.name = "process_cpu_pct";
    m.value = i;
    m.labels = agent::Labels{{"pid", std::to_string(i)}, {"name", std::string(100, 'p')}};
    big.push_back(m);
  }
  return big;
}

class StreamIntegration : public ::testing::Test {
 protected:
  void TearDown() override {
    client_.reset();
    if (srv_) srv_->Stop();
  }

  void StartServer(bool require_auth = false) {
    devserver::Options o;
    o.grpc_listen = "127.0.0.1:0";
    o.http_listen = "127.0.0.1:0";
    o.admin_listen = "";
    o.registration_tokens = {"reg-1"};
    o.require_auth = require_auth;
    o.old_after = 1h;
    srv_ = std::make_unique<devserver::Server>(o);
    ASSERT_FALSE(srv_->Start());
  }

  transport::ClientOptions FastOptions() {
    transport::ClientOptions o;
    o.backoff_base = 50ms;
    o.backoff_max = 200ms;
    o.connect_timeout = 2s;
    o.dialer = &dialer_;
    o.random = &no_spread_;
    o.events = &events_;
    o.commands = commands_;
    o.write_stall_limit = write_stall_limit_;
    o.settle_window = settle_window_;
    return o;
  }

  std::shared_ptr<GRPCClient> NewClient(const std::string& endpoint, std::string token,
                                        std::shared_ptr<wal::WAL> wal = nullptr,
                                        std::string api_url = "", std::string refresh = "") {
    config::Config cfg;
    cfg.collector_endpoint = endpoint;
    cfg.insecure_dev = true;
    registration::State state;
    state.agent_id = "agent-it";
    auto credentials = std::make_shared<registration::Credentials>(
        std::move(api_url), std::move(refresh), dir_.Join("state.json"));
    auto c = transport::NewGRPCClient(cfg, state, std::move(credentials), std::move(wal),
                                      std::move(token), FastOptions());
    EXPECT_TRUE(c.ok());
    return c.ok() ? c.value() : nullptr;
  }

  static base::Error SendCPU(GRPCClient& c, double cpu, base::Duration deadline = 2s) {
    agent::Metric m;
    m.name = "cpu_usage_pct";
    m.value = cpu;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
    base::Error err = c.Send(ctx, {m}, 60s);
    cancel();
    return err;
  }

  TempDir dir_;
  QuickReconnectDialer dialer_;
  NoSpread no_spread_;
  RecordedEvents events_;
  std::shared_ptr<transport::testing::RecordingCommands> commands_ =
      std::make_shared<transport::testing::RecordingCommands>();
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<GRPCClient> client_;
  base::Duration write_stall_limit_ = transport::ClientOptions().write_stall_limit;
  base::Duration settle_window_ = transport::ClientOptions().settle_window;
};

TEST_F(StreamIntegration, BearerMetadataOnlyWithAToken) {
  StartServer(/*require_auth=*/true);
  std::string token = srv_->IssueAccessToken("agent-x");
  client_ = NewClient(srv_->GRPCAddress(), token);
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  ASSERT_FALSE(SendCPU(*client_, 1));
  ASSERT_TRUE(srv_->WaitForBatches(1, 5s));
  client_.reset();

  client_ = NewClient(srv_->GRPCAddress(), "");
  ASSERT_TRUE(Eventually([&] { return srv_->Streams().size() >= 2; }));
  auto streams = srv_->Streams();
  EXPECT_EQ(streams[0].authorization, "Bearer " + token);
  EXPECT_EQ(streams[0].agent_id, "agent-x");
  EXPECT_FALSE(streams[1].authorization.has_value());
  EXPECT_NE(streams[1].end_status.find("missing or invalid access token"), std::string::npos);
}

TEST_F(StreamIntegration, ReconnectsAfterTheServerEndsTheStream) {
  base::log::Capture cap;
  StartServer();
  client_ = NewClient(srv_->GRPCAddress(), "t");
  ASSERT_TRUE(srv_->WaitForOpenStreams(1, 5s));
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  // On a busy machine an open attempt may time out before one succeeds: count what happens
  // from here on rather than attempt numbers and delays.
  const int established = cap.Count("grpc: stream established");
  const uint64_t first = srv_->Streams().back().id;
  EXPECT_EQ(srv_->EndStreams("", grpc::Status::OK), 1);
  ASSERT_TRUE(Eventually([&] { return cap.Count("grpc: stream established") == established + 1; }));
  EXPECT_TRUE(cap.Contains("grpc: server closed stream"));
  EXPECT_TRUE(cap.Contains("grpc: stream died after "));
  EXPECT_TRUE(cap.Contains("— backing off "));
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  ASSERT_FALSE(SendCPU(*client_, 5));
  ASSERT_TRUE(srv_->WaitForBatches(1, 5s));
  EXPECT_GT(srv_->Batches().back().stream_id, first);
}

TEST_F(StreamIntegration, OutageBuffersEveryBatchAndReplaysInOrder) {
  base::log::Capture cap;
  StartServer();
  auto w = wal::New(dir_.Join("wal"), 10);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  std::shared_ptr<wal::WAL> log = w.value();
  client_ = NewClient(srv_->GRPCAddress(), "t", log);
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  ASSERT_FALSE(SendCPU(*client_, 1));
  ASSERT_FALSE(SendCPU(*client_, 2));
  ASSERT_TRUE(srv_->WaitForBatches(2, 5s));
  // Both acknowledged: they have left the log.
  ASSERT_TRUE(Eventually([&] { return log->PendingRecords() == 0; }));

  srv_->StopCollector();
  ASSERT_TRUE(Eventually([&] { return !client_->connected(); }));
  size_t streams_before = srv_->Streams().size();
  for (int i = 10; i < 15; ++i) {
    base::Error err = SendCPU(*client_, i);
    EXPECT_EQ(err.Message(), "grpc: no active stream (batch buffered in WAL)");
  }
  // While the collector is down every open attempt fails, observably, and no stream exists.
  ASSERT_TRUE(Eventually([&] { return cap.Count("grpc: open stream attempt") >= 2; }));
  EXPECT_TRUE(cap.Contains("code = Unavailable"));
  EXPECT_FALSE(client_->connected());
  EXPECT_EQ(srv_->Streams().size(), streams_before);
  EXPECT_EQ(client_->errors(), 5);
  // The first two were acknowledged before the outage; the five built during it wait.
  EXPECT_EQ(log->PendingRecords(), 5);

  const int64_t back_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  ASSERT_FALSE(srv_->StartCollector());
  ASSERT_TRUE(srv_->WaitForBatches(7, 10s));
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (5 entries)"); }));
  auto got = srv_->Batches();
  ASSERT_EQ(got.size(), 7u);
  int64_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    const auto& b = got[2 + i].batch;
    EXPECT_EQ(b.system().cpu_usage_pct(), 10 + i);
    EXPECT_GE(b.timestamp_ms(), previous);
    previous = b.timestamp_ms();
    EXPECT_LE(b.timestamp_ms(), back_at_ms);  // the time it was built, during the outage
  }
  EXPECT_EQ(client_->sends(), 7);
  // Every batch leaves the log once the collector acknowledged it: at the latest before it ends
  // the half-closed stream at the stop.
  EXPECT_FALSE(client_->Close());
  // The client's log tells whether the stream held until the stop.
  EXPECT_EQ(client_->WALBytes(), 0) << cap.Text();
  EXPECT_EQ(srv_->Delivery().duplicates, 0) << cap.Text();
}

TEST_F(StreamIntegration, DownCollectorFailsOpenAttemptsAndBacksOff) {
  base::log::Capture cap;
  // A port with nothing listening on it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  client_ = NewClient(endpoint, "t");
  ASSERT_TRUE(Eventually([&] { return cap.Count("grpc: open stream attempt") >= 3; }));
  EXPECT_TRUE(cap.Contains("grpc: open stream attempt 1: rpc error: code = Unavailable"));
  EXPECT_TRUE(cap.Contains("(retry in 50ms)"));
  EXPECT_TRUE(cap.Contains("(retry in 100ms)"));
  EXPECT_FALSE(cap.Contains("grpc: stream established"));
  EXPECT_FALSE(client_->connected());
}

TEST_F(StreamIntegration, RevocationDeletesTheStateFileAndEnds) {
  base::log::Capture cap;
  StartServer(/*require_auth=*/true);
  httplib::Client http(srv_->HTTPAddress());
  auto res =
      http.Post("/api/v1/agent/register", R"({"registration_token":"reg-1"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto reg = nlohmann::json::parse(res->body);
  std::string state = dir_.Join("state.json");
  std::ofstream(state) << "{}";

  client_ = NewClient(srv_->GRPCAddress(), "", nullptr, srv_->HTTPAddress(),
                      reg["refresh_token"].get<std::string>());
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  // The client may see its stream before the server has recorded it.
  ASSERT_TRUE(Eventually([&] { return !srv_->Streams().empty(); }));
  ASSERT_TRUE(srv_->Streams()[0].authorization.has_value());  // the refreshed token

  ASSERT_TRUE(srv_->Revoke(reg["agent_id"].get<std::string>()));
  ASSERT_TRUE(Eventually([&] { return events_.revoked.load(); }));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(
      cap.Contains("grpc: recv error: rpc error: code = Unauthenticated desc = agent revoked"));
  EXPECT_TRUE(cap.Contains("grpc: agent revoked — deleting state and exiting"));
  EXPECT_FALSE(cap.Contains(reg["refresh_token"].get<std::string>()));
}

TEST_F(StreamIntegration, SetIntervalCommandFromTheServer) {
  StartServer();
  client_ = NewClient(srv_->GRPCAddress(), "t");
  ASSERT_TRUE(srv_->WaitForOpenStreams(1, 5s));
  for (const char* ms : {"1000", "abc", "60000"}) {
    metrics::v1::AgentCommand cmd;
    cmd.set_type(metrics::v1::COMMAND_TYPE_SET_INTERVAL);
    (*cmd.mutable_params())["interval_ms"] = ms;
    ASSERT_EQ(srv_->SendCommand("", cmd), 1);
  }
  ASSERT_TRUE(Eventually([&] { return commands_->Seen().size() >= 2; }));
  EXPECT_EQ(commands_->Seen(), (std::vector<std::string>{"interval 1s", "interval 1m0s"}));
}

TEST_F(StreamIntegration, CollectorThatStopsReadingDoesNotHangSend) {
  StartServer();
  auto w = wal::New(dir_.Join("wal"), 100);
  ASSERT_TRUE(w.ok());
  std::shared_ptr<wal::WAL> log = w.value();
  client_ = NewClient(srv_->GRPCAddress(), "t", log);
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  srv_->SetStreamMode(devserver::StreamMode::kStall);

  const agent::Metrics big = BigBatch();
  base::Error err;
  base::Duration slowest{};
  int sent = 0;
  for (; sent < 500 && !err; ++sent) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    err = client_->Send(ctx, big, 60s);
    slowest = std::max<base::Duration>(slowest, std::chrono::steady_clock::now() - start);
    cancel();
  }
  ASSERT_TRUE(err) << "the collector never pushed back";
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_LT(slowest, 3s);
  // The stalled stream was given up (the client may already have opened the next one).
  EXPECT_TRUE(Eventually([&] {
    auto streams = srv_->Streams();
    return !streams.empty() && !streams.front().open;
  }));
  // What the collector did not acknowledge before it stopped reading is still in the log.
  client_.reset();
  EXPECT_EQ(log->PendingRecords() + static_cast<int64_t>(srv_->Delivery().stored), sent);
}

// The stall watch on the machine's clock, with nothing else to wake the connection task: the
// timer set when the write began wakes it at the stall limit, so the stuck write is seen then
// and the stream given up, long before the send's own deadline would cancel it.
TEST_F(StreamIntegration, StuckWriteIsSeenAtTheStallLimit) {
  base::log::Capture cap;
  StartServer();
  write_stall_limit_ = 300ms;
  client_ = NewClient(srv_->GRPCAddress(), "t");
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  srv_->SetStreamMode(devserver::StreamMode::kStall);

  const agent::Metrics big = BigBatch();
  base::Error err;
  base::Duration slowest{};
  for (int sent = 0; sent < 500 && !err; ++sent) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto start = std::chrono::steady_clock::now();
    err = client_->Send(ctx, big, 60s);
    slowest = std::max<base::Duration>(slowest, std::chrono::steady_clock::now() - start);
    cancel();
  }
  ASSERT_TRUE(err) << "the collector never pushed back";
  EXPECT_TRUE(cap.Contains("grpc: a write has not returned for 300ms"));
  EXPECT_TRUE(cap.Contains("grpc: stream no longer trusted"));
  EXPECT_LT(slowest, 10s);  // the stop's flush wait (5 s) at most, not the 20 s deadline
}

// Without acknowledgements a batch leaves the log once the stream stayed healthy for the settle
// window after its write. Nothing but the timer set when the write ended wakes the connection
// task for that, on the machine's clock.
TEST_F(StreamIntegration, UnacknowledgedBatchLeavesTheLogAfterTheWindow) {
  StartServer();
  srv_->SetAck(false);
  settle_window_ = 1s;
  auto w = wal::New(dir_.Join("wal"), 100);
  ASSERT_TRUE(w.ok());
  std::shared_ptr<wal::WAL> log = w.value();
  client_ = NewClient(srv_->GRPCAddress(), "t", log);
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  ASSERT_FALSE(SendCPU(*client_, 1));
  ASSERT_FALSE(SendCPU(*client_, 2));
  ASSERT_TRUE(srv_->WaitForBatches(2, 5s));
  EXPECT_EQ(log->PendingRecords(), 2);  // well within the window
  EXPECT_TRUE(Eventually([&] { return log->PendingRecords() == 0; }, 5s));
}

// The client reports RESTART; the entry point's handler ends the process.
TEST(StreamDeathTest, RestartEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        devserver::Options o;
        o.grpc_listen = "127.0.0.1:0";
        o.http_listen = "";
        o.admin_listen = "";
        o.require_auth = false;
        devserver::Server srv(o);
        if (srv.Start()) std::_Exit(3);
        config::Config cfg;
        cfg.collector_endpoint = srv.GRPCAddress();
        cfg.insecure_dev = true;
        transport::ClientOptions opts;
        opts.events = &cmd::ProcessEndingEvents();
        opts.commands = std::make_shared<cmd::AgentCommands>("/nonexistent/vm-agent.yaml");
        auto c = transport::NewGRPCClient(cfg, {}, nullptr, nullptr, "", opts);
        if (!c.ok() || !srv.WaitForOpenStreams(1, 10s)) std::_Exit(4);
        metrics::v1::AgentCommand restart;
        restart.set_type(metrics::v1::COMMAND_TYPE_RESTART);
        srv.SendCommand("", restart);
        std::this_thread::sleep_for(10s);
        std::_Exit(5);  // RESTART did not end the process
      },
      ::testing::ExitedWithCode(0), "grpc: received RESTART — exiting for systemd restart");
}

}  // namespace
}  // namespace zelqora
