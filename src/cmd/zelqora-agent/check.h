#pragma once
// -check: one collection printed as a table, then the things the agent depends on, one verdict
// a line. It only reads and probes; nothing on the machine changes and no token is printed.

#include <string>

#include "agent/metric.h"

namespace zelqora::cmd {

// One line per metric: name, labels, value with the unit of its row in the metric table (byte
// counts also in MiB or GiB; counts and per-second operations as whole numbers).
std::string FormatMetrics(const agent::Metrics& metrics);

// Runs the check with the configuration at `config_path`, writes the report to `out` and
// returns the exit status: 0 when every check passed (warnings allowed), 1 otherwise.
int RunCheck(const std::string& config_path, std::string& out);

}  // namespace zelqora::cmd
