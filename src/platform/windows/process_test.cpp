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

// This test program run as "--exec-helper sleep", which sleeps until it is ended.
PROCESS_INFORMATION StartSleeper() {
  wchar_t self[32768];
  GetModuleFileNameW(nullptr, self, 32768);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --exec-helper sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi))
      << GetLastError();
  return pi;
}

TEST(WindowsProcessTest, AProcessThatEndsAfterTheSnapshotIsLeftOut) {
  enum When { kAskedBeforeItEnds, kHeldByAnother, kGoneForGood };
  for (When when : {kAskedBeforeItEnds, kHeldByAnother, kGoneForGood}) {
    SCOPED_TRACE(when);
    PROCESS_INFORMATION pi = StartSleeper();
    ASSERT_NE(pi.hProcess, nullptr);
    CloseHandle(pi.hThread);
    auto procs = Processes();
    ASSERT_TRUE(procs.ok()) << procs.error().Message();
    auto it = std::find_if(procs->begin(), procs->end(), [&](const auto& p) {
      return p->Pid() == static_cast<int32_t>(pi.dwProcessId);
    });
    ASSERT_NE(it, procs->end()) << "the started program is not in the snapshot";
    Process& p = **it;
    if (when == kAskedBeforeItEnds) {
      auto name = p.Name();
      ASSERT_TRUE(name.ok()) << name.error().Message();
      EXPECT_EQ(*name, OwnImageName());
    }
    TerminateProcess(pi.hProcess, 1);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    // With the last handle closed the system forgets the ID; before, it is an ended process.
    if (when == kGoneForGood) CloseHandle(pi.hProcess);

    EXPECT_FALSE(p.Name().ok()) << "an ended process kept its name";
    EXPECT_FALSE(p.CPUPercent().ok());
    EXPECT_FALSE(p.MemoryInfoStat().ok());
    EXPECT_FALSE(p.MemoryPercent().ok());
    if (when != kGoneForGood) CloseHandle(pi.hProcess);
  }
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
