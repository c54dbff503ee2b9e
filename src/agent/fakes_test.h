#pragma once
// Fakes for the agent loop's seams: collectors, transport, write-ahead log and ticker.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/eventually.h"

namespace zelqora::agent::testing {

using namespace std::chrono_literals;

using base::Eventually;

// Returns the same metrics on each call, or an error while `fail` is set; `calls` counts failed
// collections too.
class FakeCollector : public Collector {
 public:
  FakeCollector(std::string name, Metrics out) : name_(std::move(name)), out_(std::move(out)) {}
  bool Available() override { return available; }
  base::Result<Metrics> Collect(const base::Context& ctx) override {
    ++calls;
    last_deadline = ctx.Deadline();
    if (fail) return base::Error::New("boom");
    return out_;
  }
  std::string Name() const override { return name_; }

  bool available = true;
  bool fail = false;
  std::atomic<int> calls{0};
  std::optional<base::MonoTime> last_deadline;

 private:
  std::string name_;
  Metrics out_;
};

// Records every list it is sent; fails while `fail` is set. Waiters block until a number of
// sends has happened.
class FakeTransport : public Transport {
 public:
  base::Error Send(const base::Context& ctx, const Metrics& m) override {
    std::unique_lock<std::mutex> lock(mu);
    // Recorded before the outcome is chosen, so `sent` holds failed attempts too, and its size is
    // this send's 1-based number. With fail_from_send = 3, two sends succeed and the third fails;
    // 0 turns that rule off.
    sent.push_back(m);
    deadlines.push_back(ctx.Deadline());
    base::Error err;
    if (fail_next > 0) {
      --fail_next;
      err = base::Error::New("stream down");
    } else if (fail_from_send > 0 && static_cast<int>(sent.size()) >= fail_from_send) {
      err = base::Error::New("stream down");
    }
    if (err)
      ++failures;
    else
      ++successes;
    // Waiters are woken for failed sends as well, and may run before the hook has finished.
    cv.notify_all();
    if (hook) {
      // Copied under the lock, then called without it, so the hook may itself call Sends() or
      // change the fields; the mutex is not recursive. The result is already fixed, so a change
      // affects later sends only.
      auto h = hook;
      lock.unlock();
      h();
    }
    return err;
  }
  base::Error Close() override {
    closed = true;
    return close_err;
  }
  void WaitSends(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // Passes at once if enough sends have already happened. A timeout records a fatal failure but
    // returns only from this helper, so the calling test carries on.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return sent.size() >= n; }))
        << "only " << sent.size() << " sends";
  }
  size_t Sends() {
    std::lock_guard<std::mutex> lock(mu);
    return sent.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Metrics> sent;
  std::vector<std::optional<base::MonoTime>> deadlines;
  int fail_next = 0;       // the next N sends fail
  int fail_from_send = 0;  // every send from this (1-based) number on fails
  int failures = 0, successes = 0;
  bool closed = false;
  base::Error close_err;
  std::function<void()> hook;  // runs after each send, outside the lock
};

// An in-memory log with logical offsets, so Consume removes exactly what a snapshot saw.
class FakeWAL : public WAL {
 public:
  base::Error Append(const std::string& r) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_append) return base::Error::New("disk full");
    records.push_back(r);
    return {};
  }
  base::Error Close() override { return {}; }
  base::Result<std::vector<std::string>> Replay() override {
    std::lock_guard<std::mutex> lock(mu);
    return std::vector<std::string>(records.begin(), records.end());
  }
  int64_t SizeBytes() override { return 0; }
  base::Error Truncate() override {
    std::lock_guard<std::mutex> lock(mu);
    // Counts the cleared records as removed, so that consuming an older snapshot afterwards cannot
    // drop records appended since.
    removed += records.size();
    records.clear();
    return {};
  }
  base::Result<WALSnapshot> ReplaySnapshot() override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_replay) return base::Error::New("read error");
    WALSnapshot s;
    s.records.assign(records.begin(), records.end());
    // The offset just past the last record seen. With 2 removed and 3 held it is 5.
    s.end_offset = removed + records.size();
    return s;
  }
  base::Error Consume(const WALSnapshot& s) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_consume) return base::Error::New("truncate failed");
    // Stops at the snapshot's end: for end_offset 5 and removed 2, three records go and one
    // appended later stays. Consuming the same snapshot again removes nothing.
    while (removed < s.end_offset && !records.empty()) {
      records.pop_front();
      ++removed;
    }
    return {};
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu);
    return records.size();
  }
  std::mutex mu;
  std::deque<std::string> records;
  uint64_t removed = 0;
  bool fail_append = false, fail_replay = false, fail_consume = false;
};

// A ticker that ticks only when the test says so.
class FakeTicker : public Ticker {
 public:
  // Held by shared_ptr, so the test can still read it after the agent has destroyed its ticker.
  struct Shared {
    std::mutex mu;
    std::function<void()> on_tick;
    std::vector<base::Duration> intervals;  // creation interval, then every reset
    bool stopped = false;
  };
  explicit FakeTicker(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void Reset(base::Duration d) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->intervals.push_back(d);
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopped = true;
  }
  static TickerFactory Factory(std::shared_ptr<Shared> s) {
    return [s](base::Duration d, std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->intervals.push_back(d);
      // A later ticker from the same factory replaces the callback, while its interval is appended
      // to the same list.
      s->on_tick = std::move(fn);
      return std::make_unique<FakeTicker>(s);
    };
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace zelqora::agent::testing
