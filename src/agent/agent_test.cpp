#include "agent/agent.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_test_util.h"
#include "agent/record.h"
#include "base/clock_test_util.h"
#include "base/log.h"

namespace zelqora::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeCollector;
using testing::FakeTickers;
using testing::FakeTransport;

Metric M(const std::string& name, double v) { return Metric{name, v, std::nullopt, Now()}; }

// Sets `clock` to the machine's time, where it stands still: deadlines read on it are exact,
// and still near the real time the contexts time out on.
void StopAtNow(base::FakeClock& clock) {
  // Moves the fake clock by its distance from the system clock. From then on it changes only when
  // advanced, so a test can compare deadlines with == instead of a tolerance.
  clock.Advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
      base::SystemClock().Monotonic() - clock.Monotonic()));
}

// Runs an agent on its own thread against fakes; the test drives ticks and flushes.
class AgentHarness {
 public:
  explicit AgentHarness(config::Config cfg = config::Defaults()) {
    StopAtNow(clock);
    collector = std::make_shared<FakeCollector>("cpu", Metrics{M("cpu_usage_pct", 1)});
    registry->Register(collector);
    agent = New(cfg, registry, transport, Options());
  }
  // The options point into the harness itself, so the agent mustn't be used after the harness is
  // gone.
  AgentOptions Options() {
    AgentOptions o;
    o.tickers = &ticker;
    o.clock = &clock;
    return o;
  }
  // Also covers a test that leaves early through a failed ASSERT: destroying a std::thread that is
  // still joinable would end the process.
  ~AgentHarness() { Stop(); }

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The init capture gives the thread its own copy of the context, because the local binding
    // ends when Start returns.
    thread_ = std::thread([this, ctx = ctx] { result = agent->Run(ctx); });
  }
  // May run twice, once from the test and once from the destructor. The second time the thread is
  // no longer joinable, and before Start there is neither a cancel function nor a thread.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Tick() { ticker.Tick(); }

  // The clock and ticker are declared before the agent, which points to them, and so are destroyed
  // after it.
  base::FakeClock clock;
  FakeTickers ticker;
  std::shared_ptr<Registry> registry = NewRegistry(clock);
  std::shared_ptr<FakeCollector> collector;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<Agent> agent;
  // Written by the loop thread when Run returns; read it only after Stop has joined that thread.
  base::Error result;

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(Agent, CollectsAtOnceThenOnTicksAndStopsCleanly) {
  base::log::Capture cap;
  AgentHarness h;
  h.Start();
  h.transport->WaitSends(1);  // the first cycle needs no tick
  h.Tick();
  h.transport->WaitSends(2);
  h.Stop();
  // Run returns the context's error, so an ordinary stop gives ErrCanceled and not an empty error.
  EXPECT_EQ(h.result, base::ErrCanceled());
  EXPECT_TRUE(h.transport->closed);
  EXPECT_TRUE(h.ticker.Stopped());
  EXPECT_EQ(h.ticker.Intervals().front(), 60s);
  EXPECT_EQ(cap.Count("agent: shutting down"), 1);
  // The second send raises the count to 2, which logs nothing, so there is one line for two sends.
  EXPECT_EQ(cap.Count("agent: sent 1 metrics (1 batches since last log)"), 1);
  // Each send carries a 10-second deadline on the agent's monotonic clock.
  for (const auto& deadline : h.transport->Deadlines()) {
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(*deadline, h.clock.Monotonic() + 10s);
  }
}

TEST(Agent, TransportCloseErrorIsLoggedAndRunStillReturnsCancellation) {
  base::log::Capture cap;
  AgentHarness h;
  h.transport->close_err = base::Error::New("already closed");
  h.Start();
  h.transport->WaitSends(1);
  h.Stop();
  EXPECT_EQ(h.result, base::ErrCanceled());
  EXPECT_TRUE(cap.Contains("agent: transport close: already closed"));
}

// For 0 s and -5 s the ticker falls back to 60 s, but the stored interval stays as configured, so
// the deadline is 10 s and not 30 s. 90 s gives 45 s, cut to 30 s. 1 s keeps a 1 s tick because
// Run has no floor, and 1 ns halves to 0 and gets 10 s.
TEST(Agent, IntervalAndDeadlineRules) {
  struct Case {
    base::Duration configured, tick, deadline;
  } cases[] = {
      {0s, 60s, 10s},  {-5s, 60s, 10s}, {1s, 1s, 500ms}, {10s, 10s, 5s},
      {60s, 60s, 30s}, {90s, 90s, 30s}, {1ns, 1ns, 10s},
  };
  for (const auto& c : cases) {
    config::Config cfg = config::Defaults();
    cfg.collect_interval = c.configured;
    AgentHarness h(cfg);
    h.Start();
    h.transport->WaitSends(1);
    h.Stop();
    EXPECT_EQ(h.ticker.Intervals().front(), c.tick) << base::FormatDuration(c.configured);
    auto deadline = h.collector->LastDeadline();
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(*deadline - h.clock.Monotonic(), c.deadline) << base::FormatDuration(c.configured);
  }
  EXPECT_EQ(CollectDeadline(1ns), 10s);
  EXPECT_EQ(CollectDeadline(3ns), 1ns);  // truncated toward zero
}

TEST(Agent, SetIntervalHasAFiveSecondFloorAndResetsTheTicker) {
  base::log::Capture cap;
  AgentHarness h;
  h.agent->SetInterval(1s);  // before Run: only stored
  EXPECT_EQ(h.agent->ConfigSnapshot().collect_interval, 5s);
  h.Start();
  h.transport->WaitSends(1);
  EXPECT_EQ(h.ticker.Intervals().front(), 5s);
  for (base::Duration d : {base::Duration(0), base::Duration(-3s), base::Duration(1s)}) {
    h.agent->SetInterval(d);
  }
  h.agent->SetInterval(42s);
  h.agent->FlushNow();  // the next list goes with the new interval
  h.transport->WaitSends(2);
  h.Stop();
  EXPECT_EQ(h.transport->Intervals().front(), 5s);
  EXPECT_EQ(h.transport->Intervals().back(), 42s);
  // The first 5s is the ticker Run creates from the value stored before it started. The next three
  // are the resets for 0 s, -3 s and 1 s, then comes 42 s. The log also has four 5s lines, but its
  // first comes from the call before Run.
  std::vector<base::Duration> want{5s, 5s, 5s, 5s, 42s};
  EXPECT_EQ(h.ticker.Intervals(), want);
  EXPECT_EQ(cap.Count("agent: collection interval changed to 5s"), 4);
  EXPECT_EQ(cap.Count("agent: collection interval changed to 42s"), 1);
  EXPECT_EQ(h.agent->ConfigSnapshot().collect_interval, 42s);
}

// With the machine's tickers the loop waits for each tick itself: it ticks on the configured
// interval, a new interval moves the next tick, and the stop ends a wait for a distant tick.
TEST(Agent, LoopWaitsForTheMachineTickerItself) {
  auto registry = NewRegistry(base::SystemClock());
  registry->Register(std::make_shared<FakeCollector>("cpu", Metrics{M("cpu_usage_pct", 1)}));
  auto transport = std::make_shared<FakeTransport>();
  config::Config cfg = config::Defaults();
  cfg.collect_interval = 5ms;
  auto agent = New(cfg, registry, transport);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread loop([&, ctx = ctx] { result = agent->Run(ctx); });
  transport->WaitSends(5);  // the first cycle and four ticks
  agent->SetInterval(5s);   // the next tick is 5 s away now
  const size_t sent = transport->Sends();
  EXPECT_FALSE(testing::Eventually([&] { return transport->Sends() > sent + 1; }, 200ms));
  const size_t before_flush = transport->Sends();
  agent->FlushNow();  // a flush is not held up by the wait for the tick
  EXPECT_TRUE(testing::Eventually([&] { return transport->Sends() > before_flush; }));
  const auto stop = std::chrono::steady_clock::now();
  cancel();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
  EXPECT_EQ(result, base::ErrCanceled());
}

TEST(Agent, FlushesCollapseAndEarlyFlushesAreDropped) {
  AgentHarness h;
  h.agent->FlushNow();  // before Run: dropped
  // Block the first send until three flush requests have been made.
  base::Mutex gate_mu;
  base::CondVar gate_cv;
  bool open = false;  // under gate_mu
  // The hook holds the loop thread inside its first send. Without it the loop could take one flush
  // before the next was made, and three requests might give more than one cycle.
  h.transport->SetHook([&] {
    base::MutexLock lock(gate_mu);
    gate_cv.Wait(lock, [&] {
      gate_mu.AssertHeld();
      return open;
    });
  });
  h.Start();
  h.transport->WaitSends(1);
  // All three set the same flag, so a single cycle follows once the gate opens.
  for (int i = 0; i < 3; ++i) h.agent->FlushNow();
  {
    base::MutexLock lock(gate_mu);
    open = true;
  }
  gate_cv.NotifyAll();
  h.transport->WaitSends(2);
  // Make sure no third cycle follows: a tick now gives exactly one more.
  h.Tick();
  h.transport->WaitSends(3);
  // The gate variables are declared after h and so destroyed before it. The loop has to end here,
  // while the hook that refers to them can still use them.
  h.Stop();
  EXPECT_EQ(h.transport->Sends(), 3u);
}

TEST(Agent, SendCountersAndTheirLogLines) {
  base::log::Capture cap;
  AgentHarness h;
  h.transport->FailNext(29);
  h.Start();
  // Waits for each send before the next tick, because ticks made while one is pending would merge
  // and the expected number of sends wouldn't be reached. The last round gives no tick, so no 31st
  // send starts.
  for (size_t i = 1; i <= 30; ++i) {
    h.transport->WaitSends(i);
    if (i < 30) h.Tick();
  }
  h.Stop();
  // Failures 1 to 29 log only the first, as the next line would come at the 30th. The 30th send
  // succeeds and logs the recovery.
  EXPECT_EQ(cap.Count("agent: send error ("), 1);
  EXPECT_EQ(cap.Count("agent: send error (1 consecutive): stream down"), 1);
  EXPECT_EQ(cap.Count("agent: send recovered after 29 failures (sent 1 metrics)"), 1);
  EXPECT_EQ(cap.Count("batches since last log"), 0);  // the recovery resets the count silently
}

TEST(Agent, SuccessLineComesAtTheFirstAnd360thSend) {
  base::log::Capture cap;
  AgentHarness h;
  h.Start();
  for (size_t i = 1; i <= 360; ++i) {
    h.transport->WaitSends(i);
    if (i < 360) h.Tick();
  }
  h.Stop();
  // One line at batch 1 and one at batch 360.
  EXPECT_EQ(cap.Count("batches since last log)"), 2);
  EXPECT_TRUE(cap.Contains("agent: sent 1 metrics (360 batches since last log)"));
}

TEST(Agent, ThirtiethFailureIsLoggedAgain) {
  base::log::Capture cap;
  AgentHarness h;
  // More failures than the 60 sends made, so none of them succeeds and the count never resets.
  // That gives three lines: 1, 30 and 60.
  h.transport->FailNext(1000);
  h.Start();
  for (size_t i = 1; i <= 60; ++i) {
    h.transport->WaitSends(i);
    if (i < 60) h.Tick();
  }
  h.Stop();
  EXPECT_EQ(cap.Count("agent: send error ("), 3);
  EXPECT_TRUE(cap.Contains("agent: send error (30 consecutive)"));
  EXPECT_TRUE(cap.Contains("agent: send error (60 consecutive)"));
}

TEST(Agent, StopWakeUpThatRunsLateFindsNoAgent) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Mutex mu;
  base::CondVar cv;
  bool entered = false, agent_gone = false;  // under mu
  // Registered before Run's own wake-up, so the cancelling thread runs it first and is held.
  ctx.OnDone([&] {
    base::MutexLock lock(mu);
    entered = true;
    cv.NotifyAll();
    cv.Wait(lock, [&] {
      mu.AssertHeld();
      return agent_gone;
    });
  });
  FakeTickers ticker;
  auto transport = std::make_shared<FakeTransport>();
  auto registry = NewRegistry();
  registry->Register(std::make_shared<FakeCollector>("cpu", Metrics{M("cpu_usage_pct", 1)}));
  AgentOptions o;
  o.tickers = &ticker;
  auto a = New(config::Defaults(), registry, transport, o);
  std::thread loop([&, ctx = ctx] { (void)a->Run(ctx); });  // ends by the cancel below
  transport->WaitSends(1);
  std::thread canceller([&, cancel = cancel] { cancel(); });
  {
    base::MutexLock lock(mu);
    cv.Wait(lock, [&] {
      mu.AssertHeld();
      return entered;
    });
  }
  // The loop sees the stop on its next wake-up, a tick, and returns; the agent goes.
  ticker.Tick();
  loop.join();
  std::weak_ptr<Agent> weak = a;
  a.reset();
  EXPECT_TRUE(weak.expired());
  {
    base::MutexLock lock(mu);
    agent_gone = true;
  }
  cv.NotifyAll();
  canceller.join();  // Run's wake-up has run by now, after the agent was destroyed
}

TEST(Agent, NoMetricsMeansNoSend) {
  base::log::Capture cap;
  AgentHarness h;
  h.collector->fail = true;
  auto other = std::make_shared<FakeCollector>("memory", Metrics{});
  other->fail = true;
  h.registry->Register(other);
  h.Start();
  // With no send to wait for, the test polls the log to learn that the first cycle is over.
  ASSERT_TRUE(testing::Eventually([&] { return cap.Contains("agent: no metrics collected"); }));
  h.Tick();
  h.Stop();
  EXPECT_EQ(h.transport->Sends(), 0u);
  // At least one, not exactly two: a stop wins over a pending tick, so the second cycle may not
  // happen.
  EXPECT_GE(cap.Count("agent: no metrics collected"), 1);
  EXPECT_GE(cap.Count("collector \"cpu\" error: boom"), 1);
  EXPECT_GE(cap.Count("collector \"memory\" error: boom"), 1);
}

TEST(Registry, FirstOfANameWinsAndUnavailableCollectorsAreSkipped) {
  base::log::Capture cap;
  auto reg = NewRegistry();
  auto first = std::make_shared<FakeCollector>("cpu", Metrics{M("a", 1), M("b", 2)});
  auto dup = std::make_shared<FakeCollector>("cpu", Metrics{M("dup", 3)});
  auto off = std::make_shared<FakeCollector>("gpu", Metrics{M("g", 4)});
  off->available = false;
  reg->Register(first);
  reg->Register(dup);
  reg->Register(off);
  // gpu is listed although it's unavailable: that keeps a collector from being called, not from
  // being registered.
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"cpu", "gpu"}));
  Metrics got = reg->CollectAll(base::Context::Background(), 1s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[1].name, "b");
  EXPECT_EQ(dup->calls.load(), 0);
  EXPECT_EQ(off->calls.load(), 0);
  // Neither the duplicate nor the unavailable collector leaves a log line.
  EXPECT_TRUE(cap.Text().empty());
}

// Waits for the end of its context and reports why it ended: only the deadline or a stop ends
// that wait, so it declares that it may block.
class WaitingCollector : public Collector {
 public:
  bool Available() override { return true; }
  std::string Name() const override { return "slow"; }
  Pace Pacing() const override { return Pace::kMayBlock; }
  base::Result<Metrics> Collect(const base::Context& ctx) override {
    ctx.Wait();
    return ctx.Err();
  }
};

// The cycle's deadline is fired by the registry itself: a collector that waits on its context
// is released at the deadline (or when the agent stops), and the others' lists still arrive.
TEST(Registry, DeadlineAndStopReachCollectorsThatWait) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "deadline");
    base::log::Capture cap;
    auto reg = NewRegistry();
    reg->Register(std::make_shared<WaitingCollector>());
    reg->Register(std::make_shared<FakeCollector>("memory", Metrics{M("m", 1)}));
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    std::thread stopper;
    if (stop) stopper = std::thread([c = cancel] { c(); });
    const auto start = std::chrono::steady_clock::now();
    // The one-hour limit leaves the cancel as the only thing that can end the stop case in
    // reasonable time. The other case has no stopper, so the 50 ms deadline must release the
    // collector.
    Metrics got = reg->CollectAll(parent, stop ? 1h : 50ms);
    // Joins before the ASSERT below, which returns on failure and would otherwise destroy a
    // joinable thread.
    if (stopper.joinable()) stopper.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "m");
    if (stop) {
      EXPECT_TRUE(cap.Contains("collector \"slow\" error: context canceled"));
    } else {
      // Checks only that the registry didn't give up early. An upper bound would depend on how
      // busy the machine is.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
      EXPECT_TRUE(cap.Contains("collector \"slow\" error: context deadline exceeded"));
    }
    cancel();
  }
}

// Notes the thread it ran on and what its context said when it started; takes `takes` of the
// clock's time.
class PacedCollector : public Collector {
 public:
  PacedCollector(std::string name, Pace pace, base::FakeClock& clock, base::Duration takes = {})
      : name_(std::move(name)), pace_(pace), clock_(clock), takes_(takes) {}
  bool Available() override { return true; }
  std::string Name() const override { return name_; }
  Pace Pacing() const override { return pace_; }
  base::Result<Metrics> Collect(const base::Context& ctx) override {
    thread = std::this_thread::get_id();
    ended_at_start = ctx.Done();
    clock_.Advance(takes_);
    return Metrics{M(name_, 1)};
  }
  std::thread::id thread;
  bool ended_at_start = false;

 private:
  std::string name_;
  Pace pace_;
  base::FakeClock& clock_;
  base::Duration takes_;
};

// Quick collectors run on the collecting thread in registration order, a window collector after
// them, one that may block on a thread of its own. One that runs past the deadline leaves the
// collectors after it an ended context; every list still arrives.
TEST(Registry, RunsCollectorsByPace) {
  base::FakeClock clock;
  // Ahead of the machine's clock, which a new context's deadline is also checked against.
  clock.Advance(std::chrono::steady_clock::now().time_since_epoch());
  auto reg = NewRegistry(clock);
  using Pace = Collector::Pace;
  auto window = std::make_shared<PacedCollector>("cpu", Pace::kWindow, clock);
  auto blocks = std::make_shared<PacedCollector>("gpu", Pace::kMayBlock, clock);
  auto slow = std::make_shared<PacedCollector>("memory", Pace::kQuick, clock, 2s);
  auto after = std::make_shared<PacedCollector>("disk", Pace::kQuick, clock);
  for (const auto& c : {window, blocks, slow, after}) reg->Register(c);
  Metrics got = reg->CollectAll(base::Context::Background(), 1s);
  std::multiset<std::string> names;
  for (const auto& m : got) names.insert(m.name);
  EXPECT_EQ(names, (std::multiset<std::string>{"cpu", "gpu", "memory", "disk"}));
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(slow->thread, here);
  EXPECT_EQ(after->thread, here);
  EXPECT_EQ(window->thread, here);
  EXPECT_NE(blocks->thread, here);
  EXPECT_FALSE(slow->ended_at_start);
  EXPECT_TRUE(after->ended_at_start);
  EXPECT_TRUE(window->ended_at_start);
  // The in-turn groups come in the order they ran.
  std::vector<std::string> in_turn;
  for (const auto& m : got) {
    if (m.name != "gpu") in_turn.push_back(m.name);
  }
  EXPECT_EQ(in_turn, (std::vector<std::string>{"memory", "disk", "cpu"}));
}

TEST(RuntimeRestartFields, ReportsGroupsInTableOrder) {
  config::Config base_cfg = config::Defaults();
  struct Case {
    std::function<void(config::Config&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {[](config::Config&) {}, {}},
      {[](config::Config& c) {
         // Both of these are applied without a restart, so no group is reported.
         c.collect_interval = 1s;
         c.logging.level = "debug";
       },
       {}},
      {[](config::Config& c) { c.region = "eu"; }, {"identity"}},
      {[](config::Config& c) { c.cmp_api_url = "x"; }, {"endpoints"}},
      {[](config::Config& c) { c.insecure_dev = true; }, {"credentials/security"}},
      {[](config::Config& c) { c.collectors["gpu"] = "True"; }, {"collectors"}},
      {[](config::Config& c) { c.process.sort_by = "memory"; }, {"process"}},
      {[](config::Config& c) { c.logging.format = "text"; }, {"logging.format"}},
      {[](config::Config& c) {
         // push_interval is set first but reported second: the order comes from the table, not
         // from the change.
         c.push_interval = 1s;
         c.wal.max_size_mb = 1;
       },
       {"wal", "push_interval"}},
      {[](config::Config& c) {
         // Three changed fields give two groups, since agent_id and vm_id both belong to identity.
         c.agent_id = "a";
         c.vm_id = "v";
         c.collector_endpoint = "e";
       },
       {"identity", "endpoints"}},
  };
  for (const auto& c : cases) {
    config::Config changed = base_cfg;
    c.change(changed);
    EXPECT_EQ(RuntimeRestartFields(base_cfg, changed), c.want);
  }
}

TEST(Agent, ApplyRuntimeConfigSetsIntervalAndLevelOnly) {
  base::log::Capture cap;
  config::Config running = config::Defaults();
  running.agent_id = "from-state";
  // This agent is never run, so it has no ticker and the call changes only the stored
  // configuration.
  auto a = New(running, NewRegistry(), std::make_shared<FakeTransport>());
  config::Config file = config::Defaults();
  file.collect_interval = 2s;
  file.logging.level = "debug";
  file.wal.max_size_mb = 5;
  auto groups = a->ApplyRuntimeConfig(file);
  // identity appears because the file has the default agent_id, not the one taken from state. The
  // interval and level differ too but aren't restart groups.
  EXPECT_EQ(groups, (std::vector<std::string>{"identity", "wal"}));
  config::Config now = a->ConfigSnapshot();
  EXPECT_EQ(now.collect_interval, 5s);
  EXPECT_EQ(now.logging.level, "debug");
  EXPECT_EQ(now.wal.max_size_mb, 100);  // restart-only settings keep their running values
  EXPECT_EQ(now.agent_id, "from-state");
  EXPECT_TRUE(cap.Contains("agent: collection interval changed to 5s"));
}

}  // namespace
}  // namespace zelqora::agent
