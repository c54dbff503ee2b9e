// Delivery through the real stream client and an in-process collector, in the ways a collector or
// the network fails: every batch the agent built arrives, at least once without
// acknowledgements and exactly once with them, and the log is empty once all is over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "base/eventually_test_util.h"
#include "base/log.h"
#include "tools/devserver/server.h"
#include "transport/channel_args.h"
#include "transport/client.h"
#include "transport/pb.h"
#include "wal/wal_test_util.h"
#include "wal/wal.h"

namespace zelqora {
namespace {

using namespace std::chrono_literals;
using base::Eventually;
namespace pb = transport::pb;

// A TCP relay on loopback between the agent and the collector that can turn into a black hole:
// it keeps the connections but passes nothing on, as a network that drops every packet does
// (the agent's writes are still taken by its kernel). Break() then resets every connection, as
// a timeout finally does.
class Relay {
 public:
  explicit Relay(std::string target_port) : target_port_(std::stoi(target_port)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    ::close(listen_fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void BlackHole(bool on) { black_hole_ = on; }
  void Break() { break_ = true; }

 private:
  static void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  void Loop() {
    char buf[65536];
    while (!stop_) {
      if (break_.exchange(false)) {
        for (auto& [a, b] : pairs_) {
          Reset(a);
          Reset(b);
        }
        pairs_.clear();
      }
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      if (!black_hole_) {
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int in = ::accept(listen_fd_, nullptr, nullptr);
        int out = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_port_));
        if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs_.emplace_back(in, out);
        } else {
          if (in >= 0) ::close(in);
          ::close(out);
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& pair = pairs_[(i - 1) / 2];
        const int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          Reset(pair.first);
          Reset(pair.second);
          pair = {-1, -1};
        }
      }
      std::erase_if(pairs_, [](const auto& p) { return p.first < 0; });
    }
  }

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, black_hole_{false}, break_{false};
  std::vector<std::pair<int, int>> pairs_;  // relay thread only
  std::thread thread_;
};

class QuickReconnectDialer : public transport::Dialer {
 public:
  base::Result<std::shared_ptr<grpc::Channel>> Dial(
      const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds) override {
    grpc::ChannelArguments args = transport::CollectorChannelArguments();
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    return grpc::CreateCustomChannel(target, std::move(creds), args);
  }
};

struct Shape {
  const char* name;
  // Runs the failure; `send` builds and sends the next batch, `restart` ends the agent as a
  // kill does and starts it again on the same log.
  std::function<void(struct World&)> run;
};

struct World {
  std::unique_ptr<devserver::Server> srv;
  std::unique_ptr<Relay> relay;
  wal::TempDir dir;
  std::shared_ptr<wal::WAL> log;
  std::shared_ptr<transport::GRPCClient> client;
  QuickReconnectDialer dialer;
  std::atomic<int> built{0};
  transport::ClientOptions opts;

  void Start(bool ack) {
    devserver::Options o;
    o.grpc_listen = "127.0.0.1:0";
    o.http_listen = "";
    o.admin_listen = "";
    o.require_auth = false;
    o.ack = ack;
    srv = std::make_unique<devserver::Server>(o);
    ASSERT_FALSE(srv->Start());
    const std::string addr = srv->GRPCAddress();
    relay = std::make_unique<Relay>(addr.substr(addr.rfind(':') + 1));
    opts.backoff_base = 20ms;
    opts.backoff_max = 100ms;
    opts.reconnect_spread = 0s;
    opts.connect_timeout = 2s;
    opts.stop_flush_timeout = 500ms;
    opts.replay_rate = 40;
    opts.replay_burst = 4;
    opts.dialer = &dialer;
    StartAgent();
  }
  void StartAgent() {
    auto w = wal::New(dir.path() + "/wal", 10);
    ASSERT_TRUE(w.ok()) << w.error();
    log = *w;
    config::Config cfg;
    cfg.collector_endpoint = relay->Address();
    cfg.insecure_dev = true;
    registration::State as;
    as.agent_id = "agent-d";
    auto c = transport::NewGRPCClient(cfg, as, nullptr, log, "", opts);
    ASSERT_TRUE(c.ok());
    client = *c;
  }
  // As kill -9 leaves things: the stream torn down without a half-close, the log as written.
  void Kill() {
    client.reset();
    log.reset();
  }
  void Send(size_t size = 1, base::Duration deadline = 300ms) {
    ++built;
    agent::Metrics metrics;
    agent::Metric m;
    m.name = "cpu_usage_pct";
    m.value = built;
    metrics.push_back(m);
    for (size_t i = 1; i < size; ++i) {
      agent::Metric p;
      p.name = "process_cpu_pct";
      p.value = static_cast<double>(i);
      p.labels = agent::Labels{{"pid", std::to_string(i)}, {"name", std::string(100, 'p')}};
      metrics.push_back(p);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
    (void)client->Send(ctx, metrics, 1s);  // an error only means the batch waits in the log
    cancel();
  }
  void Connected() { ASSERT_TRUE(Eventually([&] { return client->connected(); }, 10s)); }
  // How many times each batch (by its number) was stored.
  std::map<int, int> Stored() const {
    std::map<int, int> n;
    for (const auto& r : srv->Batches()) ++n[static_cast<int>(r.batch.system().cpu_usage_pct())];
    return n;
  }
  bool AllArrived() const {
    auto n = Stored();
    for (int i = 1; i <= built; ++i) {
      if (n[i] == 0) return false;
    }
    return true;
  }
};

const Shape kShapes[] = {
    {"stops reading, then dies",
     [](World& w) {
       w.Connected();
       w.Send();
       w.srv->SetStreamMode(devserver::StreamMode::kStall);
       for (int i = 0; i < 5; ++i) w.Send();
       w.srv->StopCollector();
       w.srv->SetStreamMode(devserver::StreamMode::kNormal);
       ASSERT_FALSE(w.srv->StartCollector());
       w.Connected();
       w.Send();
     }},
    {"ends the stream in the middle of a replay",
     [](World& w) {
       w.Connected();
       w.srv->StopCollector();
       ASSERT_TRUE(Eventually([&] { return !w.client->connected(); }));
       for (int i = 0; i < 30; ++i) w.Send();
       ASSERT_FALSE(w.srv->StartCollector());
       ASSERT_TRUE(w.srv->WaitForBatches(8, 10s));
       w.srv->EndStreams("", grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
       w.Connected();
       w.Send();
     }},
    {"half-open connection",
     [](World& w) {
       w.Connected();
       w.Send();
       w.relay->BlackHole(true);
       for (int i = 0; i < 5; ++i) w.Send();
       w.relay->Break();
       w.relay->BlackHole(false);
       ASSERT_TRUE(Eventually([&] { return !w.client->connected(); }));
       w.Connected();
       w.Send();
     }},
    {"stop while a write is blocked",
     [](World& w) {
       w.Connected();
       w.srv->SetStreamMode(devserver::StreamMode::kStall);
       // Large batches fill the flow-control window until a write blocks; the stop comes while
       // it does.
       std::thread writer([&] {
         for (int i = 0; i < 40 && w.client->connected(); ++i) w.Send(2000, 30s);
       });
       // Blocked: no batch is built for a while (flow control is a state of the network, so
       // this waits on it).
       int seen = -1;
       ASSERT_TRUE(Eventually(
           [&] {
             const int now = w.built;
             const bool still = now == seen && now > 1;
             seen = now;
             return still;
           },
           20s, 300ms));
       EXPECT_FALSE(w.client->Close());
       writer.join();
       w.srv->SetStreamMode(devserver::StreamMode::kNormal);
       w.Kill();
       w.StartAgent();
       w.Connected();
       w.Send();
     }},
    {"kill -9 after an append",
     [](World& w) {
       w.Connected();
       for (int i = 0; i < 5; ++i) w.Send();
       w.srv->SetStreamMode(devserver::StreamMode::kStall);
       for (int i = 0; i < 3; ++i) w.Send();
       w.Kill();
       w.srv->SetStreamMode(devserver::StreamMode::kNormal);
       w.StartAgent();
       w.Connected();
       w.Send();
     }},
    {"acknowledges without having announced it, then dies",
     [](World& w) {
       // A confused or half-upgraded collector: it does not answer the request for
       // acknowledgements, and names in ACKs batches it never read.
       const bool ack = w.srv->Ack();
       w.Connected();
       w.Send();
       ASSERT_TRUE(w.srv->WaitForBatches(1, 10s));
       const uint64_t old = w.srv->Streams().back().id;
       w.srv->SetAck(false);
       w.srv->EndStreams("", grpc::Status(grpc::StatusCode::UNAVAILABLE, "upgrading"));
       ASSERT_TRUE(Eventually([&] {
         auto streams = w.srv->Streams();
         return streams.back().id != old && streams.back().open && !w.srv->Streams()[0].open;
       }));
       w.Connected();
       w.Send();
       ASSERT_TRUE(Eventually([&] { return w.AllArrived(); }, 10s));
       // Batch k is the k-th batch id of the run.
       const std::string any = w.srv->Batches().back().batch.batch_id();
       const std::string prefix = any.substr(0, any.rfind('-') + 1);
       w.srv->SetStreamMode(devserver::StreamMode::kStall);
       std::string ids = prefix + std::to_string(w.built.load());
       for (int i = 0; i < 5; ++i) {
         w.Send();
         ids += "," + prefix + std::to_string(w.built.load());
       }
       pb::AgentCommand acked;
       acked.set_type(pb::COMMAND_TYPE_ACK);
       (*acked.mutable_params())["batch_ids"] = ids;
       ASSERT_TRUE(Eventually([&] { return w.srv->SendCommand("", acked) == 1; }));
       ASSERT_TRUE(Eventually([&] { return w.client->unannounced_acks() == 1; }));
       w.srv->StopCollector();
       w.srv->SetStreamMode(devserver::StreamMode::kNormal);
       w.srv->SetAck(ack);
       ASSERT_FALSE(w.srv->StartCollector());
       w.Connected();
       w.Send();
     }},
    {"sends a command that does not decode",
     [](World& w) {
       w.Connected();
       for (int i = 0; i < 3; ++i) w.Send();
       ASSERT_TRUE(w.srv->WaitForBatches(3, 10s));  // the collector has admitted the stream
       const uint64_t first = w.srv->Streams().back().id;
       pb::AgentCommand flush;
       flush.set_type(pb::COMMAND_TYPE_FLUSH);
       (*flush.mutable_params())["note"] = "\xff\xfe";  // not UTF-8
       // The stream may be the agent's before the collector has admitted it.
       ASSERT_TRUE(Eventually([&] { return w.srv->SendCommand("", flush) == 1; }));
       // The agent ends that stream and opens another.
       ASSERT_TRUE(Eventually([&] {
         auto streams = w.srv->Streams();
         return streams.back().id != first && streams.front().id == first && !streams.front().open;
       }));
       w.Connected();
       w.Send();
     }},
};

// Every replay that began has ended.
bool ReplaysEnded(const base::log::Capture& cap) {
  return cap.Count("grpc: replaying ") == cap.Count("grpc: WAL replay complete") +
                                              cap.Count("grpc: WAL replay aborted") +
                                              cap.Count("grpc: WAL replay send failed");
}

class Delivery : public ::testing::TestWithParam<bool> {};

TEST_P(Delivery, EveryBatchArrivesInEveryFailureShape) {
  const bool ack = GetParam();
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    base::log::Capture cap;
    World w;
    w.Start(ack);
    shape.run(w);
    ASSERT_TRUE(Eventually([&] { return w.AllArrived(); }, 20s)) << cap.Text();
    // What an unfinished replay has not sent again yet stays in the log, rightly: let it end.
    ASSERT_TRUE(Eventually([&] { return ReplaysEnded(cap); }, 20s)) << cap.Text();
    EXPECT_FALSE(w.client->Close());
    auto stored = w.Stored();
    int copies = 0;
    for (int i = 1; i <= w.built; ++i) {
      copies += stored[i] - 1;
      // With acknowledgements the collector names what it stored and drops what it has.
      if (ack) {
        EXPECT_EQ(stored[i], 1) << "batch " << i << "\n" << cap.Text();
      }
    }
    // Once the last stream ended with our half-close answered, nothing is left to send.
    EXPECT_EQ(w.log->PendingRecords(), 0) << cap.Text();
    // The cost without acknowledgements: copies of what an ambiguous failure may have lost.
    std::printf("delivery: %s, acknowledgements %s: %d built, %d copies\n", shape.name,
                ack ? "on" : "off", w.built.load(), copies);
    w.client.reset();
    w.srv->Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Acknowledgements, Delivery, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// An outage in which nothing reached a collector sends every batch exactly once, acknowledged
// or not.
TEST_P(Delivery, CleanOutageHasNoCopies) {
  base::log::Capture cap;
  World w;
  w.Start(GetParam());
  w.Connected();
  w.srv->StopCollector();
  ASSERT_TRUE(Eventually([&] { return !w.client->connected(); }));
  for (int i = 0; i < 10; ++i) w.Send();
  ASSERT_FALSE(w.srv->StartCollector());
  ASSERT_TRUE(Eventually([&] { return w.AllArrived(); }, 20s)) << cap.Text();
  EXPECT_FALSE(w.client->Close());
  for (const auto& [batch, n] : w.Stored()) EXPECT_EQ(n, 1) << "batch " << batch;
  EXPECT_EQ(w.client->resent(), 0);
  EXPECT_EQ(w.log->PendingRecords(), 0);
}

}  // namespace
}  // namespace zelqora
