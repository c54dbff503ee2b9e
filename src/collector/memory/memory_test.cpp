#include "collector/memory/memory.h"

#include <gtest/gtest.h>

namespace zelqora::collector::memory {
namespace {

class MemoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    virtual_memory_fn = platform::VirtualMemoryStat;
    swap_memory_fn = platform::SwapMemoryStat;
  }
};

TEST_F(MemoryTest, SevenMetricsInOrder) {
  virtual_memory_fn = [] {
    return base::Result<platform::VirtualMemory>(platform::VirtualMemory{1000, 600, 400, 40});
  };
  swap_memory_fn = [] {
    return base::Result<platform::SwapMemory>(platform::SwapMemory{200, 50, 25});
  };
  auto m = Collector().Collect(base::Context::Background());
  ASSERT_TRUE(m.ok());
  std::vector<std::pair<std::string, double>> got;
  for (const auto& x : *m) got.emplace_back(x.name, x.value);
  std::vector<std::pair<std::string, double>> want{
      {"mem_total_bytes", 1000}, {"mem_used_bytes", 400}, {"mem_avail_bytes", 600},
      {"mem_usage_pct", 40},     {"swap_used_bytes", 50}, {"swap_total_bytes", 200},
      {"swap_usage_pct", 25}};
  EXPECT_EQ(got, want);
}

TEST_F(MemoryTest, EitherFailureGivesTheErrorAndNoMetrics) {
  virtual_memory_fn = [] {
    return base::Result<platform::VirtualMemory>(platform::VirtualMemory{1, 1, 0, 0});
  };
  swap_memory_fn = [] {
    return base::Result<platform::SwapMemory>(base::Error::New("swap query failed"));
  };
  auto m = Collector().Collect(base::Context::Background());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "swap query failed");
  virtual_memory_fn = [] { return base::Result<platform::VirtualMemory>(base::Error::New("vm")); };
  EXPECT_EQ(Collector().Collect(base::Context::Background()).error().Message(), "vm");
}

TEST(MemoryPlatform, RealFiguresAreConsistent) {
  auto vm = platform::VirtualMemoryStat();
  ASSERT_TRUE(vm.ok());
  EXPECT_GT(vm->total, 0u);
  EXPECT_LE(vm->available, vm->total);
  EXPECT_EQ(vm->used, vm->total - vm->available);
  EXPECT_GE(vm->used_percent, 0);
  EXPECT_LE(vm->used_percent, 100);
}

}  // namespace
}  // namespace zelqora::collector::memory
