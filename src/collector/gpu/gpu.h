#pragma once
// The GPU collector: runs NVIDIA's nvidia-smi once per tick and reads its CSV output, ten metrics
// per GPU. While the tool has not been found it looks for it again on every tenth question of
// Available, so a driver installed after start-up is picked up without a restart.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/collector.h"

namespace zelqora::collector::gpu {

// The properties asked of the tool, in column order.
extern const std::vector<std::string> kQueryFields;

// The tool look-up, replaceable by tests; detectGPU always calls through it.
extern std::function<std::pair<std::string, bool>()> locate_fn;

// The command Collect runs: "nvidia-smi" until a detection first finds the tool, then its full
// path, which later detections never change.
std::string NvidiaSMIPath();
// Puts the command back to `path`, for tests that detect again from scratch.
void ResetNvidiaSMIPathForTest(std::string path = "nvidia-smi");

// Looks for the tool, records its path the first time it is found, and says whether it was.
bool DetectGPU();

// The metrics of one nvidia-smi output. Lines that do not hold exactly one field per query
// field are skipped; numeric fields that begin with "[" ([N/A], [Not Supported]...), are empty
// or are not finite numbers read as 0.
agent::Metrics ParseOutput(std::string_view out, const agent::Timestamp& ts);

class Collector : public agent::Collector {
 public:
  // Probes once, at once.
  explicit Collector(std::function<bool()> probe);

  // True once the tool has been found; until then probes on the 1st, 11th, 21st... question.
  bool Available() override;
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "gpu"; }

  int Calls() const;

 private:
  mutable std::mutex mu_;
  bool available_ = false;  // guarded by mu
  int calls_ = 0;           // guarded by mu; questions asked while not available
  std::function<bool()> probe_;
};

// A collector that probes with detectGPU.
std::shared_ptr<Collector> New();

}  // namespace zelqora::collector::gpu
