#include "transport/selfmetrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/eventually_test_util.h"

namespace zelqora::transport {
namespace {

using namespace std::chrono_literals;

struct FakeAnswers {
  base::Result<double> cpu = 0.0;
  base::Result<platform::MemoryInfo> mem = platform::MemoryInfo{};
};

class FakeProcess : public platform::Process {
 public:
  explicit FakeProcess(const FakeAnswers* a) : a_(a) {}
  int32_t Pid() const override { return 1; }
  base::Result<std::string> Name() override { return std::string("agent"); }
  base::Result<double> CPUPercent() override { return a_->cpu; }
  base::Result<float> MemoryPercent() override { return 0.0f; }
  base::Result<platform::MemoryInfo> MemoryInfoStat() override { return a_->mem; }

 private:
  const FakeAnswers* a_;
};

// Answers with a FakeProcess, or with `lookup_err` when that is set; counts the lookups.
class FakeSource : public SelfSource {
 public:
  explicit FakeSource(const FakeAnswers* a) : a_(a) {}
  base::Result<std::unique_ptr<platform::Process>> OpenProcess(int32_t) override {
    ++lookups;
    if (lookup_err) return lookup_err;
    return std::unique_ptr<platform::Process>(new FakeProcess(a_));
  }
  uint64_t RuntimeBytes() override { return 777; }

  base::Error lookup_err;  // set before the first use
  std::atomic<int> lookups{0};

 private:
  const FakeAnswers* a_;
};

class SelfMetrics : public ::testing::Test {
 protected:
  FakeAnswers answers_;
  FakeSource source_{&answers_};
  SelfFigures self_{source_};
};

TEST_F(SelfMetrics, FailedLookupFallsBackAndIsNotRepeated) {
  source_.lookup_err = base::Error::New("no such process");
  EXPECT_EQ(self_.CPUPercent(), 0);
  EXPECT_EQ(self_.MemBytes(), 777u);
  EXPECT_EQ(self_.Self(), nullptr);
  EXPECT_EQ(source_.lookups.load(), 1);
}

TEST_F(SelfMetrics, FiguresFromTheHandle) {
  struct Case {
    base::Result<double> cpu;
    double want_cpu;
    base::Result<platform::MemoryInfo> mem;
    uint64_t want_mem;
  };
  std::vector<Case> cases = {
      {2.5, 2.5, platform::MemoryInfo{4096}, 4096},
      {-1.0, 0, platform::MemoryInfo{0}, 777},  // negative CPU, RSS 0
      {base::Error::New("gone"), 0, base::Error::New("gone"), 777},
  };
  for (const Case& c : cases) {
    answers_.cpu = c.cpu;
    answers_.mem = c.mem;
    EXPECT_EQ(self_.CPUPercent(), c.want_cpu);
    EXPECT_EQ(self_.MemBytes(), c.want_mem);
  }
  EXPECT_EQ(source_.lookups.load(), 1);
}

TEST_F(SelfMetrics, ConcurrentFirstUseLooksUpOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { (void)self_.Self(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(source_.lookups.load(), 1);
  EXPECT_NE(self_.Self(), nullptr);
}

// A process handle whose queries notice when another query runs on it at the same time.
class OverlapProcess : public platform::Process {
 public:
  int32_t Pid() const override { return 1; }
  base::Result<std::string> Name() override { return std::string("agent"); }
  base::Result<double> CPUPercent() override {
    Enter();
    return 1.0;
  }
  base::Result<float> MemoryPercent() override { return 0.0f; }
  base::Result<platform::MemoryInfo> MemoryInfoStat() override {
    Enter();
    return platform::MemoryInfo{4096};
  }
  std::atomic<int> most{0};

 private:
  // Stays a moment, long enough for a query of another thread to come in if it may.
  void Enter() {
    int now = ++in_;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    base::Eventually([&] { return in_.load() > 1; }, 50ms);
    --in_;
  }
  std::atomic<int> in_{0};
};

// Every batch reads the figures through the one handle, from whichever thread sends; the
// handle is not made for concurrent queries (it keeps state between CPU samples), so they take
// turns.
TEST(SelfMetricsShared, QueriesOnTheOneHandleTakeTurns) {
  class Source : public SelfSource {
   public:
    base::Result<std::unique_ptr<platform::Process>> OpenProcess(int32_t) override {
      auto p = std::make_unique<OverlapProcess>();
      proc = p.get();
      return std::unique_ptr<platform::Process>(std::move(p));
    }
    uint64_t RuntimeBytes() override { return 0; }
    OverlapProcess* proc = nullptr;
  } source;
  SelfFigures self(source);
  ASSERT_NE(self.Self(), nullptr);
  std::thread a([&] { EXPECT_EQ(self.CPUPercent(), 1.0); });
  std::thread b([&] { EXPECT_EQ(self.MemBytes(), 4096u); });
  a.join();
  b.join();
  EXPECT_EQ(source.proc->most.load(), 1);
}

TEST(Uptime, Seconds) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(UptimeSecs(base::MonoTime{}, now), 0);
  EXPECT_EQ(UptimeSecs(now - 90900ms, now), 90);
  EXPECT_EQ(UptimeSecs(now - 999ms, now), 0);
  EXPECT_EQ(UptimeSecs(now + 5s, now), 0);
}

TEST(SelfMetricsReal, ThisProcessHasMemory) {
  // Against the real platform: the agent's own resident size is at least a megabyte.
  SelfFigures self;
  EXPECT_GT(self.MemBytes(), uint64_t{1} << 20);
  EXPECT_GE(self.CPUPercent(), 0);
}

}  // namespace
}  // namespace zelqora::transport
