#pragma once
// The collector's commands as the listener reads them: decoded from the bytes that came, then
// read for what they ask. Both are free of the client, so that a command's meaning is stated
// in one place and tested without a stream.
//
//   auto command = transport::DecodeCommand(bytes);      // nullopt: the stream is ended
//   transport::Asked asked = transport::ParseCommand(*command);

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "transport/pb.h"

namespace zelqora::transport {

// One AgentCommand from its encoding; nullopt when the bytes are not one (a string field that is
// not UTF-8 among them). Quiet: nothing reaches the process's standard error.
std::optional<pb::AgentCommand> DecodeCommand(std::string_view bytes);

// What a command asks of the agent.
struct Asked {
  enum class Kind {
    kNothing,      // COMMAND_TYPE_UNSPECIFIED, an unknown type, or a SET_INTERVAL without a
                   // usable "interval_ms"
    kSetInterval,  // `interval`: "interval_ms" as given, at least 1 ms (the agent bounds it)
    kFlush,
    kRestart,
    kUpdateConfig,
    kAcknowledged,  // `batch_ids`: "batch_ids" as given, comma-separated
  };
  Kind kind = Kind::kNothing;
  base::Duration interval{0};
  std::string batch_ids;
};

// "interval_ms" is read as a base-10 signed integer (an optional sign, then digits only); 0 or
// less, or anything else, asks nothing. One beyond what a duration holds is as good as forever.
Asked ParseCommand(const pb::AgentCommand& command);

}  // namespace zelqora::transport
