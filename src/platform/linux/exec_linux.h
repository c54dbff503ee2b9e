#pragma once
// The Linux runner's way of waiting for a started program, replaceable in tests.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/exec.h"

namespace zelqora::platform {

// Waits for a child of this process to exit, without reaping it.
class ExitWaiter {
 public:
  virtual ~ExitWaiter() = default;
  // Waits until `pid` has exited, at most `limit` (without limit when absent), and no longer
  // than until `interrupt_fd` (when not -1) turns readable. Returns whether it has exited.
  virtual bool WaitExited(pid_t pid, std::optional<std::chrono::milliseconds> limit,
                          int interrupt_fd = -1) const = 0;
};

// Waits with the kernel's help (a pidfd, or polling where there is none). Lives for the process.
const ExitWaiter& SystemExitWaiter();

// How long the runner waits for a program to die after killing it. A program stuck in the
// kernel (a wedged driver) may not die for a long time: then the run ends with the kill's
// error and a background thread reaps the program whenever it goes.
inline constexpr std::chrono::milliseconds kReapAfterKillLimit{2000};

// RunCommand with the given waiter.
ExecResult RunCommandWith(const ExitWaiter& waiter, const base::Context& ctx,
                          const std::string& path, const std::vector<std::string>& args,
                          const ExecLimits& limits);

}  // namespace zelqora::platform
