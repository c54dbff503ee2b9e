/*
 * Reads CPU share and memory through one handle on the running process, turning failures into
 * plain numbers so callers have no error to handle. Both readers call Self() first, then hold
 * query_mu_ just for the query. UptimeSecs uses none of this state.
 */
#include "transport/selfmetrics.h"

#include <unistd.h>

namespace zelqora::transport {

namespace {

class PlatformSource final : public SelfSource {
 public:
  base::Result<std::unique_ptr<platform::Process>> OpenProcess(int32_t pid) override {
    return platform::NewProcess(pid);
  }
  uint64_t RuntimeBytes() override { return platform::SelfRuntimeBytes(); }
};

}  // namespace

SelfSource& PlatformSelfSource() {
  static PlatformSource source;
  return source;
}

platform::Process* SelfFigures::Self() {
  // A failed lookup uses up the flag too, leaving proc_ null for this object's life.
  std::call_once(once_, [this] {
    auto p = source_.OpenProcess(static_cast<int32_t>(getpid()));
    if (p) proc_ = std::move(p.value());
  });
  return proc_.get();
}

double SelfFigures::CPUPercent() {
  platform::Process* p = Self();
  if (!p) return 0;
  base::Result<double> pct = base::Error::New("unset");
  {
    base::MutexLock lock(query_mu_);
    pct = p->CPUPercent();
  }
  // The error test must precede the dereference.
  if (!pct || *pct < 0) return 0;
  return *pct;
}

uint64_t SelfFigures::MemBytes() {
  if (platform::Process* p = Self()) {
    base::Result<platform::MemoryInfo> info = base::Error::New("unset");
    {
      base::MutexLock lock(query_mu_);
      info = p->MemoryInfoStat();
    }
    if (info && info->rss != 0) return info->rss;
  }
  return source_.RuntimeBytes();
}

int64_t UptimeSecs(base::MonoTime start, base::MonoTime now) {
  if (start == base::MonoTime{}) return 0;
  auto elapsed = now - start;
  if (elapsed.count() < 0) return 0;
  // Integer division drops the fraction: 90.9 s gives 90, 999 ms gives 0.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000000;
}

}  // namespace zelqora::transport
