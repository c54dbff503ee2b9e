#pragma once
// One listing of /proc serves every caller that asks within a short window of it. The system
// collector's process count and the process collector's list are taken in the same cycle, in
// parallel, and listing /proc costs the kernel a dentry lookup per process; the second caller
// takes the first one's listing (waiting for it when it is still being taken) instead of
// listing again.

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"

namespace zelqora::platform {

class PidListing {
 public:
  using Lister = base::Result<std::vector<int32_t>> (*)();

  PidListing(const base::Clock& clock, base::Duration reuse, Lister list)
      : clock_(clock), reuse_(reuse), list_(list) {}

  // The last listing when it was taken less than `reuse` ago, else a new one. Failures are
  // handed back and not kept.
  base::Result<std::vector<int32_t>> Get();

 private:
  const base::Clock& clock_;
  const base::Duration reuse_;
  const Lister list_;
  base::Mutex mu_;
  bool have_ ABSL_GUARDED_BY(mu_) = false;
  base::MonoTime taken_ ABSL_GUARDED_BY(mu_);
  std::vector<int32_t> pids_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zelqora::platform
