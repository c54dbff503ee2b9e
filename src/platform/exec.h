#pragma once
// Runs a program without a shell and captures what it prints, bounded by a context:
//
//   const platform::CommandRunner& runner = platform::SystemRunner();
//   auto r = runner.Run(ctx, "/usr/bin/nvidia-smi", {"--query-gpu=index"}, {});
//   if (r.err) ...  // could not start, exit status other than 0, or stopped
//
// When the context ends first the program (and everything in its process group) is killed and
// reaped; no process is left behind. Output beyond the caps is read and thrown away, so a
// program that prints without end neither blocks on a full pipe nor fills the agent's memory.
//
// Code that runs programs takes a `const CommandRunner&` at construction (SystemRunner() by
// default), so tests can answer with scripted output instead of starting processes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelqora::platform {

struct ExecLimits {
  size_t max_stdout = size_t{1} << 20;
  size_t max_stderr = size_t{64} << 10;
};

struct ExecResult {
  std::string stdout_text;  // at most max_stdout bytes
  std::string stderr_text;  // at most max_stderr bytes
  bool truncated = false;   // some output went past a cap
  // Empty when the program ran and exited with status 0. Otherwise "exit status N",
  // "signal: killed" (with the context's error attached and appended when the context ended
  // first), "exec: output still open: <context error>" when the program had exited but
  // something it started kept the output open until the context ended, or the reason it could
  // not be started.
  base::Error err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `path` with `args` (argv[0] is `path`). A path without a separator is looked up on the
  // executable search path first. Standard input reads as empty.
  virtual ExecResult Run(const base::Context& ctx, const std::string& path,
                         const std::vector<std::string>& args, const ExecLimits& limits) const = 0;
};

// Runs programs on this machine (RunCommand). Lives for the whole process.
const CommandRunner& SystemRunner();

// This operating system's runner, behind SystemRunner().
ExecResult RunCommand(const base::Context& ctx, const std::string& path,
                      const std::vector<std::string>& args, const ExecLimits& limits = {});

// Appends `data` to `to` up to `cap` bytes in all; sets `truncated` when some of it did not
// fit. Both runners collect each stream with it.
void AppendCapped(std::string& to, std::string_view data, size_t cap, bool& truncated);

}  // namespace zelqora::platform
