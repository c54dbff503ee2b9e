#pragma once
// The agent's own figures in every batch: its CPU share, its memory and the stream client's age.
//
// The handle on the agent's own process is looked up once, on first use; when that lookup
// fails, CPU reads 0 and memory falls back to what the runtime obtained from the system.
//
//   transport::SelfFigures self;            // the platform's answers
//   double cpu = self.CPUPercent();

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/stats.h"

namespace zelqora::transport {

// The platform queries behind the figures.
class SelfSource {
 public:
  virtual ~SelfSource() = default;
  // A handle on the process `pid`.
  virtual base::Result<std::unique_ptr<platform::Process>> OpenProcess(int32_t pid) = 0;
  // What the runtime obtained from the system for this process.
  virtual uint64_t RuntimeBytes() = 0;
};
// platform::NewProcess and platform::SelfRuntimeBytes.
SelfSource& PlatformSelfSource();

// Safe to use from several threads.
class SelfFigures {
 public:
  explicit SelfFigures(SelfSource& source = PlatformSelfSource()) : source_(source) {}
  SelfFigures(const SelfFigures&) = delete;
  SelfFigures& operator=(const SelfFigures&) = delete;

  // The handle on this process, or null when it could not be found. Looked up once.
  platform::Process* Self();
  // 100 × CPU seconds / seconds alive; 0 without a handle, on error or for a negative answer.
  double CPUPercent();
  // Resident set size; what the runtime obtained from the system when that is unknown or 0.
  uint64_t MemBytes();

 private:
  SelfSource& source_;
  std::once_flag once_;
  std::unique_ptr<platform::Process> proc_;  // written once, under once_
  // The handle keeps state between its queries (the last CPU sample) and is not made for
  // concurrent use; every thread that builds a batch reads through it, one at a time.
  base::Mutex query_mu_;
};

// Whole seconds from `start` to `now` on the monotonic clock; 0 for an unset start or a start
// in the future.
int64_t UptimeSecs(base::MonoTime start, base::MonoTime now);

}  // namespace zelqora::transport
