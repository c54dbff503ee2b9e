// The stream client against the development server run as a process of its own, with gRPC's
// backup poller off as in the agent: when the collector closes the connection while no stream is
// open, nothing in this process reads that close until the client opens its next stream. (With
// the server in the same process, its own pollers would read it: gRPC polls every connection
// of a process from one epoll set.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "tests/e2e/harness.h"
#include "transport/channel_args.h"
#include "transport/client.h"
#include "wal/wal.h"

namespace zelqora {
namespace {

using namespace std::chrono_literals;

// Back-off waits that last until the test lets them go; once let go, none waits.
class GatedSleeper : public transport::Sleeper {
 public:
  bool Sleep(const base::Context& ctx, base::Duration) override {
    // A client being destroyed ends the wait too.
    const uint64_t id = ctx.OnDone([this] { Open(); });
    bool done;
    {
      base::MutexLock lock(mu_);
      ++sleeps_;
      changed_.NotifyAll();
      changed_.Wait(lock, [&] {
        mu_.AssertHeld();
        return open_;
      });
      done = ctx.Done();
    }
    ctx.RemoveOnDone(id);
    return !done;
  }
  void Open() {
    base::MutexLock lock(mu_);
    open_ = true;
    changed_.NotifyAll();
  }
  int Sleeps() {
    base::MutexLock lock(mu_);
    return sleeps_;
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  int sleeps_ ABSL_GUARDED_BY(mu_) = 0;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
};

// Whether this machine's TCP table (/proc/net/tcp) holds a connection in `state` (hex, as the
// table writes it: 01 established) to 127.0.0.1:`port`.
bool ConnectionTo(int port, const std::string& state) {
  std::ifstream in("/proc/net/tcp");
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, st;
    fields >> slot >> local >> rem >> st;
    if (rem == remote && st == state) return true;
  }
  return false;
}

double CPU(const e2e::json& batch) {
  return batch.contains("system") ? batch["system"].value("cpu_usage_pct", -1.0) : -1.0;
}

base::Error SendCPU(transport::GRPCClient& c, double cpu) {
  agent::Metric m;
  m.name = "cpu_usage_pct";
  m.value = cpu;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  base::Error err = c.Send(ctx, {m}, 60s);
  cancel();
  return err;
}

// The collector goes down while the stream is open: the stream ends, and the server closes the
// connection while the client waits to reconnect. The collector is back before the client
// tries: the next stream must open on a fresh connection at the first attempt, not on the one
// that was closed (which gRPC still calls ready until someone reads it, and where a stream dies
// at once with "Broken pipe"), and the batch kept meanwhile arrives on it.
TEST(StreamIdleClose, NextStreamOpensOnAFreshConnection) {
  // As the agent's main does, before anything in this process uses gRPC; set here whatever the
  // environment says, so that the case really runs without the backup poller.
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 1);
  transport::ConfigureGRPCProcess();

  base::log::Capture cap;
  const e2e::fs::path dir = e2e::TestDir();
  e2e::DevServer server(dir, "reg-1", {"--no-auth"});
  auto w = wal::New((dir / "wal").string(), 10);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  std::shared_ptr<wal::WAL> log = w.value();

  GatedSleeper sleeper;
  transport::ClientOptions o;
  o.sleeper = &sleeper;
  o.connect_timeout = 10s;
  config::Config cfg;
  cfg.collector_endpoint = "127.0.0.1:" + std::to_string(server.grpc_port);
  cfg.insecure_dev = true;
  registration::State state;
  state.agent_id = "agent-idle-close";
  auto credentials =
      std::make_shared<registration::Credentials>("", "", (dir / "state.json").string());
  auto made = transport::NewGRPCClient(cfg, state, credentials, log, "", o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::shared_ptr<transport::GRPCClient> client = made.value();

  ASSERT_TRUE(e2e::Eventually([&] { return client->connected(); }));
  ASSERT_FALSE(SendCPU(*client, 1));
  ASSERT_TRUE(e2e::Eventually([&] { return server.Batches().size() == 1; }));
  // Acknowledged: it has left the log.
  ASSERT_TRUE(e2e::Eventually([&] { return log->PendingRecords() == 0; }));

  server.Admin("/admin/mode", {{"collector", "down"}});
  // The stream ended and the client waits to reconnect, with no call open.
  ASSERT_TRUE(e2e::Eventually([&] { return sleeper.Sleeps() == 1; })) << cap.Text();
  // The server's close has reached the client's end of the connection.
  ASSERT_TRUE(e2e::Eventually([&] { return !ConnectionTo(server.grpc_port, "01"); }));
  // No stream to take it: the send fails and the batch stays in the log.
  EXPECT_TRUE(SendCPU(*client, 2));
  ASSERT_EQ(log->PendingRecords(), 1);

  server.Admin("/admin/mode", {{"collector", "up"}});
  sleeper.Open();

  ASSERT_TRUE(e2e::Eventually([&] { return server.Batches().size() == 2; })) << cap.Text();
  EXPECT_EQ(CPU(server.Batches()[1]), 2);
  EXPECT_EQ(cap.Count("grpc: stream established (attempt 2)"), 1) << cap.Text();
  EXPECT_EQ(cap.Count("grpc: stream died after"), 1) << cap.Text();
  EXPECT_EQ(sleeper.Sleeps(), 1) << cap.Text();
  EXPECT_TRUE(client->connected());
  client.reset();
}

}  // namespace
}  // namespace zelqora
