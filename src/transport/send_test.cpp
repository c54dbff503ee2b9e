// The send path: live sends, the write-ahead log every batch passes through, when a batch
// leaves it (acknowledged, settled on a healthy stream, or read to the end of a stream), and
// what a new stream sends again.
#include <gtest/gtest.h>

#include <set>

#include "agent/record.h"
#include "base/clock_test_util.h"
#include "base/log.h"
#include "base/mutex.h"
#include "platform/fs_test_util.h"
#include "transport/client.h"
#include "transport/transport_test_util.h"
#include "wal/wal_test_util.h"

namespace zelqora::transport {
namespace {

using namespace std::chrono_literals;
using testing::Encoded;
using testing::Eventually;
using testing::Harness;
using testing::OneMetric;
using testing::StreamState;
using testing::TestConfig;
using testing::TestLog;
using testing::TestState;

std::shared_ptr<GRPCClient> MustClient(Harness& h, std::shared_ptr<wal::WAL> wal, ClientOptions o) {
  auto c = NewGRPCClient(TestConfig(), TestState(), nullptr, std::move(wal), "tok", std::move(o));
  EXPECT_TRUE(c.ok());
  return c.ok() ? c.value() : nullptr;
}

std::shared_ptr<GRPCClient> MustClient(Harness& h, std::shared_ptr<wal::WAL> wal) {
  return MustClient(h, std::move(wal), h.Options());
}

std::vector<double> CPUs(const std::vector<pb::MetricsBatch>& batches) {
  std::vector<double> out;
  for (const auto& b : batches) out.push_back(b.system().cpu_usage_pct());
  return out;
}

std::vector<std::string> IDs(const std::vector<pb::MetricsBatch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back(b.batch_id());
  return out;
}

base::Error SendWithin(GRPCClient& c, base::Duration limit, double cpu = 1) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Error err = c.Send(ctx, OneMetric(cpu), 60s);
  cancel();
  return err;
}

// Blocks write number `n` of every stream until released.
class WriteGate {
 public:
  explicit WriteGate(int n) : n_(n) {}
  std::function<bool(int, const pb::MetricsBatch&)> Hook() {
    return [this](int n, const pb::MetricsBatch&) {
      if (n != n_) return true;
      base::MutexLock lock(mu_);
      cv_.Wait(lock, [&] {
        mu_.AssertHeld();
        return open_;
      });
      return true;
    };
  }
  void Release() {
    base::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }

 private:
  const int n_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
};

TEST(Send, WithoutStreamKeepsTheBatchInTheLog) {
  for (bool with_wal : {true, false}) {
    Harness h;
    h.open_result = [](int) { return base::Error::New("down"); };
    TestLog log;
    auto c = MustClient(h, with_wal ? log.wal : nullptr);
    base::Error err = SendWithin(*c, 10s, 42);
    EXPECT_EQ(err.Message(), "grpc: no active stream (batch buffered in WAL)");
    EXPECT_EQ(c->errors(), 1);
    EXPECT_EQ(c->sends(), 0);
    EXPECT_EQ(c->WALBytes(), with_wal ? log.wal->PendingBytes() : 0);
    if (with_wal) {
      auto records = log.Records();
      ASSERT_EQ(records.size(), 1u);
      pb::MetricsBatch b;
      ASSERT_TRUE(b.ParseFromString(records[0]));
      EXPECT_EQ(b.system().cpu_usage_pct(), 42);
      EXPECT_EQ(b.agent_id(), "agent-1");
      EXPECT_FALSE(b.batch_id().empty());
      EXPECT_EQ(b.agent().errors_total(), 0u);  // read before this send failed
    }
  }
}

TEST(Send, SuccessCountsAndEveryBatchHasItsOwnID) {
  Harness h;
  TestLog log;
  auto c = MustClient(h, log.wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(SendWithin(*c, 10s, i));
  EXPECT_EQ(c->sends(), 3);
  EXPECT_EQ(c->errors(), 0);
  auto written = st->Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].agent().metrics_sent_total(), 0u);
  EXPECT_EQ(written[2].agent().metrics_sent_total(), 2u);
  // Written, not yet known to have arrived: all three wait in the log.
  EXPECT_EQ(log.CPUs(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(written[2].agent().wal_bytes(),
            static_cast<int64_t>(8 + written[0].ByteSizeLong() + written[1].ByteSizeLong()));
  auto ids = IDs(written);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  // One prefix for the run, then a count.
  EXPECT_EQ(ids[0].substr(0, 17), ids[2].substr(0, 17));
  EXPECT_EQ(ids[2].substr(17), "3");

  // Another client (another run) names its batches differently.
  Harness h2;
  auto c2 = MustClient(h2, nullptr);
  auto st2 = h2.WaitStream(0);
  ASSERT_TRUE(Eventually([&] { return c2->connected(); }));
  EXPECT_FALSE(SendWithin(*c2, 10s, 1));
  EXPECT_NE(IDs(st2->Written())[0].substr(0, 17), ids[0].substr(0, 17));
}

TEST(Send, FailedWriteKeepsTheBatchClearsTheStreamAndWrapsTheError) {
  Harness h;
  h.free_sleeps = 1;
  std::atomic<int> streams{0};
  h.configure_stream = [&](StreamState& s) {
    if (streams++ == 0) s.on_write = [](int, const auto&) { return false; };
  };
  TestLog log;
  auto c = MustClient(h, log.wal);
  ASSERT_TRUE(h.WaitStream(0));
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  base::Error err = SendWithin(*c, 10s, 7);
  EXPECT_EQ(err.Message(), "grpc: send: stream closed (batch buffered in WAL)");
  EXPECT_EQ(err.Cause().Message(), "stream closed");
  EXPECT_EQ(c->errors(), 1);
  EXPECT_EQ(log.CPUs(), (std::vector<double>{7}));
  // The next stream sends it, once; it never reached a collector, so it is no copy.
  auto second = h.WaitStream(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return second->Writes() == 1; }));
  EXPECT_EQ(CPUs(second->Written()), (std::vector<double>{7}));
  EXPECT_EQ(c->resent(), 0);
}

TEST(Send, CollectorThatStopsReadingIsCancelledAtTheDeadline) {
  Harness h;
  h.configure_stream = [](StreamState& s) { s.stall_writes = true; };
  TestLog log;
  auto c = MustClient(h, log.wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  base::Error err = SendWithin(*c, 50ms, 3);
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(err.Message(), "grpc: send: context deadline exceeded (batch buffered in WAL)");
  EXPECT_TRUE(st->Cancelled());
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->errors(), 1);
  EXPECT_EQ(log.CPUs(), (std::vector<double>{3}));
}

// A live send on a thread of its own, its context ended early by Stop() as the agent's is by the
// stop signal, before its deadline.
class SendUnderStop {
 public:
  SendUnderStop(GRPCClient& c, double cpu)
      : stop_(base::WithCancel(base::Context::Background())),
        send_(base::WithTimeout(stop_.first, 10s)),
        thread_([this, &c, cpu] {
          err_ = c.Send(send_.first, OneMetric(cpu), 60s);
          returned_ = true;
        }) {}
  void Stop() { stop_.second(); }
  bool Returned() const { return returned_; }
  base::Error Join() {
    thread_.join();
    send_.second();
    return err_;
  }

 private:
  std::pair<base::Context, base::CancelFunc> stop_;
  std::pair<base::Context, base::CancelFunc> send_;
  std::atomic<bool> returned_{false};
  base::Error err_;
  std::thread thread_;  // last: it starts once the rest exists
};

// A stop that comes while a live write is in flight lets it finish: the stream stays, the stop
// half-closes after it and the collector's orderly end settles the batch.
TEST(Stop, LiveWriteInFlightFinishesAndIsSettled) {
  Harness h;
  WriteGate gate(1);
  h.configure_stream = [&](StreamState& s) { s.on_write = gate.Hook(); };
  TestLog log;
  auto c = MustClient(h, log.wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  SendUnderStop send(*c, 5);
  ASSERT_TRUE(Eventually([&] { return st->Writes() == 1; }));
  send.Stop();
  EXPECT_FALSE(Eventually([&] { return st->Cancelled(); }, 20ms));
  gate.Release();
  base::Error err = send.Join();
  EXPECT_FALSE(err) << err;
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(st->HalfClosed());
  EXPECT_FALSE(st->Cancelled());
  EXPECT_TRUE(log.Records().empty());
}

// A stop during a write that the collector never takes: the stream's watch gives up on it at the
// stall limit, the send returns and the batch stays in the log.
TEST(Stop, StuckLiveWriteIsGivenUpAtTheStallLimit) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1;
  h.configure_stream = [](StreamState& s) {
    // Counted as begun, then held until the stream is cancelled.
    s.on_write = [&s](int, const pb::MetricsBatch&) {
      base::MutexLock lock(s.mu);
      s.cv.Wait(lock, [&] {
        s.mu.AssertHeld();
        return s.cancelled;
      });
      return false;
    };
    s.end_on_half_close = false;
  };
  TestLog log;
  ClientOptions o = h.Options();
  o.write_stall_limit = 5s;
  o.stop_flush_timeout = 50ms;
  auto c = MustClient(h, log.wal, o);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  SendUnderStop send(*c, 5);
  ASSERT_TRUE(Eventually([&] { return st->Writes() == 1; }));
  send.Stop();
  EXPECT_FALSE(Eventually([&] { return send.Returned(); }, 20ms));
  h.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return send.Returned(); }));
  EXPECT_TRUE(send.Join());
  EXPECT_TRUE(st->Cancelled());
  EXPECT_TRUE(cap.Contains("grpc: a write has not returned for 5s"));
  EXPECT_EQ(log.CPUs(), (std::vector<double>{5}));
}

// A collector that acknowledges: what it names leaves the log at once, whatever it names
// besides is ignored, and nothing leaves by age. A batch it never acknowledges makes the
// stream untrusted after the settle window; the next stream sends it again, with its id.
TEST(Delivery, AcknowledgedBatchesLeaveTheLogAndOnlyThey) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1;
  h.configure_stream = [](StreamState& s) { s.acks_offered = true; };
  TestLog log;
  ClientOptions o = h.Options();
  o.settle_window = 1min;
  o.stop_flush_timeout = 50ms;
  auto c = MustClient(h, log.wal, o);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(SendWithin(*c, 10s, i));
  st->Ack({1, 3}, "someone-else-1");
  ASSERT_TRUE(Eventually([&] { return log.CPUs() == std::vector<double>{2}; }));
  const std::string id2 = IDs(st->Written())[1];

  h.Advance(59s);
  EXPECT_FALSE(SendWithin(*c, 10s, 4));
  EXPECT_EQ(log.CPUs(), (std::vector<double>{2, 4}));
  h.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: no acknowledgement within 1m0s"); }));
  auto second = h.WaitStream(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return second->Writes() == 2; }));
  EXPECT_EQ(CPUs(second->Written()), (std::vector<double>{2, 4}));
  EXPECT_EQ(IDs(second->Written())[0], id2);
  EXPECT_EQ(c->resent(), 2);
  second->Ack({2, 4});
  ASSERT_TRUE(Eventually([&] { return log.Records().empty(); }));
  EXPECT_EQ(log.wal->SizeBytes(), 0);
}

// A collector that did not answer the request for acknowledgements but sends ACKs anyway (a
// confused or half-upgraded one): the ACKs settle nothing and the stream keeps the plain
// protocol, where batches settle by age and a broken stream sends its batches again.
TEST(Delivery, UnannouncedAckSettlesNothingAndKeepsThePlainProtocol) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1;
  TestLog log;
  ClientOptions o = h.Options();
  o.settle_window = 1min;
  auto c = MustClient(h, log.wal, o);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(SendWithin(*c, 10s, i));
  st->Ack({1, 2, 3});
  st->Ack({1});
  ASSERT_TRUE(Eventually([&] { return c->unannounced_acks() == 2; }));
  EXPECT_EQ(cap.Count("did not announce acknowledgements"), 1) << cap.Text();
  EXPECT_EQ(log.CPUs(), (std::vector<double>{1, 2, 3}));

  // Still the plain protocol: a window of health settles them, and nothing says "not storing".
  h.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return log.Records().empty(); }));
  EXPECT_FALSE(cap.Contains("grpc: no acknowledgement within"));
  EXPECT_TRUE(c->connected());

  // An acknowledged batch on a stream that then breaks goes out again.
  EXPECT_FALSE(SendWithin(*c, 10s, 4));
  st->Ack({4});
  ASSERT_TRUE(Eventually([&] { return c->unannounced_acks() == 3; }));
  st->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
  auto second = h.WaitStream(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return second->Writes() == 1; }));
  EXPECT_EQ(CPUs(second->Written()), (std::vector<double>{4}));
  EXPECT_EQ(cap.Count("did not announce acknowledgements"), 1);
}

// Without acknowledgements a batch leaves the log once the stream stayed healthy for the
// settle window after its write.
TEST(Delivery, HealthyStreamSettlesAfterTheWindow) {
  Harness h;
  TestLog log;
  ClientOptions o = h.Options();
  o.settle_window = 2min;
  auto c = MustClient(h, log.wal, o);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  EXPECT_FALSE(SendWithin(*c, 10s, 1));
  h.Advance(1min);
  EXPECT_FALSE(SendWithin(*c, 10s, 2));
  h.Advance(1min - 1ms);
  EXPECT_FALSE(Eventually([&] { return log.Records().size() < 2; }, 20ms));
  h.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return log.CPUs() == std::vector<double>{2}; }));
  h.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return log.Records().empty(); }));
  EXPECT_EQ(c->resent(), 0);
}

// A write stuck past the stall limit means the collector stopped reading: from then on nothing
// settles by age on that stream, it is replaced, and what it carried goes out again.
TEST(Delivery, StuckWriteStopsSettlingAndReplacesTheStream) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1;
  WriteGate gate(2);
  std::atomic<int> streams{0};
  h.configure_stream = [&](StreamState& s) {
    if (streams++ == 0) {
      s.on_write = gate.Hook();
      s.end_on_half_close = false;
    }
  };
  TestLog log;
  ClientOptions o = h.Options();
  o.settle_window = 1min;
  o.write_stall_limit = 5s;
  o.stop_flush_timeout = 50ms;
  auto c = MustClient(h, log.wal, o);
  auto first = h.WaitStream(0);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  EXPECT_FALSE(SendWithin(*c, 10s, 1));
  base::Error late;
  std::thread stuck([&] { late = SendWithin(*c, 10s, 2); });
  ASSERT_TRUE(Eventually([&] { return first->Writes() == 2; }));
  h.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: a write has not returned for 5s"); }));
  h.Advance(2min);  // batch 1 is well past the window, but the stream was not healthy
  EXPECT_FALSE(Eventually([&] { return log.Records().size() < 2; }, 20ms));
  gate.Release();
  stuck.join();
  auto second = h.WaitStream(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return second->Writes() == 2; }));
  EXPECT_EQ(CPUs(second->Written()), (std::vector<double>{1, 2}));
  EXPECT_TRUE(cap.Contains("grpc: stream no longer trusted"));
}

// A stream that ends any other way than our own half-close answered OK settles nothing it
// carried; the next stream sends all of it once. Our half-close answered OK settles
// everything.
TEST(Delivery, OnlyOurHalfCloseAnsweredOKSettlesAtTheEnd) {
  struct Case {
    const char* name;
    std::function<void(StreamState&)> end;
  };
  const Case cases[] = {
      {"collector ends with an error",
       [](StreamState& s) { s.End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")); }},
      {"collector ends with OK", [](StreamState& s) { s.End(grpc::Status::OK); }},
      {"connection breaks",
       [](StreamState& s) { s.End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::log::Capture cap;
    Harness h;
    h.free_sleeps = 1;
    TestLog log(2);  // left by an earlier run
    auto c = MustClient(h, log.wal);
    auto first = h.WaitStream(0);
    ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (2 entries)"); }));
    EXPECT_FALSE(SendWithin(*c, 10s, 3));
    tc.end(*first);
    auto second = h.WaitStream(1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(Eventually([&] { return second->Writes() == 3; }));
    EXPECT_EQ(CPUs(second->Written()), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(c->resent(), 3);
    EXPECT_EQ(log.Records().size(), 3u);
    EXPECT_FALSE(c->Close());  // our half-close, answered: now they have been read
    EXPECT_TRUE(log.Records().empty());
  }
}

// Streams that end without settling what they carried, while the log drops its oldest records
// at the size cap: what the client remembers of carried records stays within the log.
TEST(Delivery, CarriedRecordsAreBoundedByTheLogsHead) {
  base::log::Capture cap;
  Harness h;
  h.free_sleeps = 1000;
  wal::TempDir dir;
  auto opened = wal::New(dir.path(), 1);  // 1 MiB
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<wal::WAL> log = *opened;
  auto c = MustClient(h, log);
  // About 20 KiB a batch.
  agent::Metrics big = OneMetric(1);
  for (int i = 0; i < 20; ++i) {
    agent::Metric p;
    p.name = "process_cpu_pct";
    p.value = i;
    p.labels = agent::Labels{{"pid", std::to_string(i)}, {"name", std::string(1000, 'p')}};
    big.push_back(p);
  }
  for (int n = 0; n < 8; ++n) {
    auto st = h.WaitStream(n);
    ASSERT_TRUE(st);
    ASSERT_TRUE(Eventually([&] { return c->connected(); }));
    for (int i = 0; i < 20; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      EXPECT_FALSE(c->Send(ctx, big, 60s));
      cancel();
    }
    st->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
    ASSERT_TRUE(Eventually([&] { return !c->connected() || h.Opens() > n + 1; }));
  }
  ASSERT_GT(log->Dropped(), 0);
  EXPECT_LE(static_cast<int64_t>(c->CarriedForTest()), log->PendingRecords());
}

// An outage where nothing reached a collector: the batches wait in the log and go out once,
// with none counted as resent.
TEST(Delivery, CleanOutageSendsEveryBatchOnce) {
  base::log::Capture cap;
  Harness h;
  std::atomic<bool> up{false};
  // The first attempt takes until the collector is up: no stream while the batches are built.
  h.open_result = [&](int) {
    EXPECT_TRUE(Eventually([&] { return up.load(); }));
    return base::Error();
  };
  TestLog log;
  auto c = MustClient(h, log.wal);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(SendWithin(*c, 10s, i));
  up = true;
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (3 entries)"); }));
  EXPECT_FALSE(SendWithin(*c, 10s, 4));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(c->resent(), 0);
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(log.Records().empty());
}

// Records of earlier versions: a batch without an id is named by its bytes (the same name
// every time it is sent); the agent loop's own record is sent with the time of its samples,
// unless it repeats the batch right before it; anything else leaves the log unsent.
TEST(Replay, RecordsOfEarlierVersions) {
  agent::Metric sample;
  sample.name = "cpu_usage_pct";
  sample.value = 7;
  sample.timestamp.time = agent::SysTime(std::chrono::milliseconds(1700000000123));
  agent::Metrics twin_of_first = OneMetric(1);
  twin_of_first[0].timestamp = sample.timestamp;
  TestLog log(1);
  log.Add(*agent::EncodeRecord(twin_of_first));
  log.Add(*agent::EncodeRecord({sample}));
  log.Add("not a record of any kind");
  log.Add(std::string("\x28\x00", 2));  // an empty batch (its time at the default, 0)
  std::vector<std::string> first_ids;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    base::log::Capture cap;
    Harness h;
    h.configure_stream = [](StreamState& s) { s.end_on_half_close = false; };
    ClientOptions o = h.Options();
    o.stop_flush_timeout = 10ms;
    auto c = MustClient(h, log.wal, o);
    auto st = h.WaitStream(0);
    ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete"); }));
    EXPECT_TRUE(
        cap.Contains(run == 0 ? "grpc: replaying 5 WAL entries" : "grpc: replaying 3 WAL entries"));
    EXPECT_TRUE(cap.Contains("grpc: WAL replay complete (3 entries)"));
    auto written = st->Written();
    ASSERT_EQ(CPUs(written), (std::vector<double>{1, 7, 0}));
    EXPECT_EQ(written[1].timestamp_ms(), 1700000000123);
    EXPECT_EQ(written[1].agent_id(), "agent-1");
    EXPECT_EQ(written[2].ByteSizeLong(), written[2].batch_id().size() + 2);
    if (run == 0) {
      first_ids = IDs(written);
      EXPECT_EQ(first_ids[0].substr(0, 2), "p-");
      EXPECT_EQ(first_ids[1].substr(0, 2), "j-");
    } else {
      EXPECT_EQ(IDs(written), first_ids);  // sent again, named the same
    }
    EXPECT_FALSE(c->Close());  // cancelled: nothing settles
  }
}

// A live send that arrives while a long replay moves gets the next turn between two replayed
// records, well before its deadline, and the healthy stream is not cancelled.
TEST(Replay, LiveSendGoesBetweenReplayedRecords) {
  base::log::Capture cap;
  TestLog log(200);
  Harness h;
  base::Mutex mu;
  base::CondVar cv;
  int permits = 0;  // under mu: replayed writes from the third on wait for one each
  h.configure_stream = [&](StreamState& s) {
    s.on_write = [&](int n, const pb::MetricsBatch& b) {
      if (n >= 3 && b.system().cpu_usage_pct() < 1000) {
        base::MutexLock lock(mu);
        cv.Wait(lock, [&] {
          mu.AssertHeld();
          return permits > 0;
        });
        --permits;
      }
      return true;
    };
  };
  auto c = MustClient(h, log.wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return st->Writes() >= 3; }));
  auto live_written = [&] {
    for (const auto& b : st->Written()) {
      if (b.system().cpu_usage_pct() == 1000) return true;
    }
    return false;
  };
  base::Error err;
  std::thread live([&] { err = SendWithin(*c, 10s, 1000); });
  // The live send waits behind the replayed write in flight ...
  EXPECT_FALSE(Eventually(live_written, 50ms));
  {
    base::MutexLock lock(mu);
    ++permits;
  }
  cv.NotifyAll();
  // ... and is written as soon as that write is done, before the next replayed record.
  EXPECT_TRUE(Eventually(live_written, 2s));
  {
    base::MutexLock lock(mu);
    permits = 1 << 20;
  }
  cv.NotifyAll();
  live.join();
  EXPECT_FALSE(err);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (200 entries)"); }));
  EXPECT_FALSE(st->Cancelled());
  auto written = CPUs(st->Written());
  ASSERT_EQ(written.size(), 201u);
  EXPECT_EQ(written[3], 1000);
}

// Live sends from several threads during a long replay: one write at a time, and every batch
// (replayed or live) written exactly once on the stream.
TEST(Replay, EveryBatchWrittenOncePerStreamOneWriteAtATime) {
  base::log::Capture cap;
  TestLog log(300);
  Harness h;
  h.configure_stream = [](StreamState& s) {
    s.on_write = [](int, const auto&) {
      std::this_thread::sleep_for(20us);  // a write takes a moment on the wire
      return true;
    };
  };
  auto c = MustClient(h, log.wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_FALSE(SendWithin(*c, 10s, 1000));
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete"); }));
  EXPECT_EQ(st->max_in_flight.load(), 1);
  auto written = st->Written();
  EXPECT_EQ(written.size(), 450u);
  auto ids = IDs(written);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 450u);
  EXPECT_EQ(c->sends(), 450);
  EXPECT_EQ(log.Records().size(), 450u);  // written, none settled yet
}

TEST(Replay, SendFailureAbortsThePassAndTheNextStreamSendsEverything) {
  base::log::Capture cap;
  TestLog log(5);
  Harness h;
  h.free_sleeps = 1;
  std::atomic<int> streams{0};
  h.configure_stream = [&](StreamState& s) {
    if (streams++ == 0) s.on_write = [](int n, const auto&) { return n != 3; };
  };
  auto c = MustClient(h, log.wal);
  auto first = h.WaitStream(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay send failed"); }));
  EXPECT_TRUE(cap.Contains("grpc: WAL replay send failed at 3/5: stream closed"));
  EXPECT_EQ(CPUs(first->Written()), (std::vector<double>{1, 2}));
  // Those two may not have arrived: the next stream sends them again.
  auto second = h.WaitStream(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (5 entries)"); }));
  EXPECT_EQ(CPUs(second->Written()), (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(c->resent(), 2);
  EXPECT_EQ(c->errors(), 0);  // replay failures are not send errors
}

TEST(Replay, QuietWhenThereIsNothingToDo) {
  for (bool with_wal : {true, false}) {
    base::log::Capture cap;
    Harness h;
    TestLog log;
    auto c = MustClient(h, with_wal ? log.wal : nullptr);
    ASSERT_TRUE(Eventually([&] { return c->connected(); }));
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(cap.Count("WAL"), 0) << with_wal;
    EXPECT_EQ(c->WALBytes(), 0);
  }
}

TEST(Replay, AppendFailureIsLoggedAndTheBatchStillGoesOut) {
  base::log::Capture cap;
  platform::FaultyFileSystem fs;
  wal::TempDir dir;
  auto w = wal::New(dir.path(), 0, fs);
  ASSERT_TRUE(w.ok());
  Harness h;
  auto c = MustClient(h, *w);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  fs.Fail(platform::FaultyFileSystem::Op::kWrite, base::Error::FromErrno(ENOSPC));
  EXPECT_FALSE(SendWithin(*c, 10s, 5));
  EXPECT_TRUE(cap.Contains("grpc: wal append failed: wal: write data: no space left on device"));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{5}));
}

// Holds every wait until opened; moves the clock by the wait when it lets it go.
class GateSleeper : public Sleeper {
 public:
  explicit GateSleeper(base::FakeClock& clock) : clock_(clock) {}
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    base::MutexLock lock(mu_);
    waits_.push_back(d);
    cv_.NotifyAll();
    while (!ctx.Done() && !cv_.WaitFor(lock, 10ms, [&] {
      mu_.AssertHeld();
      return open_;
    })) {
    }
    clock_.Advance(d);
    return !ctx.Done();
  }
  void Open() {
    base::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  std::vector<base::Duration> Waits() {
    base::MutexLock lock(mu_);
    return waits_;
  }

 private:
  base::FakeClock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<base::Duration> waits_ ABSL_GUARDED_BY(mu_);
};

// A paced replay waits between batches without holding the stream, so a live batch goes out at
// once in the middle of it; the log is emptied only when the whole pass is through.
TEST(Replay, PacedReplayLetsLiveBatchesThrough) {
  base::log::Capture cap;
  TestLog log;
  for (int i = 0; i < 6; ++i) log.Add(Encoded(i));
  Harness h;
  GateSleeper gate(h.clock);
  ClientOptions opts = h.Options();
  opts.replay_rate = 4;
  opts.replay_burst = 2;
  opts.replay_sleeper = &gate;
  auto made = NewGRPCClient(TestConfig(), TestState(), nullptr, log.wal, "tok", opts);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<GRPCClient> c = made.value();
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return !gate.Waits().empty(); }));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{0, 1}));  // the burst, then the pace

  EXPECT_FALSE(SendWithin(*c, 5s, 1000));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{0, 1, 1000}));

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (6 entries)"); }));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{0, 1, 1000, 2, 3, 4, 5}));
  EXPECT_EQ(gate.Waits(), (std::vector<base::Duration>(4, 250ms)));
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(log.Records().empty());
}

// A stop half-closes the stream and waits for the collector to end it: the collector has then
// read every replayed batch, and they leave the log before Close returns.
TEST(Stop, HalfClosesAndWaitsForTheCollectorsEnd) {
  base::log::Capture cap;
  TestLog log(3);
  Harness h;
  auto c = MustClient(h, log.wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (3 entries)"); }));
  EXPECT_EQ(log.Records().size(), 3u);  // written, but perhaps not read yet
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(st->HalfClosed());
  EXPECT_FALSE(st->Cancelled());
  EXPECT_TRUE(log.Records().empty());
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{1, 2, 3}));
  c.reset();
  EXPECT_TRUE(cap.Contains("grpc: server closed stream"));
  EXPECT_EQ(h.Opens(), 1);
}

// A collector that does not end the half-closed stream in time gets it cancelled; what the
// replay wrote may be lost with it and stays in the log for the next run.
TEST(Stop, CancelledStopKeepsWhatItCouldNotFlush) {
  base::log::Capture cap;
  TestLog log(3);
  Harness h;
  h.configure_stream = [](StreamState& s) { s.end_on_half_close = false; };
  ClientOptions o = h.Options();
  o.stop_flush_timeout = 50ms;
  auto c = MustClient(h, log.wal, o);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (3 entries)"); }));
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(st->HalfClosed());
  EXPECT_TRUE(st->Cancelled());
  c.reset();  // the connection task has seen the stream end
  EXPECT_EQ(log.CPUs(), (std::vector<double>{1, 2, 3}));
}

// A stop that comes in the middle of a replay waits for the write in flight, half-closes, and
// the pass ends there: what it wrote leaves the log once the collector answered, the rest
// stays.
TEST(Stop, DuringAReplayConsumesWhatWasWritten) {
  base::log::Capture cap;
  TestLog log(5);
  Harness h;
  base::Mutex mu;
  base::CondVar cv;
  bool release = false;  // under mu
  h.configure_stream = [&](StreamState& s) {
    s.on_write = [&](int n, const auto&) {
      if (n == 2) {
        base::MutexLock lock(mu);
        cv.Wait(lock, [&] {
          mu.AssertHeld();
          return release;
        });
      }
      return true;
    };
  };
  auto c = MustClient(h, log.wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return st->Writes() >= 2; }));
  std::thread stop([&] { EXPECT_FALSE(c->Close()); });
  // The stop waits for the write in flight before it half-closes.
  EXPECT_FALSE(Eventually([&] { return st->HalfClosed(); }, 20ms));
  {
    base::MutexLock lock(mu);
    release = true;
  }
  cv.NotifyAll();
  stop.join();
  EXPECT_TRUE(st->HalfClosed());
  EXPECT_FALSE(st->Cancelled());
  // The pass sees the half-close before its next record, or in that record's turn.
  ASSERT_TRUE(Eventually([&] {
    return cap.Contains("grpc: WAL replay aborted — stream lost (2/5 sent)") ||
           cap.Contains("grpc: WAL replay send failed at 3/5: stream closed");
  }));
  c.reset();
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{1, 2}));
  EXPECT_EQ(log.CPUs(), (std::vector<double>{3, 4, 5}));
}

}  // namespace
}  // namespace zelqora::transport
