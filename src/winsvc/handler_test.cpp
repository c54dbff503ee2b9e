// The service body against a scripted queue of control requests; the run functions block on
// their stop signal, so nothing here waits on a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "base/mutex.h"

#include "winsvc/winsvc.h"

namespace zelqora::winsvc {
namespace {

// Collects the status reports, and what the run function saw, in one ordered log.
struct Recorder {
  base::Mutex mu;
  std::vector<std::string> events ABSL_GUARDED_BY(mu);
  std::vector<Status> statuses ABSL_GUARDED_BY(mu);

  void Add(std::string e) {
    base::MutexLock lock(mu);
    events.push_back(std::move(e));
  }
  std::function<void(const Status&)> Changes() {
    return [this](const Status& s) {
      base::MutexLock lock(mu);
      statuses.push_back(s);
      events.push_back("status " + std::to_string(s.state));
    };
  }
  std::vector<std::string> Events() {
    base::MutexLock lock(mu);
    return events;
  }
  std::vector<Status> Statuses() {
    base::MutexLock lock(mu);
    return statuses;
  }
};

ChangeRequest Control(uint32_t cmd, Status current = {}) { return ChangeRequest{cmd, 0, current}; }

TEST(ExecuteTest, StopOrShutdownCancelsTheRunAndEndsWithZero) {
  for (uint32_t control : {kControlStop, kControlShutdown}) {
    Recorder rec;
    base::Context seen = base::Context::Background();
    Handler h{[&](const base::Context& stop) {
      seen = stop;
      rec.Add("run started");
      stop.Wait();
      rec.Add("run saw stop");
      // Whatever the run returns after a requested stop, the exit code is 0.
      return base::Error::New("late failure");
    }};
    RequestQueue q;
    q.Push(Control(control));
    auto [specific, code] = h.Execute({"zelqora-vm-agent"}, q, rec.Changes());
    const std::vector<Status> statuses = rec.Statuses();
    EXPECT_FALSE(specific) << control;
    EXPECT_EQ(code, 0u) << control;
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], StartingStatus());
    EXPECT_EQ(statuses[1], (Status{kStateRunning, 5}));
    EXPECT_EQ(statuses[2], (Status{kStateStopPending, 0}));
    // Stopping is reported before the run is told to stop, and Execute returns only after the
    // run has returned.
    const std::vector<std::string> events = rec.Events();
    auto at = [&](const std::string& e) {
      return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(at("status 3"), at("run saw stop"));
    EXPECT_EQ(events.back(), "run saw stop");
    EXPECT_TRUE(seen.Err().Is(base::ErrCanceled()));
  }
}

TEST(ExecuteTest, RunEndingByItself) {
  const base::Error boom = base::Error::New("config: read file: permission denied");
  struct Case {
    const char* name;
    base::Error result;
    bool specific;
    uint32_t code;
  } cases[] = {
      {"success", base::Error(), false, 0},
      {"cancellation", base::ErrCanceled(), false, 0},
      {"wrapped cancellation", base::Wrap("bootstrap: wait for token", base::ErrCanceled()), false,
       0},
      {"failure", boom, true, 1},
      {"wrapped failure", base::Wrap("agent", boom), true, 1},
      {"deadline", base::ErrDeadlineExceeded(), true, 1},
  };
  for (const auto& c : cases) {
    Recorder rec;
    base::Context seen = base::Context::Background();
    Handler h{[&](const base::Context& stop) {
      seen = stop;
      return c.result;
    }};
    RequestQueue q;
    auto [specific, code] = h.Execute({}, q, rec.Changes());
    const std::vector<Status> statuses = rec.Statuses();
    EXPECT_EQ(specific, c.specific) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    ASSERT_EQ(statuses.size(), 3u) << c.name;
    EXPECT_EQ(statuses[0].state, kStateStartPending);
    EXPECT_EQ(statuses[1].state, kStateRunning);
    EXPECT_EQ(statuses[2], StoppingStatus()) << c.name;
    // The stop signal is cancelled once the run is over.
    EXPECT_TRUE(seen.Done()) << c.name;
  }
}

TEST(ExecuteTest, InterrogateEchoesTheCurrentStatusAndOtherControlsAreIgnored) {
  Recorder rec;
  std::atomic<int> runs{0};
  Handler h{[&](const base::Context& stop) {
    ++runs;
    stop.Wait();
    return stop.Err();
  }};
  const Status current{kStateRunning, kAcceptStop | kAcceptShutdown, 7, 9, 0, 0};
  RequestQueue q;
  q.Push(Control(kControlInterrogate, current));
  q.Push(Control(2));   // pause: not accepted
  q.Push(Control(16));  // parameter change: not accepted
  q.Push(Control(kControlStop));
  auto [specific, code] = h.Execute({}, q, rec.Changes());
  const std::vector<Status> statuses = rec.Statuses();
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[2], current);
  EXPECT_EQ(statuses[3], StoppingStatus());
  EXPECT_EQ(runs.load(), 1);
}

TEST(ExecuteTest, StopArrivingWhileRunning) {
  // The control comes from another task while the run is already under way, as the manager's
  // handler delivers it.
  Recorder rec;
  RequestQueue q;
  Handler h{[&](const base::Context& stop) {
    q.Push(Control(kControlStop));
    stop.Wait();
    return stop.Err();
  }};
  auto [specific, code] = h.Execute({}, q, rec.Changes());
  const std::vector<Status> statuses = rec.Statuses();
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[2].state, kStateStopPending);
}

}  // namespace
}  // namespace zelqora::winsvc
