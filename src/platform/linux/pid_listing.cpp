#include "platform/linux/pid_listing.h"

namespace zelqora::platform {

base::Result<std::vector<int32_t>> PidListing::Get() {
  // Held while listing, so that a caller arriving meanwhile waits and takes this listing.
  base::MutexLock lock(mu_);
  base::MonoTime now = clock_.Monotonic();
  if (have_ && now - taken_ < reuse_) return pids_;
  auto listed = list_();
  if (!listed.ok()) {
    have_ = false;
    return listed.error();
  }
  pids_ = std::move(*listed);
  taken_ = now;
  have_ = true;
  return pids_;
}

}  // namespace zelqora::platform
