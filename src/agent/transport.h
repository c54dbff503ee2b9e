#pragma once
// Where lists of metrics go: the stream client, or the logging-only transport.

#include "agent/metric.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace zelqora::agent {

class Transport {
 public:
  virtual ~Transport() = default;
  // Called once, when the agent loop ends.
  virtual base::Error Close() = 0;
  // Success means the list was handed over. The context carries a 10-second deadline. Keeping
  // what could not be sent (the write-ahead log) is the transport's own business. `interval`
  // is the collection interval the list was taken at, as reported with it.
  virtual base::Error Send(const base::Context& ctx, const Metrics& metrics,
                           base::Duration interval) = 0;
};

}  // namespace zelqora::agent
