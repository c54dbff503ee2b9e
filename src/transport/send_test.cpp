// The send path: live sends, the write-ahead log of unsent batches, and the replay pass.
#include <gtest/gtest.h>

#include "agent/record.h"
#include "base/clock_test_util.h"
#include "base/log.h"
#include "base/mutex.h"
#include "transport/client.h"
#include "transport/transport_test_util.h"

namespace zelqora::transport {
namespace {

using namespace std::chrono_literals;
using testing::Encoded;
using testing::Eventually;
using testing::FakeWAL;
using testing::Harness;
using testing::OneMetric;
using testing::StreamState;
using testing::TestConfig;

std::shared_ptr<GRPCClient> MustClient(Harness& h, std::shared_ptr<agent::WAL> wal,
                                       ClientOptions o) {
  auto c = NewGRPCClient(TestConfig(), std::move(wal), "tok", "", "", std::move(o));
  EXPECT_TRUE(c.ok());
  return c.ok() ? c.value() : nullptr;
}

std::shared_ptr<GRPCClient> MustClient(Harness& h, std::shared_ptr<agent::WAL> wal) {
  return MustClient(h, std::move(wal), h.Options());
}

std::shared_ptr<FakeWAL> LogOf(int n) {
  auto wal = std::make_shared<FakeWAL>();
  for (int i = 1; i <= n; ++i) EXPECT_FALSE(wal->Append(Encoded(i)));
  return wal;
}

double CPUOf(const std::string& record) {
  pb::MetricsBatch b;
  EXPECT_TRUE(b.ParseFromString(record));
  return b.system().cpu_usage_pct();
}

std::vector<double> CPUs(const std::vector<pb::MetricsBatch>& batches) {
  std::vector<double> out;
  for (const auto& b : batches) out.push_back(b.system().cpu_usage_pct());
  return out;
}

base::Error SendWithin(GRPCClient& c, base::Duration limit, double cpu = 1) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Error err = c.Send(ctx, OneMetric(cpu));
  cancel();
  return err;
}

TEST(Send, WithoutStreamBuffersTheBatch) {
  for (bool with_wal : {true, false}) {
    Harness h;
    h.open_result = [](int) { return base::Error::New("down"); };
    auto wal = with_wal ? std::make_shared<FakeWAL>() : nullptr;
    auto c = MustClient(h, wal);
    base::Error err = SendWithin(*c, 10s, 42);
    EXPECT_EQ(err.Message(), "grpc: no active stream (batch buffered in WAL)");
    EXPECT_EQ(c->errors(), 1);
    EXPECT_EQ(c->sends(), 0);
    EXPECT_EQ(c->WalBytes(), with_wal ? wal->SizeBytes() : 0);
    if (with_wal) {
      auto records = wal->Records();
      ASSERT_EQ(records.size(), 1u);
      pb::MetricsBatch b;
      ASSERT_TRUE(b.ParseFromString(records[0]));
      EXPECT_EQ(b.system().cpu_usage_pct(), 42);
      EXPECT_EQ(b.agent_id(), "agent-1");
      EXPECT_EQ(b.agent().errors_total(), 0u);  // read before this send failed
    }
  }
}

TEST(Send, SuccessCountsAndTheNextBatchReportsIt) {
  Harness h;
  auto c = MustClient(h, nullptr);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  EXPECT_FALSE(SendWithin(*c, 10s, 1));
  EXPECT_FALSE(SendWithin(*c, 10s, 2));
  EXPECT_EQ(c->sends(), 2);
  EXPECT_EQ(c->errors(), 0);
  auto written = st->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].agent().metrics_sent_total(), 0u);
  EXPECT_EQ(written[1].agent().metrics_sent_total(), 1u);
  EXPECT_EQ(written[1].agent().wal_bytes(), 0);
}

TEST(Send, FailedWriteBuffersClearsStreamAndWrapsTheError) {
  Harness h;
  h.configure_stream = [](StreamState& s) { s.on_write = [](int, const auto&) { return false; }; };
  auto wal = std::make_shared<FakeWAL>();
  auto c = MustClient(h, wal);
  ASSERT_TRUE(h.WaitStream(0));
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  base::Error err = SendWithin(*c, 10s, 7);
  EXPECT_EQ(err.Message(), "grpc: send: stream closed (batch buffered in WAL)");
  EXPECT_EQ(err.Cause().Message(), "stream closed");
  EXPECT_EQ(c->errors(), 1);
  EXPECT_FALSE(c->connected());
  ASSERT_EQ(wal->Records().size(), 1u);
  EXPECT_EQ(CPUOf(wal->Records()[0]), 7);
}

TEST(Send, CollectorThatStopsReadingIsCancelledAtTheDeadline) {
  Harness h;
  h.configure_stream = [](StreamState& s) { s.stall_writes = true; };
  auto wal = std::make_shared<FakeWAL>();
  auto c = MustClient(h, wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return c->connected(); }));
  auto start = std::chrono::steady_clock::now();
  base::Error err = SendWithin(*c, 50ms, 3);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(err.Message(), "grpc: send: context deadline exceeded (batch buffered in WAL)");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(st->Cancelled());
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->errors(), 1);
  ASSERT_EQ(wal->Records().size(), 1u);
  EXPECT_EQ(CPUOf(wal->Records()[0]), 3);
}

TEST(Replay, PassesOverRecordsThatAreNotBatches) {
  base::log::Capture cap;
  auto wal = std::make_shared<FakeWAL>();
  ASSERT_FALSE(wal->Append(Encoded(1)));
  ASSERT_FALSE(wal->Append(R"([{"Name":"cpu_usage_pct","Value":1}])"));  // the agent's own
  ASSERT_FALSE(wal->Append(Encoded(3)));
  Harness h;
  auto c = MustClient(h, wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete"); }));
  EXPECT_TRUE(cap.Contains("grpc: replaying 3 WAL entries"));
  EXPECT_TRUE(cap.Contains("grpc: WAL replay complete (2 entries)"));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{1, 3}));
  EXPECT_TRUE(wal->Records().empty());
  EXPECT_EQ(c->WalBytes(), 0);
  EXPECT_EQ(c->sends(), 2);
  EXPECT_EQ(c->errors(), 0);
}

// The agent loop's own record of a cycle is resent with the time its samples were taken,
// unless it is the second copy of the batch right before it (earlier versions kept both).
TEST(Replay, LoopRecordsAreResentUnlessTheyRepeatTheBatchBefore) {
  base::log::Capture cap;
  agent::Metric sample;
  sample.name = "cpu_usage_pct";
  sample.value = 7;
  sample.timestamp.time = agent::SysTime(std::chrono::milliseconds(1700000000123));
  agent::Metrics twin_of_first = OneMetric(1);
  twin_of_first[0].timestamp = sample.timestamp;
  auto wal = std::make_shared<FakeWAL>();
  ASSERT_FALSE(wal->Append(Encoded(1)));
  ASSERT_FALSE(wal->Append(*agent::EncodeRecord(twin_of_first)));
  ASSERT_FALSE(wal->Append(*agent::EncodeRecord({sample})));
  ASSERT_FALSE(wal->Append("not a record of any kind"));
  Harness h;
  auto c = MustClient(h, wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete"); }));
  EXPECT_TRUE(cap.Contains("grpc: replaying 4 WAL entries"));
  EXPECT_TRUE(cap.Contains("grpc: WAL replay complete (2 entries)"));
  auto written = st->Written();
  ASSERT_EQ(CPUs(written), (std::vector<double>{1, 7}));
  EXPECT_EQ(written[1].timestamp_ms(), 1700000000123);
  EXPECT_EQ(written[1].agent_id(), "agent-1");
  EXPECT_TRUE(wal->Records().empty());
}

TEST(Replay, SendFailureConsumesWhatWasSentAndTheNextPassGoesOn) {
  base::log::Capture cap;
  auto wal = std::make_shared<FakeWAL>();
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(wal->Append(Encoded(i)));
  Harness h;
  h.free_sleeps = 1;
  std::atomic<int> streams{0};
  h.configure_stream = [&](StreamState& s) {
    if (streams++ == 0) s.on_write = [](int n, const auto&) { return n != 3; };
  };
  auto c = MustClient(h, wal);
  auto first = h.WaitStream(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay send failed"); }));
  EXPECT_TRUE(cap.Contains("grpc: WAL replay send failed at 3/5: stream closed"));
  EXPECT_EQ(CPUs(first->Written()), (std::vector<double>{1, 2}));

  // The next stream starts where the first one stopped: the prefix is not sent twice.
  auto second = h.WaitStream(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (3 entries)"); }));
  EXPECT_TRUE(cap.Contains("grpc: replaying 3 WAL entries"));
  EXPECT_EQ(CPUs(second->Written()), (std::vector<double>{3, 4, 5}));
  EXPECT_TRUE(wal->Records().empty());
  EXPECT_EQ(c->sends(), 5);
  EXPECT_EQ(c->errors(), 0);  // replay failures are not send errors
}

TEST(Replay, StreamLostMidPassAbortsAndKeepsWhatWasNotSent) {
  base::log::Capture cap;
  auto wal = std::make_shared<FakeWAL>();
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(wal->Append(Encoded(i)));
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
  auto c = MustClient(h, wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return st->Writes() >= 2; }));
  // The replay holds the stream in its second write; a live send gives up at its deadline,
  // cancels the stream and clears it.
  base::Error err = SendWithin(*c, 50ms, 99);
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded()));
  {
    base::MutexLock lock(mu);
    release = true;
  }
  cv.NotifyAll();
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay aborted"); }));
  EXPECT_TRUE(cap.Contains("grpc: WAL replay aborted — stream lost (2/5 sent)"));
  c.reset();  // the connection task has seen the stream end
  auto records = wal->Records();
  ASSERT_EQ(records.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CPUOf(records[i]), i + 3);
  EXPECT_EQ(CPUOf(records[3]), 99);  // the live batch that gave up
}

// A live send that arrives while a long replay moves gets the next turn between two replayed
// records, well before its deadline, and the healthy stream is not cancelled.
TEST(Replay, LiveSendGoesBetweenReplayedRecords) {
  base::log::Capture cap;
  auto wal = LogOf(200);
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
  auto c = MustClient(h, wal);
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

TEST(Replay, RecordAppendedDuringThePassSurvives) {
  base::log::Capture cap;
  auto wal = std::make_shared<FakeWAL>();
  ASSERT_FALSE(wal->Append(Encoded(1)));
  ASSERT_FALSE(wal->Append(Encoded(2)));
  Harness h;
  h.configure_stream = [&](StreamState& s) {
    s.on_write = [&](int n, const auto&) {
      if (n == 1) EXPECT_FALSE(wal->Append(Encoded(77)));
      return true;
    };
  };
  auto c = MustClient(h, wal);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (2 entries)"); }));
  auto records = wal->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(CPUOf(records[0]), 77);
}

TEST(Replay, QuietWhenThereIsNothingToDo) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeWAL> wal;
  };
  auto unreadable = std::make_shared<FakeWAL>();
  ASSERT_FALSE(unreadable->Append(Encoded(1)));
  unreadable->replay_err = base::Error::New("wal: open for replay: permission denied");
  const Case cases[] = {
      {"no log", nullptr},
      {"empty log", std::make_shared<FakeWAL>()},
      {"unreadable log", unreadable},
  };
  for (const Case& tc : cases) {
    base::log::Capture cap;
    Harness h;
    auto c = MustClient(h, tc.wal);
    auto st = h.WaitStream(0);
    ASSERT_TRUE(st);
    ASSERT_TRUE(Eventually([&] { return c->connected(); }));
    c->ReplayWALForTest();
    EXPECT_EQ(cap.Count("WAL"), 0) << tc.name;
    EXPECT_TRUE(st->Written().empty()) << tc.name;
    EXPECT_EQ(c->WalBytes(), tc.wal ? tc.wal->SizeBytes() : 0) << tc.name;
  }
}

TEST(Replay, ZeroLengthRecordIsAnEmptyBatch) {
  base::log::Capture cap;
  auto wal = std::make_shared<FakeWAL>();
  ASSERT_FALSE(wal->Append(""));
  Harness h;
  auto c = MustClient(h, wal);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (1 entries)"); }));
  ASSERT_EQ(st->Written().size(), 1u);
  EXPECT_EQ(st->Written()[0].ByteSizeLong(), 0u);
}

TEST(Replay, LogFailuresAreLoggedAndTheClientGoesOn) {
  base::log::Capture cap;
  auto wal = std::make_shared<FakeWAL>();
  ASSERT_FALSE(wal->Append(Encoded(1)));
  wal->consume_err = base::Error::New("wal: truncate: input/output error");
  Harness h;
  auto c = MustClient(h, wal);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (1 entries)"); }));
  EXPECT_TRUE(cap.Contains("grpc: wal truncate after replay: wal: truncate: input/output error"));
  EXPECT_EQ(wal->Records().size(), 1u);

  // Append failures while disconnected are logged; the error returned stays the same.
  wal->append_err = base::Error::New("wal: write data: no space left on device");
  ASSERT_TRUE(c->Close().ok());
  ASSERT_TRUE(Eventually([&] { return !c->connected(); }));
  base::Error err = SendWithin(*c, 10s);
  EXPECT_EQ(err.Message(), "grpc: no active stream (batch buffered in WAL)");
  EXPECT_TRUE(cap.Contains("grpc: wal append failed: wal: write data: no space left on device"));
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
  auto wal = std::make_shared<FakeWAL>();
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(wal->Append(Encoded(i)));
  Harness h;
  GateSleeper gate(h.clock);
  ClientOptions opts = h.Options();
  opts.replay_rate = 4;
  opts.replay_burst = 2;
  opts.replay_sleeper = &gate;
  auto made = NewGRPCClient(TestConfig(), wal, "tok", "", "", opts);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<GRPCClient> c = made.value();
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return !gate.Waits().empty(); }));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{0, 1}));  // the burst, then the pace

  EXPECT_FALSE(SendWithin(*c, 5s, 1000));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{0, 1, 1000}));
  EXPECT_GE(wal->Records().size(), 4u);  // what the pace holds back stays in the log

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (6 entries)"); }));
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{0, 1, 1000, 2, 3, 4, 5}));
  EXPECT_EQ(gate.Waits(), (std::vector<base::Duration>(4, 250ms)));
  EXPECT_TRUE(wal->Records().empty());
}

TEST(Replay, LiveSendsAndReplayNeverWriteAtTheSameTime) {
  base::log::Capture cap;
  auto wal = std::make_shared<FakeWAL>();
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(wal->Append(Encoded(i)));
  Harness h;
  h.configure_stream = [](StreamState& s) {
    s.on_write = [](int, const auto&) {
      std::this_thread::sleep_for(20us);  // a write takes a moment on the wire
      return true;
    };
  };
  auto c = MustClient(h, wal);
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
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (300 entries)"); }));
  EXPECT_EQ(st->max_in_flight.load(), 1);
  EXPECT_EQ(st->Written().size(), 450u);
  EXPECT_EQ(c->sends(), 450);
}

// A stop half-closes the stream and waits for the collector to end it: the collector has then
// read every replayed batch, and they leave the log before Close returns.
TEST(Stop, HalfClosesAndWaitsForTheCollectorsEnd) {
  base::log::Capture cap;
  auto wal = LogOf(3);
  Harness h;
  ClientOptions o = h.Options();
  o.replay_settle = 1h;
  auto c = MustClient(h, wal, o);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (3 entries)"); }));
  EXPECT_EQ(wal->Records().size(), 3u);  // written, but perhaps not read yet
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(st->HalfClosed());
  EXPECT_FALSE(st->Cancelled());
  EXPECT_TRUE(wal->Records().empty());
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{1, 2, 3}));
  c.reset();
  EXPECT_TRUE(cap.Contains("grpc: server closed stream"));
  EXPECT_EQ(h.Opens(), 1);
}

// A collector that does not end the half-closed stream in time gets it cancelled; what the
// replay wrote may be lost with it and stays in the log for the next run.
TEST(Stop, CancelledStopKeepsWhatItCouldNotFlush) {
  base::log::Capture cap;
  auto wal = LogOf(3);
  Harness h;
  h.configure_stream = [](StreamState& s) { s.end_on_half_close = false; };
  ClientOptions o = h.Options();
  o.replay_settle = 1h;
  o.stop_flush_timeout = 50ms;
  auto c = MustClient(h, wal, o);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (3 entries)"); }));
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(st->HalfClosed());
  EXPECT_TRUE(st->Cancelled());
  c.reset();  // the connection task has seen the stream end
  auto records = wal->Records();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CPUOf(records[i]), i + 1);
}

// On a stream that stays up, replayed records leave the log once they have settled; a live
// send is the occasion to look.
TEST(Stop, ReplayedRecordsLeaveTheLogOnceSettled) {
  base::log::Capture cap;
  auto wal = LogOf(2);
  Harness h;
  h.configure_stream = [](StreamState& s) { s.end_on_half_close = false; };
  ClientOptions o = h.Options();
  o.replay_settle = 5s;
  o.stop_flush_timeout = 50ms;
  auto c = MustClient(h, wal, o);
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (2 entries)"); }));
  h.Advance(4s);
  EXPECT_FALSE(SendWithin(*c, 10s, 10));
  EXPECT_EQ(wal->Records().size(), 2u);
  h.Advance(1s);
  EXPECT_FALSE(SendWithin(*c, 10s, 11));
  EXPECT_TRUE(wal->Records().empty());
  // Settled records stay gone even when the stop has to cancel.
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(st->Cancelled());
  c.reset();
  EXPECT_TRUE(wal->Records().empty());
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{1, 2, 10, 11}));
}

// A stream the collector ends, with an error or even OK, before the replayed records settled
// proves nothing about the last writes (a collector that ends a stream drops what it has not
// read): they stay in the log and go out again on the next stream.
TEST(Stop, StreamEndedByTheCollectorKeepsUnsettledRecords) {
  for (const grpc::Status& status :
       {grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"), grpc::Status::OK}) {
    SCOPED_TRACE(status.error_message());
    base::log::Capture cap;
    auto wal = LogOf(3);
    Harness h;
    h.free_sleeps = 1;  // the back-off after the ended stream
    ClientOptions o = h.Options();
    o.replay_settle = 1h;
    auto c = MustClient(h, wal, o);
    auto first = h.WaitStream(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay complete (3 entries)"); }));
    first->End(status);
    auto second = h.WaitStream(1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(Eventually([&] { return second->Writes() >= 3; }));
    EXPECT_EQ(CPUs(second->Written()), (std::vector<double>{1, 2, 3}));
    EXPECT_FALSE(c->Close());  // our half-close, answered: now they have been read
    c.reset();
    EXPECT_TRUE(wal->Records().empty());
  }
}

// A stop that comes in the middle of a replay waits for the write in flight, half-closes, and
// the pass ends there: what it wrote leaves the log, the rest stays.
TEST(Stop, DuringAReplayConsumesWhatWasWritten) {
  base::log::Capture cap;
  auto wal = LogOf(5);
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
  ClientOptions o = h.Options();
  o.replay_settle = 1h;
  auto c = MustClient(h, wal, o);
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
  ASSERT_TRUE(Eventually([&] { return cap.Contains("grpc: WAL replay send failed at 3/5"); }));
  c.reset();
  EXPECT_EQ(CPUs(st->Written()), (std::vector<double>{1, 2}));
  auto records = wal->Records();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CPUOf(records[i]), i + 3);
}

}  // namespace
}  // namespace zelqora::transport
