#include "transport/selfmetrics.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace zelqora::transport {

std::function<base::Result<std::unique_ptr<platform::Process>>(int32_t pid)> new_process =
    platform::NewProcess;
std::function<uint64_t()> self_runtime_bytes = platform::SelfRuntimeBytes;

namespace {

struct SelfHandle {
  std::once_flag once;
  std::unique_ptr<platform::Process> proc;
};

// Replaced whole by resetSelfForTesting; never freed, so a build running on another thread
// keeps a valid handle.
std::atomic<SelfHandle*> g_self{new SelfHandle};

}  // namespace

platform::Process* Self() {
  SelfHandle* h = g_self.load();
  std::call_once(h->once, [h] {
    auto p = new_process(static_cast<int32_t>(getpid()));
    if (p) h->proc = std::move(p.value());
  });
  return h->proc.get();
}

double SelfCPUPercent() {
  platform::Process* p = Self();
  if (!p) return 0;
  auto pct = p->CPUPercent();
  if (!pct || *pct < 0) return 0;
  return *pct;
}

uint64_t SelfMemBytes() {
  if (platform::Process* p = Self()) {
    auto info = p->MemoryInfoStat();
    if (info && info->rss != 0) return info->rss;
  }
  return self_runtime_bytes();
}

int64_t UptimeSecs(base::MonoTime start, base::MonoTime now) {
  if (start == base::MonoTime{}) return 0;
  auto elapsed = now - start;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000000;
}

void ResetSelfForTesting() { g_self.store(new SelfHandle); }

}  // namespace zelqora::transport
