#pragma once
// Fakes for the stream client's unit tests: an in-memory write-ahead log, a scripted stream, and
// a harness that plays the network, the clock and the back-off for one client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/wal.h"
#include "base/eventually.h"
#include "transport/client.h"
#include "transport/stream.h"

namespace zelqora::transport::testing {

using base::Eventually;

// The log's semantics in memory: records, a generation that Truncate bumps, and absolute
// positions so that Consume removes exactly what a snapshot saw.
class FakeWAL : public agent::WAL {
 public:
  base::Error Append(const std::string& record) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (append_err) return append_err;
    records_.push_back(record);
    return {};
  }
  base::Error Close() override { return {}; }
  base::Result<std::vector<std::string>> Replay() override {
    auto snap = ReplaySnapshot();
    if (!snap) return snap.error();
    return snap->records;
  }
  int64_t SizeBytes() override {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t n = 0;
    for (const auto& r : records_) n += 4 + static_cast<int64_t>(r.size());
    return n;
  }
  base::Error Truncate() override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
    removed_ = 0;
    ++generation_;
    return {};
  }
  base::Result<agent::WALSnapshot> ReplaySnapshot() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (replay_err) return replay_err;
    agent::WALSnapshot s;
    s.records.assign(records_.begin(), records_.end());
    s.generation = generation_;
    s.end_offset = removed_ + records_.size();
    return s;
  }
  base::Error Consume(const agent::WALSnapshot& seen) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (consume_err) return consume_err;
    if (seen.generation != generation_ || seen.end_offset <= removed_) return {};
    size_t n = std::min<size_t>(seen.end_offset - removed_, records_.size());
    records_.erase(records_.begin(), records_.begin() + static_cast<long>(n));
    removed_ += n;
    return {};
  }

  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return {records_.begin(), records_.end()};
  }

  // Failure injection; set before the client uses the log.
  base::Error append_err, replay_err, consume_err;

 private:
  std::mutex mu_;
  std::deque<std::string> records_;
  uint64_t generation_ = 1;
  uint64_t removed_ = 0;
};

// What the test sees and controls of one stream.
struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  std::string token;
  std::vector<pb::MetricsBatch> written;
  std::deque<pb::AgentCommand> commands;
  std::optional<grpc::Status> end;  // set when the server ended the stream
  bool cancelled = false;
  int writes = 0;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  // Decides write number n (1-based); true by default. Runs without the lock held.
  std::function<bool(int n, const pb::MetricsBatch&)> on_write;
  // When set, every write blocks until the stream is cancelled (a collector that stopped
  // reading).
  bool stall_writes = false;

  void Push(pb::AgentCommand c) {
    std::lock_guard<std::mutex> lock(mu);
    commands.push_back(std::move(c));
    cv.notify_all();
  }
  void End(grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    end = std::move(s);
    cv.notify_all();
  }
  std::vector<pb::MetricsBatch> Written() {
    std::lock_guard<std::mutex> lock(mu);
    return written;
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> lock(mu);
    return cancelled;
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
  bool Read(pb::AgentCommand* c) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->commands.empty() || s_->end || s_->cancelled; });
    if (s_->cancelled || (s_->commands.empty() && s_->end)) return false;
    *c = std::move(s_->commands.front());
    s_->commands.pop_front();
    return true;
  }
  grpc::Status Finish() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->cancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
    return s_->end ? *s_->end : grpc::Status::OK;
  }
  void TryCancel() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->cancelled = true;
    s_->cv.notify_all();
  }

 private:
  bool WriteOne(const pb::MetricsBatch& batch) {
    int n;
    std::function<bool(int, const pb::MetricsBatch&)> hook;
    {
      std::unique_lock<std::mutex> lock(s_->mu);
      if (s_->cancelled || s_->end) return false;
      if (s_->stall_writes) {
        s_->cv.wait(lock, [&] { return s_->cancelled; });
        return false;
      }
      n = ++s_->writes;
      hook = s_->on_write;
    }
    bool ok = !hook || hook(n, batch);
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!ok) {
      // A failed write means the stream is broken: the reading side ends too.
      if (!s_->end) s_->end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "write failed");
      s_->cv.notify_all();
      return false;
    }
    // A write the hook let through counts as sent even if a cancel raced with it.
    s_->written.push_back(batch);
    return true;
  }
  std::shared_ptr<StreamState> s_;
};

// Plays the network, the monotonic clock and the back-off for one client.
class Harness {
 public:
  // Decides open attempt number n (1-based): an error fails it. Default: every open succeeds.
  std::function<base::Error(int n)> open_result;
  // How many back-off waits return at once; later ones block until the client is destroyed.
  std::atomic<int> free_sleeps{0};

  ClientOptions Options() {
    ClientOptions o;
    o.now = [this] { return base::MonoTime(std::chrono::nanoseconds(clock_ns.load())); };
    o.sleep = [this](const base::Context& ctx, base::Duration d) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(d);
      }
      if (free_sleeps.fetch_sub(1) > 0) return true;
      ctx.Wait();
      return false;
    };
    o.open_stream_for_testing =
        [this](const std::string& token) -> base::Result<std::unique_ptr<StreamIO>> {
      int n;
      {
        std::lock_guard<std::mutex> lock(mu_);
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
        std::lock_guard<std::mutex> lock(mu_);
        streams_.push_back(st);
      }
      return std::unique_ptr<StreamIO>(new FakeStream(st));
    };
    o.refresh_access_token = [](const std::string&,
                                const std::string&) -> base::Result<registration::RefreshResult> {
      ADD_FAILURE() << "refresh called without a fake";
      return base::Error::New("no refresh in this test");
    };
    o.on_terminal = [this] { terminal = true; };
    o.state_path = "/nonexistent/state.json";
    return o;
  }

  // Runs on each new stream before the client sees it.
  std::function<void(StreamState&)> configure_stream;

  std::shared_ptr<StreamState> WaitStream(size_t i) {
    std::shared_ptr<StreamState> out;
    Eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      if (streams_.size() > i) out = streams_[i];
      return out != nullptr;
    });
    return out;
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  size_t SleepCount() { return Sleeps().size(); }
  std::vector<std::string> Tokens() {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_;
  }
  int Opens() {
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
  }
  void Advance(base::Duration d) { clock_ns += d.count(); }

  std::atomic<int64_t> clock_ns{1'000'000'000'000};
  std::atomic<bool> terminal{false};

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<StreamState>> streams_;
  std::vector<base::Duration> sleeps_;
  std::vector<std::string> tokens_;
  int opens_ = 0;
};

inline config::Config TestConfig() {
  config::Config cfg;
  cfg.collector_endpoint = "127.0.0.1:1";  // never dialled: the harness opens the streams
  cfg.insecure_dev = true;
  cfg.agent_id = "agent-1";
  return cfg;
}

inline agent::Metrics OneMetric(double v = 1) {
  agent::Metric m;
  m.name = "cpu_usage_pct";
  m.value = v;
  return {m};
}

inline std::string Encoded(double cpu) {
  pb::MetricsBatch b;
  b.mutable_system()->set_cpu_usage_pct(cpu);
  return b.SerializeAsString();
}

}  // namespace zelqora::transport::testing
