#include "transport/grpc_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test_util.h"
#include "base/mutex.h"

namespace zelqora::transport {
namespace {

using namespace std::chrono_literals;
using base::Eventually;
using Engine = grpc_event_engine::experimental::EventEngine;

// What the closures saw, in the order they ran.
struct Seen {
  base::Mutex mu;
  std::vector<std::string> order ABSL_GUARDED_BY(mu);
  bool off_timer_thread ABSL_GUARDED_BY(mu) = false;
  void Add(Engine& e, std::string what) {
    base::MutexLock lock(mu);
    order.push_back(std::move(what));
    if (!e.IsWorkerThread()) off_timer_thread = true;
  }
  std::vector<std::string> Order() {
    base::MutexLock lock(mu);
    return order;
  }
};

// Closures run one at a time on the timer thread: those given to Run at once and in order,
// timers in the order they fall due, whatever the order they were set in; an overdue timer at
// once.
TEST(TimerThreadEngine, RunsInOrderOnItsThread) {
  auto engine = NewTimerThreadEngine();
  Seen seen;
  EXPECT_FALSE(engine->IsWorkerThread());
  engine->RunAfter(60ms, [&] { seen.Add(*engine, "timer 60ms"); });
  engine->RunAfter(20ms, [&] { seen.Add(*engine, "timer 20ms"); });
  engine->RunAfter(-5ms, [&] { seen.Add(*engine, "timer overdue"); });
  engine->Run([&] { seen.Add(*engine, "run 1"); });
  engine->Run([&] { seen.Add(*engine, "run 2"); });
  ASSERT_TRUE(Eventually([&] { return seen.Order().size() == 5; }));
  const std::vector<std::string> order = seen.Order();
  auto at = [&](const std::string& what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  EXPECT_LT(at("run 1"), at("run 2"));
  EXPECT_LT(at("timer overdue"), at("timer 20ms"));
  EXPECT_LT(at("timer 20ms"), at("timer 60ms"));
  // The runs did not wait for the timers.
  EXPECT_LT(at("run 2"), at("timer 20ms"));
  base::MutexLock lock(seen.mu);
  EXPECT_FALSE(seen.off_timer_thread);
}

// A cancelled timer never runs and what it holds is let go at once; a timer that has run, or a
// handle the engine never gave, cannot be cancelled.
TEST(TimerThreadEngine, Cancel) {
  auto engine = NewTimerThreadEngine();
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran_far{false}, ran_near{false};
  Engine::TaskHandle far = engine->RunAfter(1h, [&ran_far, held] { ran_far = true; });
  Engine::TaskHandle near = engine->RunAfter(0ms, [&] { ran_near = true; });
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(engine->Cancel(far));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(engine->Cancel(far));
  ASSERT_TRUE(Eventually([&] { return ran_near.load(); }));
  EXPECT_FALSE(engine->Cancel(near));
  EXPECT_FALSE(engine->Cancel(Engine::TaskHandle{{-1, -1}}));
  EXPECT_FALSE(ran_far);
}

// gRPC may drop its last reference to the engine inside one of the engine's own closures: the
// engine goes, and closures already handed over still run.
TEST(TimerThreadEngine, DestroyedFromItsOwnClosure) {
  std::shared_ptr<Engine> engine = NewTimerThreadEngine();
  std::atomic<bool> later{false};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> timer_state = held;
  Engine* raw = engine.get();
  raw->Run([raw, &later, e = engine]() mutable {
    raw->Run([&] { later = true; });
    e.reset();  // not the last reference: the closure below holds one
  });
  raw->RunAfter(1h, [held] {});
  held.reset();
  // The last reference goes to a closure, which drops it on the timer thread.
  raw->Run([e = std::move(engine)]() mutable { e.reset(); });
  ASSERT_TRUE(Eventually([&] { return later.load(); }));
  // The timer not yet due is dropped with the engine.
  EXPECT_TRUE(Eventually([&] { return timer_state.expired(); }));
}

// Destroyed from another thread, the engine drops its timers at once; closures handed to Run
// still run.
TEST(TimerThreadEngine, DestroyedFromOutside) {
  std::atomic<int> runs{0};
  auto held = std::make_shared<int>(0);
  {
    auto engine = NewTimerThreadEngine();
    for (int i = 0; i < 100; ++i) engine->Run([&] { ++runs; });
    engine->RunAfter(1h, [held] {});
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(Eventually([&] { return runs == 100; }));
}

}  // namespace
}  // namespace zelqora::transport
