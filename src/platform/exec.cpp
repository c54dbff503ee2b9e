/*
 * Holds the shared command runner, whose Run hands its arguments to RunCommand, and the capped
 * append.
 */
#include "platform/exec.h"

namespace zelqora::platform {
namespace {

class SystemRunnerImpl final : public CommandRunner {
 public:
  ExecResult Run(const base::Context& ctx, const std::string& path,
                 const std::vector<std::string>& args, const ExecLimits& limits) const override {
    return RunCommand(ctx, path, args, limits);
  }
};

}  // namespace

const CommandRunner& SystemRunner() {
  static const SystemRunnerImpl kRunner;
  return kRunner;
}

void AppendCapped(std::string& to, std::string_view data, size_t cap, bool& truncated) {
  // Comparing first keeps the unsigned subtraction from wrapping when `to` is already longer than
  // the cap; room is then 0.
  size_t room = to.size() < cap ? cap - to.size() : 0;
  if (data.size() > room) truncated = true;
  to.append(data.substr(0, room));
}

}  // namespace zelqora::platform
