#pragma once
// -check: one collection printed as a table, then the things the agent depends on, one verdict
// a line. It only reads and probes; nothing on the machine changes and no token is printed.

#include <string>

#include "agent/metric.h"

namespace zelqora::cmd {

// One line per metric: name, labels, value with its unit (byte counts also in MiB or GiB).
std::string FormatMetrics(const agent::Metrics& metrics);

// The unit of a metric, from its name: "%", "bytes", "bytes/s", "s", "MiB", ... or "count".
std::string MetricUnit(const std::string& name);

// Runs the check with the configuration at `config_path`, writes the report to `out` and
// returns the exit status: 0 when every check passed (warnings allowed), 1 otherwise.
int RunCheck(const std::string& config_path, std::string& out);

}  // namespace zelqora::cmd
