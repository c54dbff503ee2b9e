#pragma once
// Where lists of metrics go: the stream client, or the logging-only transport.

#include "agent/metric.h"
#include "base/context.h"
#include "base/error.h"

namespace zelqora::agent {

// The payload (base::Error::As) of a send error whose list the transport has already kept in
// the write-ahead log in its own form: the agent loop then keeps no record of its own, so
// that the cycle is resent once, by the transport, with the time it was taken.
struct BufferedInLog {};

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether the transport replays the write-ahead log on its own. The loop's drain then
  // resends only its own records and leaves the transport's (and everything after the first
  // of them) to that replay.
  virtual bool ReplaysLog() const { return false; }
  // Called once, when the agent loop ends.
  virtual base::Error Close() = 0;
  // Success means the list was handed over. The context carries a 10-second deadline.
  virtual base::Error Send(const base::Context& ctx, const Metrics& metrics) = 0;
};

}  // namespace zelqora::agent
