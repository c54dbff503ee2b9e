#pragma once
// The interface every collector implements.

#include <string>

#include "agent/metric.h"
#include "base/context.h"
#include "base/error.h"

namespace zelqora::agent {

class Collector {
 public:
  // How Collect spends its time, which decides where the registry runs it.
  enum class Pace {
    // A few reads of kernel files: run in turn on the collecting thread.
    kQuick,
    // Waits out a sampling window under its context: in turn too, after the quick ones, so
    // that they do not wait for it.
    kWindow,
    // Runs a program, or calls something else that its context cannot interrupt: a worker
    // thread of its own, so that the others go on while it waits.
    kMayBlock,
  };

  virtual ~Collector() = default;
  // Whether the collector can run now; may change from cycle to cycle.
  virtual bool Available() = 0;
  // One sample. The context carries the cycle's deadline and the stop signal.
  virtual base::Result<Metrics> Collect(const base::Context& ctx) = 0;
  // "cpu", "memory", "disk", "network", "system", "gpu" or "process".
  virtual std::string Name() const = 0;
  virtual Pace Pacing() const { return Pace::kQuick; }
};

}  // namespace zelqora::agent
