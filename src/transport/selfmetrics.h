#pragma once
// The agent's own figures in every batch: its CPU share, its memory and the stream client's age.
//
// The handle on the agent's own process is looked up once, on first use; when that lookup
// fails, CPU reads 0 and memory falls back to what the runtime obtained from the system.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "platform/stats.h"

namespace zelqora::transport {

// Replaceable platform queries (tests substitute them; call resetSelfForTesting afterwards).
extern std::function<base::Result<std::unique_ptr<platform::Process>>(int32_t pid)> new_process;
extern std::function<uint64_t()> self_runtime_bytes;

// The handle on this process, or null when it could not be found. Looked up once.
platform::Process* Self();
// 100 × CPU seconds / seconds alive; 0 without a handle, on error or for a negative answer.
double SelfCPUPercent();
// Resident set size; what the runtime obtained from the system when that is unknown or 0.
uint64_t SelfMemBytes();
// Whole seconds since `start` on the monotonic clock; 0 for an unset start or a start in the
// future.
int64_t UptimeSecs(base::MonoTime start, base::MonoTime now = std::chrono::steady_clock::now());

// Forgets the looked-up handle so that the next self() looks again.
void ResetSelfForTesting();

}  // namespace zelqora::transport
