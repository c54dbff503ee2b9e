#pragma once
// The GPU collector: runs NVIDIA's nvidia-smi once per tick and reads its CSV output, ten metrics
// per GPU. While the tool has not been found it looks for it again on every tenth question of
// Available, so a driver installed after start-up is picked up without a restart.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "platform/exec.h"
#include "platform/nvidia_smi.h"

namespace zelqora::collector::gpu {

// The properties asked of the tool, in column order.
extern const std::vector<std::string> kQueryFields;

// The metrics of one nvidia-smi output. Lines that do not hold exactly one field per query
// field are skipped; numeric fields that begin with "[" ([N/A], [Not Supported]...), are empty
// or are not finite numbers read as 0.
agent::Metrics ParseOutput(std::string_view out, const agent::Timestamp& ts);

class Collector : public agent::Collector {
 public:
  // Looks for the tool once, at once.
  explicit Collector(const platform::NvidiaSMILocator& locator = platform::HostNvidiaSMILocator(),
                     const platform::CommandRunner& runner = platform::SystemRunner(),
                     const base::Clock& clock = base::SystemClock());

  // True once the tool has been found; until then looks again on the 1st, 11th, 21st...
  // question.
  bool Available() override;
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "gpu"; }
  Pace Pacing() const override { return Pace::kMayBlock; }

  // Questions asked while the tool had not been found.
  int CallsForTest() const;
  // The command Collect runs: "nvidia-smi" (looked up on PATH when run) until a look-up first
  // finds the tool, then its full path, which later look-ups never change.
  std::string NvidiaSMIPath() const;

 private:
  // Looks for the tool and records its path the first time it is found.
  bool Probe() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const platform::NvidiaSMILocator& locator_;
  const platform::CommandRunner& runner_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  bool available_ ABSL_GUARDED_BY(mu_) = false;
  int calls_ ABSL_GUARDED_BY(mu_) = 0;
  std::string path_ ABSL_GUARDED_BY(mu_);
};

// A collector on this machine's tool.
std::shared_ptr<Collector> New();

}  // namespace zelqora::collector::gpu
