#pragma once
// Sends the process log to a size-rotating file.

#include <memory>
#include <string>

#include "base/error.h"

namespace zelqora::cmd {

// Closes the log file; the log goes nowhere else afterwards until redirected.
class LogCloser {
 public:
  virtual ~LogCloser() = default;
  virtual void Close() = 0;
};

// An empty path returns no closer and success. Otherwise creates the folder (0750) and sends
// all log output to the rotating file at `path` (10 MiB, 5 backups, 30 days).
base::Result<std::shared_ptr<LogCloser>> ConfigureLogging(const std::string& path);

}  // namespace zelqora::cmd
