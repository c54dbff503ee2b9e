#pragma once
// The interface every collector implements.

#include <string>

#include "agent/metric.h"
#include "base/context.h"
#include "base/error.h"

namespace zelqora::agent {

class Collector {
 public:
  virtual ~Collector() = default;
  // Whether the collector can run now; may change from cycle to cycle.
  virtual bool Available() = 0;
  // One sample. The context carries the cycle's deadline and the stop signal.
  virtual base::Result<Metrics> Collect(const base::Context& ctx) = 0;
  // "cpu", "memory", "disk", "network", "system", "gpu" or "process".
  virtual std::string Name() const = 0;
};

}  // namespace zelqora::agent
