#pragma once
// A test entry of the Windows runner.

#include <string>
#include <vector>

#include "platform/exec.h"

namespace zelqora::platform::windows {

// RunCommand as it goes when AssignProcessToJobObject fails (the program already in a job that
// forbids nesting, or a system without nested jobs): the program runs outside the job, and
// ending the job alone would leave it running.
ExecResult RunCommandOutsideJobForTest(const base::Context& ctx, const std::string& path,
                                       const std::vector<std::string>& args,
                                       const ExecLimits& limits = {});

}  // namespace zelqora::platform::windows
