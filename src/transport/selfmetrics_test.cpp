#include "transport/selfmetrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

class SelfMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_new_ = new_process;
    saved_bytes_ = self_runtime_bytes;
    self_runtime_bytes = [] { return uint64_t{777}; };
    ResetSelfForTesting();
  }
  void TearDown() override {
    new_process = saved_new_;
    self_runtime_bytes = saved_bytes_;
    ResetSelfForTesting();
  }
  void UseFake() {
    new_process = [this](int32_t) -> base::Result<std::unique_ptr<platform::Process>> {
      ++lookups_;
      return std::unique_ptr<platform::Process>(new FakeProcess(&answers_));
    };
  }

  FakeAnswers answers_;
  std::atomic<int> lookups_{0};
  decltype(new_process) saved_new_;
  decltype(self_runtime_bytes) saved_bytes_;
};

TEST_F(SelfMetrics, FailedLookupFallsBackAndIsNotRepeated) {
  new_process = [this](int32_t) -> base::Result<std::unique_ptr<platform::Process>> {
    ++lookups_;
    return base::Error::New("no such process");
  };
  EXPECT_EQ(SelfCPUPercent(), 0);
  EXPECT_EQ(SelfMemBytes(), 777u);
  EXPECT_EQ(Self(), nullptr);
  EXPECT_EQ(lookups_.load(), 1);
}

TEST_F(SelfMetrics, FiguresFromTheHandle) {
  UseFake();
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
    EXPECT_EQ(SelfCPUPercent(), c.want_cpu);
    EXPECT_EQ(SelfMemBytes(), c.want_mem);
  }
  EXPECT_EQ(lookups_.load(), 1);
}

TEST_F(SelfMetrics, ConcurrentFirstUseLooksUpOnce) {
  UseFake();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { (void)Self(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_NE(Self(), nullptr);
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
  ResetSelfForTesting();
  EXPECT_GT(SelfMemBytes(), uint64_t{1} << 20);
  EXPECT_GE(SelfCPUPercent(), 0);
}

}  // namespace
}  // namespace zelqora::transport
