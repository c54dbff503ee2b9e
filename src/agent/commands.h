#pragma once
// What the collector may ask of the running agent. The stream client parses the commands that
// come on its stream and calls these on its listener task, one at a time; none of them waits
// for a collection cycle, so the listener is never held up.

#include "base/duration.h"

namespace zelqora::agent {

class Commands {
 public:
  virtual ~Commands() = default;
  // SET_INTERVAL: a positive interval, as the collector sent it (the agent bounds it).
  virtual void SetInterval(base::Duration interval) = 0;
  // FLUSH: one extra cycle now.
  virtual void Flush() = 0;
  // UPDATE_CONFIG: read the configuration file again.
  virtual void UpdateConfig() = 0;
  // RESTART: end the process so that the service manager starts it again.
  virtual void Restart() = 0;
};

}  // namespace zelqora::agent
