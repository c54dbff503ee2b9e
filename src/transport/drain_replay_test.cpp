// The agent loop and the stream client share one write-ahead log: the loop drains it after a
// good send, the client replays it on every new stream. Every cycle buffered during an outage
// must reach the collector exactly once, with the time it was taken.
#include <gtest/gtest.h>

#include <map>

#include "agent/agent.h"
#include "agent/agent_test_util.h"
#include "base/log.h"
#include "transport/client.h"
#include "transport/transport_test_util.h"

namespace zelqora::transport {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeWAL;
using testing::Harness;
using testing::StreamState;

// One metric per cycle whose value is the cycle's number.
class CountingCollector : public agent::Collector {
 public:
  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context&) override {
    agent::Metric m;
    m.name = "cpu_usage_pct";
    m.value = ++cycles;
    return agent::Metrics{m};
  }
  std::string Name() const override { return "cpu"; }
  std::atomic<int> cycles{0};
};

// A gate a test opens once.
struct Gate {
  base::Mutex mu;
  base::CondVar cv;
  bool reached ABSL_GUARDED_BY(mu) = false;
  bool open ABSL_GUARDED_BY(mu) = false;

  void Pass() {
    base::MutexLock lock(mu);
    reached = true;
    cv.NotifyAll();
    cv.Wait(lock, [&] {
      mu.AssertHeld();
      return open;
    });
  }
  bool Reached() {
    base::MutexLock lock(mu);
    return reached;
  }
  void Open() {
    base::MutexLock lock(mu);
    open = true;
    cv.NotifyAll();
  }
};

TEST(DrainAndReplay, EveryBufferedCycleArrivesOnceWithItsOwnTime) {
  base::log::Capture cap;
  auto wal = std::make_shared<FakeWAL>();
  Harness h;
  h.clock.Advance(std::chrono::hours(24 * 365 * 50));  // a wall time worth stamping
  // The collector is down for the first attempt; the second waits until the test lets it up.
  Gate up;
  h.free_sleeps = 1;
  h.open_result = [&](int n) {
    if (n == 1) return base::Error::New("down");
    up.Pass();
    return base::Error();
  };
  // The replay is held right after it read the log, while the agent loop goes on.
  Gate replay_read;
  std::atomic<int> snapshots{0};
  wal->after_snapshot = [&] {
    if (snapshots++ == 0) replay_read.Pass();
  };
  auto client = NewGRPCClient(testing::TestConfig(), wal, "tok", "", "", h.Options());
  ASSERT_TRUE(client.ok());

  agent::testing::FakeTickers ticker;
  auto registry = agent::NewRegistry(h.clock);
  auto collector = std::make_shared<CountingCollector>();
  registry->Register(collector);
  agent::AgentOptions ao;
  ao.tickers = &ticker;
  auto a = agent::New(testing::TestConfig(), registry, *client, wal, ao);
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { a->Run(ctx); });

  // Two cycles during the outage.
  ASSERT_TRUE(Eventually([&] { return cap.Contains("agent: send error (1 consecutive)"); }));
  h.clock.Advance(60s);
  ticker.Tick();
  // What the outage stamped each cycle with.
  std::map<double, int64_t> stamped;
  ASSERT_TRUE(Eventually([&] {
    stamped.clear();
    for (const std::string& r : wal->Records()) {
      pb::MetricsBatch b;
      if (b.ParseFromString(r) && b.has_system()) {
        stamped[b.system().cpu_usage_pct()] = b.timestamp_ms();
      }
    }
    return stamped.size() == 2;
  }));
  ASSERT_EQ(stamped.size(), 2u);

  // The collector is back; while the replay is held, the loop runs two good cycles.
  up.Open();
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return replay_read.Reached(); }));
  auto written = [&](double cpu) {
    int n = 0;
    for (const auto& b : st->Written()) n += b.system().cpu_usage_pct() == cpu;
    return n;
  };
  for (int cycle = 3; cycle <= 4; ++cycle) {
    h.clock.Advance(60s);
    ticker.Tick();
    ASSERT_TRUE(Eventually([&] { return written(cycle) == 1; })) << "cycle " << cycle;
  }
  replay_read.Open();
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete"); }));
  // One more cycle: its drain, if any, comes after the replay.
  h.clock.Advance(60s);
  ticker.Tick();
  ASSERT_TRUE(Eventually([&] { return written(5) == 1; }));
  stop();
  loop.join();

  for (double cycle : {1, 2}) {
    EXPECT_EQ(written(cycle), 1) << "cycle " << cycle;
    for (const auto& b : st->Written()) {
      if (b.system().cpu_usage_pct() == cycle) {
        EXPECT_EQ(b.timestamp_ms(), stamped[cycle]) << "cycle " << cycle;
      }
    }
  }
  for (double cycle : {3, 4, 5}) EXPECT_EQ(written(cycle), 1) << "cycle " << cycle;
  EXPECT_TRUE(wal->Records().empty());
}

}  // namespace
}  // namespace zelqora::transport
