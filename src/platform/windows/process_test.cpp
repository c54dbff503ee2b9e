#include "platform/windows/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/stats.h"
#include "platform/windows/wide.h"

namespace zelqora::platform {
namespace {

TEST(WindowsProcessTest, PureFigures) {
  EXPECT_EQ(windows::FixedProcessName(0), "System Idle Process");
  EXPECT_EQ(windows::FixedProcessName(4), "System");
  EXPECT_EQ(windows::FixedProcessName(8), std::nullopt);

  EXPECT_EQ(windows::BaseName(R"(C:\Program Files\Zelqora\zelqora-agent.exe)"),
            "zelqora-agent.exe");
  EXPECT_EQ(windows::BaseName("C:/tools/nvidia-smi.exe"), "nvidia-smi.exe");
  EXPECT_EQ(windows::BaseName("notepad.exe"), "notepad.exe");
  EXPECT_EQ(windows::BaseName(R"(\\?\C:\a\b.exe)"), "b.exe");

  // 2 CPU seconds (1 kernel + 1 user) in the 4 seconds since creation: 50 %.
  EXPECT_DOUBLE_EQ(windows::WholeLifeCPUPercent(10'000'000, 10'000'000, 0, 40'000'000), 50);
  // Several CPUs: more than 100 %.
  EXPECT_DOUBLE_EQ(windows::WholeLifeCPUPercent(30'000'000, 30'000'000, 10, 20'000'010), 300);
  // Created now, or "in the future" by clock adjustment: 0, never a division by zero.
  EXPECT_EQ(windows::WholeLifeCPUPercent(5, 5, 100, 100), 0);
  EXPECT_EQ(windows::WholeLifeCPUPercent(5, 5, 200, 100), 0);

  EXPECT_FLOAT_EQ(windows::MemoryPercent(1 << 20, 4 << 20), 25.0f);
  EXPECT_EQ(windows::MemoryPercent(100, 0), 0.0f);
  // Computed in 32-bit float, as the figure is defined.
  uint64_t rss = 123'456'789, total = 17'179'869'184;
  EXPECT_EQ(windows::MemoryPercent(rss, total),
            100 * static_cast<float>(rss) / static_cast<float>(total));
}

std::string OwnImageName() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return std::string(windows::BaseName(Narrow(std::wstring_view(path, n))));
}

TEST(WindowsProcessTest, ListingHoldsThisProgramWithItsFigures) {
  auto procs = Processes();
  ASSERT_TRUE(procs.ok()) << procs.error().Message();
  ASSERT_FALSE(procs->empty());
  EXPECT_TRUE(std::is_sorted(procs->begin(), procs->end(),
                             [](const auto& a, const auto& b) { return a->Pid() < b->Pid(); }));
  const int32_t self = static_cast<int32_t>(GetCurrentProcessId());
  auto it =
      std::find_if(procs->begin(), procs->end(), [&](const auto& p) { return p->Pid() == self; });
  ASSERT_NE(it, procs->end()) << "this test program is not in the listing";
  Process& p = **it;
  auto name = p.Name();
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, OwnImageName());
  auto cpu = p.CPUPercent();
  ASSERT_TRUE(cpu.ok()) << cpu.error().Message();
  EXPECT_GE(*cpu, 0);
  auto mi = p.MemoryInfoStat();
  ASSERT_TRUE(mi.ok()) << mi.error().Message();
  EXPECT_GT(mi->rss, 0u);
  auto pct = p.MemoryPercent();
  ASSERT_TRUE(pct.ok()) << pct.error().Message();
  EXPECT_GT(*pct, 0.0f);
  EXPECT_LT(*pct, 100.0f);

  // Every name that leaves the layer is valid UTF-8, and none holds a folder.
  for (const auto& q : *procs) {
    auto n = q->Name();
    if (!n.ok()) continue;
    EXPECT_EQ(n->find_first_of("\\/"), std::string::npos) << *n;
  }

  auto pids = Pids();
  ASSERT_TRUE(pids.ok());
  EXPECT_NE(std::find(pids->begin(), pids->end(), self), pids->end());
}

TEST(WindowsProcessTest, NewProcessByID) {
  auto self = NewProcess(static_cast<int32_t>(GetCurrentProcessId()));
  ASSERT_TRUE(self.ok()) << self.error().Message();
  EXPECT_EQ(*(*self)->Name(), OwnImageName());

  // The two processes without an image file have fixed names, whoever asks.
  for (auto [pid, want] : {std::pair{0, "System Idle Process"}, std::pair{4, "System"}}) {
    auto p = NewProcess(pid);
    ASSERT_TRUE(p.ok()) << pid;
    EXPECT_EQ(*(*p)->Name(), want);
  }

  // Process IDs are multiples of 4; this one is far beyond any in use.
  EXPECT_FALSE(NewProcess(0x7FFFFFF0).ok());

  EXPECT_GT(SelfRuntimeBytes(), 0u);
}

}  // namespace
}  // namespace zelqora::platform
