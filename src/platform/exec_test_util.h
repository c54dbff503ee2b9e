#pragma once
// A command runner for tests: records each run and answers with `result`.

#include <string>
#include <vector>

#include "platform/exec.h"

namespace zelqora::platform {

struct FakeCommandRunner final : CommandRunner {
  struct Call {
    std::string path;
    std::vector<std::string> args;
    ExecLimits limits;
  };
  ExecResult result;
  mutable std::vector<Call> calls;
  ExecResult Run(const base::Context&, const std::string& path,
                 const std::vector<std::string>& args, const ExecLimits& limits) const override {
    calls.push_back({path, args, limits});
    return result;
  }
};

}  // namespace zelqora::platform
