#pragma once
// The agent run: start-up, the collection loop until the stop signal, and the end.

#include <memory>
#include <string>

#include "agent/transport.h"
#include "base/context.h"
#include "config/config.h"

namespace zelqora::cmd {

inline constexpr const char* kVersion = "0.6.1";

// Logs every list it is given and reports success.
class NoopTransport : public agent::Transport {
 public:
  base::Error Send(const base::Context& ctx, const agent::Metrics& metrics,
                   base::Duration interval) override;
  base::Error Close() override { return {}; }
};

// Loads the configuration, obtains the identity, builds the collectors, the write-ahead log and
// the transport, and runs the agent until `stop` is cancelled.
base::Error RunAgent(const base::Context& stop, const std::string& config_path);

}  // namespace zelqora::cmd
