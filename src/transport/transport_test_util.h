#pragma once
// Fakes for the stream client's unit tests: an in-memory write-ahead log, a scripted stream, and
// a harness that plays the network, the clock, the back-off, the control plane and the owner
// that hears of revocation and RESTART for one client.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock_test_util.h"
#include "base/eventually_test_util.h"
#include "base/mutex.h"
#include "transport/client.h"
#include "transport/seams.h"
#include "transport/stream.h"
#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace zelqora::transport::testing {

using base::Eventually;

// A real write-ahead log in a folder of its own.
class TestLog {
 public:
  TestLog() {
    auto w = wal::New(dir_.path(), 0);
    EXPECT_TRUE(w.ok()) << w.error();
    if (w.ok()) wal = *w;
  }
  // With records holding batches whose cpu_usage_pct is 1, 2, ... n.
  explicit TestLog(int n) : TestLog() {
    for (int i = 1; i <= n; ++i) Add(Encoded(i));
  }
  void Add(const std::string& record) { EXPECT_TRUE(wal->Append(record).ok()); }
  // The records not settled, oldest first.
  std::vector<std::string> Records() {
    auto r = wal->Replay();
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<std::string>{};
  }
  std::vector<double> CPUs() {
    std::vector<double> out;
    for (const std::string& r : Records()) {
      pb::MetricsBatch b;
      EXPECT_TRUE(b.ParseFromString(r));
      out.push_back(b.system().cpu_usage_pct());
    }
    return out;
  }
  const std::string& dir() const { return dir_.path(); }

  std::shared_ptr<wal::WAL> wal;

  static std::string Encoded(double cpu) {
    pb::MetricsBatch b;
    b.mutable_system()->set_cpu_usage_pct(cpu);
    return b.SerializeAsString();
  }

 private:
  wal::TempDir dir_;
};

// What the test sees and controls of one stream.
struct StreamState {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<pb::MetricsBatch> written ABSL_GUARDED_BY(mu);
  std::deque<std::string> commands ABSL_GUARDED_BY(mu);  // encoded, as they go on the wire
  std::optional<grpc::Status> end ABSL_GUARDED_BY(mu);   // set when the server ended the stream
  bool cancelled ABSL_GUARDED_BY(mu) = false;
  bool half_closed ABSL_GUARDED_BY(mu) = false;
  int writes ABSL_GUARDED_BY(mu) = 0;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

  // Set before the client sees the stream (Harness::configure_stream), read-only afterwards.
  std::string token;
  // Decides write number n (1-based); true by default. Runs without the lock held.
  std::function<bool(int n, const pb::MetricsBatch&)> on_write;
  // When set, every write blocks until the stream is cancelled (a collector that stopped
  // reading).
  bool stall_writes = false;
  // Whether the server ends the stream cleanly once the client has half-closed it (a collector
  // that reads to the end); otherwise it never answers the half-close.
  bool end_on_half_close = true;
  // Whether the collector offers acknowledgements (its response header).
  bool acks_offered = false;

  // An ACK naming the batches written so far whose cpu_usage_pct is in `cpus`, plus `extra`.
  void Ack(const std::vector<double>& cpus, const std::string& extra = "") {
    std::string ids = extra;
    for (const auto& b : Written()) {
      if (std::find(cpus.begin(), cpus.end(), b.system().cpu_usage_pct()) == cpus.end()) continue;
      if (!ids.empty()) ids += ",";
      ids += b.batch_id();
    }
    pb::AgentCommand c;
    c.set_type(pb::COMMAND_TYPE_ACK);
    (*c.mutable_params())["batch_ids"] = ids;
    Push(std::move(c));
  }

  void Push(const pb::AgentCommand& c) { PushEncoded(c.SerializeAsString()); }
  // A message as a collector may send it, whether or not it decodes.
  void PushEncoded(std::string bytes) {
    base::MutexLock lock(mu);
    commands.push_back(std::move(bytes));
    cv.NotifyAll();
  }
  void End(grpc::Status s) {
    base::MutexLock lock(mu);
    end = std::move(s);
    cv.NotifyAll();
  }
  std::vector<pb::MetricsBatch> Written() {
    base::MutexLock lock(mu);
    return written;
  }
  bool Cancelled() {
    base::MutexLock lock(mu);
    return cancelled;
  }
  int Writes() {
    base::MutexLock lock(mu);
    return writes;
  }
  bool HalfClosed() {
    base::MutexLock lock(mu);
    return half_closed;
  }
};

class FakeStream : public StreamIO {
 public:
  explicit FakeStream(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}
  bool Write(const pb::MetricsBatch& batch) override {
    int now = ++s_->in_flight;
    int prev = s_->max_in_flight.load();
    while (now > prev && !s_->max_in_flight.compare_exchange_weak(prev, now)) {
    }
    bool ok = WriteOne(batch);
    --s_->in_flight;
    return ok;
  }
  bool AcksOffered() override { return s_->acks_offered; }
  bool Read(std::string* c) override {
    StreamState& s = *s_;
    base::MutexLock lock(s.mu);
    s.cv.Wait(lock, [&] {
      s.mu.AssertHeld();
      return !s.commands.empty() || s.end || s.cancelled;
    });
    if (s.cancelled || (s.commands.empty() && s.end)) return false;
    *c = std::move(s.commands.front());
    s.commands.pop_front();
    return true;
  }
  bool WritesDone() override {
    base::MutexLock lock(s_->mu);
    if (s_->cancelled || s_->end) return false;
    s_->half_closed = true;
    if (s_->end_on_half_close) s_->end = grpc::Status::OK;
    s_->cv.NotifyAll();
    return true;
  }
  grpc::Status Finish() override {
    base::MutexLock lock(s_->mu);
    if (s_->cancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
    return s_->end ? *s_->end : grpc::Status::OK;
  }
  void TryCancel() override {
    base::MutexLock lock(s_->mu);
    s_->cancelled = true;
    s_->cv.NotifyAll();
  }

 private:
  bool WriteOne(const pb::MetricsBatch& batch) {
    StreamState& s = *s_;
    int n;
    {
      base::MutexLock lock(s.mu);
      if (s.cancelled || s.end) return false;
      EXPECT_FALSE(s.half_closed) << "write after the half-close";
      if (s.stall_writes) {
        s.cv.Wait(lock, [&] {
          s.mu.AssertHeld();
          return s.cancelled;
        });
        return false;
      }
      n = ++s.writes;
    }
    bool ok = !s.on_write || s.on_write(n, batch);
    base::MutexLock lock(s.mu);
    if (!ok) {
      // A failed write means the stream is broken: the reading side ends too.
      if (!s.end) s.end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "write failed");
      s.cv.NotifyAll();
      return false;
    }
    // A write the hook let through counts as sent even if a cancel raced with it.
    s.written.push_back(batch);
    return true;
  }
  std::shared_ptr<StreamState> s_;
};

// The control plane's token endpoint: answers with `answer`, which a test may replace while
// the client runs.
class FakeRefresher {
 public:
  using Answer = std::function<base::Result<registration::RefreshResult>(
      const std::string& api_url, const std::string& refresh_token)>;

  void Set(Answer answer) {
    base::MutexLock lock(mu_);
    answer_ = std::move(answer);
  }
  base::Result<registration::RefreshResult> Refresh(const std::string& api_url,
                                                    const std::string& refresh_token) {
    Answer answer;
    {
      base::MutexLock lock(mu_);
      answer = answer_;
    }
    if (!answer) {
      ADD_FAILURE() << "refresh called without an answer";
      return base::Error::New("no refresh in this test");
    }
    return answer(api_url, refresh_token);
  }

 private:
  base::Mutex mu_;
  Answer answer_ ABSL_GUARDED_BY(mu_);
};

// Deletes nothing: records the path and answers with `result`.
class FakeStateRemover {
 public:
  explicit FakeStateRemover(base::Error result = {}) : result_(std::move(result)) {}
  base::Error Remove(const std::string& path) {
    base::MutexLock lock(mu_);
    removed_.push_back(path);
    return result_;
  }
  std::vector<std::string> Removed() {
    base::MutexLock lock(mu_);
    return removed_;
  }

 private:
  const base::Error result_;
  base::Mutex mu_;
  std::vector<std::string> removed_ ABSL_GUARDED_BY(mu_);
};

// Plays the network, the monotonic clock, the back-off, the control plane and the client's
// owner for one client. Outlives the client it made the options for.
// Hands out the given draws in turn, then the last one again; none given: 0 (waits of the whole
// delay).
class ScriptedRandom : public base::Random {
 public:
  void Set(std::vector<double> draws) {
    base::MutexLock lock(mu_);
    draws_ = std::move(draws);
    next_ = 0;
  }
  double Unit() override {
    base::MutexLock lock(mu_);
    if (draws_.empty()) return 0;
    double u = draws_[std::min(next_, draws_.size() - 1)];
    ++next_;
    return u;
  }

 private:
  base::Mutex mu_;
  std::vector<double> draws_ ABSL_GUARDED_BY(mu_);
  size_t next_ ABSL_GUARDED_BY(mu_) = 0;
};

// Writes down every command it is given, in order: "interval 6s", "flush", "update",
// "restart". A hook, when set, runs after each one (outside the lock).
class RecordingCommands : public agent::Commands {
 public:
  void SetInterval(base::Duration d) override { Note("interval " + base::FormatDuration(d)); }
  void Flush() override { Note("flush"); }
  void UpdateConfig() override { Note("update"); }
  void Restart() override { Note("restart"); }

  std::vector<std::string> Seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }
  void SetHook(std::function<void()> hook) {
    base::MutexLock lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  void Note(std::string what) {
    std::function<void()> hook;
    {
      base::MutexLock lock(mu_);
      seen_.push_back(std::move(what));
      hook = hook_;
    }
    if (hook) hook();
  }
  base::Mutex mu_;
  std::vector<std::string> seen_ ABSL_GUARDED_BY(mu_);
  std::function<void()> hook_ ABSL_GUARDED_BY(mu_);
};

class Harness : public StreamOpener, public Sleeper, public ClientEvents {
 public:
  // Decides open attempt number n (1-based): an error fails it. Default: every open succeeds.
  std::function<base::Error(int n)> open_result;
  // Runs on each new stream before the client sees it.
  std::function<void(StreamState&)> configure_stream;
  // How many back-off waits return at once; later ones block until the client is destroyed.
  std::atomic<int> free_sleeps{0};

  base::FakeClock clock;
  FakeRefresher refresher;
  ScriptedRandom random;
  std::shared_ptr<RecordingCommands> commands = std::make_shared<RecordingCommands>();

  // Credentials that refresh through `refresher`; a revocation deletes `state_path` with
  // `remover` (null: the real file system's delete).
  std::shared_ptr<const registration::Credentials> Creds(
      std::string api_url, std::string refresh, std::string state_path = "/nonexistent/state.json",
      FakeStateRemover* remover = nullptr) {
    registration::Credentials::Operations ops = registration::Credentials::RealOperations();
    ops.refresh = [this](const std::string& url, const std::string& token) {
      return refresher.Refresh(url, token);
    };
    if (remover) {
      ops.remove = [remover](const std::string& path) { return remover->Remove(path); };
    }
    return std::make_shared<registration::Credentials>(std::move(api_url), std::move(refresh),
                                                       std::move(state_path), std::move(ops));
  }

  ClientOptions Options() {
    ClientOptions o;
    o.clock = &clock;
    o.random = &random;
    o.replay_rate = 0;  // replays as fast as the stream takes them, unless a test paces them
    o.sleeper = this;
    o.stream_opener = this;
    o.events = this;
    o.commands = commands;
    // Nothing settles by time unless a test is about it; the fake clock moves without waking the
    // stream's watch, which looks at it often.
    o.settle_window = std::chrono::hours(1);
    o.write_stall_limit = std::chrono::hours(1);
    o.recheck_every = std::chrono::milliseconds(2);
    return o;
  }

  // StreamOpener
  base::Result<std::unique_ptr<StreamIO>> Open(const std::string& token) override {
    int n;
    {
      base::MutexLock lock(mu_);
      n = ++opens_;
      tokens_.push_back(token);
    }
    if (open_result) {
      if (base::Error err = open_result(n)) return err;
    }
    auto st = std::make_shared<StreamState>();
    st->token = token;
    if (configure_stream) configure_stream(*st);
    {
      base::MutexLock lock(mu_);
      streams_.push_back(st);
    }
    return std::unique_ptr<StreamIO>(new FakeStream(st));
  }

  // Sleeper
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    {
      base::MutexLock lock(mu_);
      sleeps_.push_back(d);
    }
    if (free_sleeps.fetch_sub(1) > 0) return true;
    ctx.Wait();
    return false;
  }

  // ClientEvents
  void OnRevoked(const base::Error& err) override {
    base::MutexLock lock(mu_);
    revoked_by_.push_back(err);
  }

  std::shared_ptr<StreamState> WaitStream(size_t i) {
    std::shared_ptr<StreamState> out;
    Eventually([&] {
      base::MutexLock lock(mu_);
      if (streams_.size() > i) out = streams_[i];
      return out != nullptr;
    });
    return out;
  }
  std::vector<base::Duration> Sleeps() {
    base::MutexLock lock(mu_);
    return sleeps_;
  }
  size_t SleepCount() { return Sleeps().size(); }
  std::vector<std::string> Tokens() {
    base::MutexLock lock(mu_);
    return tokens_;
  }
  int Opens() {
    base::MutexLock lock(mu_);
    return opens_;
  }
  // The errors OnRevoked was called with.
  std::vector<base::Error> RevokedBy() {
    base::MutexLock lock(mu_);
    return revoked_by_;
  }
  void Advance(base::Duration d) { clock.Advance(d); }

 private:
  base::Mutex mu_;
  std::vector<std::shared_ptr<StreamState>> streams_ ABSL_GUARDED_BY(mu_);
  std::vector<base::Duration> sleeps_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> tokens_ ABSL_GUARDED_BY(mu_);
  int opens_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<base::Error> revoked_by_ ABSL_GUARDED_BY(mu_);
};

inline config::Config TestConfig() {
  config::Config cfg;
  cfg.collector_endpoint = "127.0.0.1:1";  // never dialled: the harness opens the streams
  cfg.insecure_dev = true;
  return cfg;
}

// The registration state the test clients stream as.
inline registration::State TestState() {
  registration::State state;
  state.agent_id = "agent-1";
  return state;
}

inline agent::Metrics OneMetric(double v = 1) {
  agent::Metric m;
  m.name = "cpu_usage_pct";
  m.value = v;
  return {m};
}

inline std::string Encoded(double cpu) { return TestLog::Encoded(cpu); }

}  // namespace zelqora::transport::testing
