/*
 * Builds one nvidia-smi command from the query fields, runs it under the caller's context and
 * turns each well-formed CSV line into ten metrics that share the GPU's labels. Column positions
 * in the parser follow the order of the query list, so the two must change together. The mutex
 * guards the detection state and the tool's path, which Available may update while Collect reads
 * it. A failed run discards its output and returns an error that wraps the runner's own.
 */
#include "collector/gpu/gpu.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "agent/metric_table.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "collector/stamp.h"

namespace zelqora::collector::gpu {

const std::vector<std::string> kQueryFields = {"index",
                                               "name",
                                               "uuid",
                                               "driver_version",
                                               "utilization.gpu",
                                               "memory.used",
                                               "memory.total",
                                               "temperature.gpu",
                                               "power.draw",
                                               "power.limit",
                                               "fan.speed",
                                               "clocks.current.graphics",
                                               "clocks.current.memory"};

namespace {

const char kBareCommand[] = "nvidia-smi";

// A few GPUs print a few hundred bytes; the caps only stop a broken tool from filling memory.
constexpr size_t kMaxStdout = size_t{1} << 20;
constexpr size_t kMaxStderr = size_t{64} << 10;

double Number(std::string_view f) {
  // Bracketed text is the tool's way of saying that a figure is not available.
  if (!f.empty() && f.front() == '[') return 0;
  // from_chars accepts a minus sign but no plus, so "+45" would read as 0 without this step.
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // The pointer check rejects trailing text such as "12abc". from_chars also parses "inf" and
  // "nan" successfully, which is why the value must be tested for being finite.
  if (f.empty() || ec != std::errc() || p != f.data() + f.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

agent::Metrics ParseOutput(std::string_view out, const agent::Timestamp& ts) {
  agent::Metrics metrics;
  std::string_view rest = base::TrimSpace(out);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    // A last line without a line end leaves rest empty, which ends the loop after this pass.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;

    std::string_view f[13];
    size_t n = 0;
    for (;;) {
      size_t comma = line.find(',');
      // Surplus fields are counted but not stored, so a line with 14 fields leaves n at 14 without
      // writing past the array.
      if (n < std::size(f)) f[n] = base::TrimSpace(line.substr(0, comma));
      ++n;
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    // A comma inside a name shifts the later columns, so the line is dropped rather than read with
    // figures in the wrong places.
    if (n != kQueryFields.size()) continue;

    agent::Labels labels{{"gpu_index", base::ToValidUTF8(f[0])},
                         {"gpu_name", base::ToValidUTF8(f[1])},
                         {"gpu_uuid", base::ToValidUTF8(f[2])},
                         {"gpu_driver", base::ToValidUTF8(f[3])}};
    double v[9];
    // The four label columns come first: v[0] is column 4, the GPU utilisation, and v[8] is column
    // 12, the memory clock.
    for (size_t i = 0; i < 9; ++i) v[i] = Number(f[4 + i]);
    const double used = v[1], total = v[2];
    // Each field is finite, but the quotient of extreme ones need not be; such a figure reads 0.
    double mem_pct = total > 0 ? used / total * 100 : 0;
    if (!std::isfinite(mem_pct)) mem_pct = 0;
    namespace metric = agent::metric;
    const std::pair<const char*, double> values[] = {
        {metric::kGPUUsagePct, v[0]},    {metric::kGPUMemUsed, used},
        {metric::kGPUMemTotal, total},   {metric::kGPUMemUsagePct, mem_pct},
        {metric::kGPUTempC, v[3]},       {metric::kGPUPowerW, v[4]},
        {metric::kGPUPowerLimitW, v[5]}, {metric::kGPUFanPct, v[6]},
        {metric::kGPUClockMhz, v[7]},    {metric::kGPUMemClockMhz, v[8]},
    };
    for (const auto& [name, value] : values) metrics.push_back({name, value, labels, ts});
  }
  return metrics;
}

Collector::Collector(const platform::NvidiaSMILocator& locator,
                     const platform::CommandRunner& runner, const base::Clock& clock)
    : locator_(locator), runner_(runner), clock_(clock) {
  // Probe requires the lock to be held, and the members it writes are guarded by it.
  base::MutexLock lock(mu_);
  path_ = kBareCommand;
  available_ = Probe();
}

bool Collector::Probe() {
  auto [found_path, found] = locator_.Locate();
  // Only the bare name is ever replaced, so the first path found stays.
  if (found && path_ == kBareCommand) path_ = found_path;
  return found;
}

bool Collector::Available() {
  base::MutexLock lock(mu_);
  if (available_) return true;
  // Tested before the increment: counts 0, 10 and 20 belong to the 1st, 11th and 21st question.
  if (calls_ % 10 == 0) available_ = Probe();
  ++calls_;
  return available_;
}

int Collector::CallsForTest() const {
  base::MutexLock lock(mu_);
  return calls_;
}

std::string Collector::NvidiaSMIPath() const {
  base::MutexLock lock(mu_);
  return path_;
}

base::Result<agent::Metrics> Collector::Collect(const base::Context& ctx) {
  std::string query = "--query-gpu=";
  for (size_t i = 0; i < kQueryFields.size(); ++i) {
    if (i > 0) query += ',';
    query += kQueryFields[i];
  }
  platform::ExecLimits limits;
  limits.max_stdout = kMaxStdout;
  limits.max_stderr = kMaxStderr;
  // The path is copied under the lock, which is released before the tool starts, so a slow run
  // does not hold up Available.
  auto r = runner_.Run(ctx, NvidiaSMIPath(), {query, "--format=csv,noheader,nounits"}, limits);
  if (r.err) {
    // Keeping the cause lets a caller still recognise a missed deadline behind the text.
    return base::Error::WithCause(
        fmt::format("gpu: nvidia-smi failed: {} (stderr: {})", r.err.Message(), r.stderr_text),
        r.err);
  }
  return ParseOutput(r.stdout_text, Stamp(clock_));
}

std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }

}  // namespace zelqora::collector::gpu
