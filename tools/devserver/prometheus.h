#pragma once
// The agents' latest figures and the server's delivery counts in Prometheus' text exposition
// format (version 0.0.4), for GET /metrics on the admin endpoint.
//
//   std::string text = PrometheusText(agents, server_counts);
//
// Names follow Prometheus' conventions: a "zelqora_" prefix, base units (bytes, seconds, hertz,
// ratios from 0 to 1 in place of percentages), "_total" on counters only. Every figure of an agent
// carries "agent_id" and "vm_id", and those of an entity its own labels: "mount" and "device" for
// a volume, "device" for a disk's throughput, "interface", "gpu_index", "pid" and "name" for a
// process.

#include <string>
#include <vector>

#include "proto/metrics/v1/metrics.pb.h"
#include "tools/devserver/live.h"

namespace zelqora::devserver {

struct DeliveryCounts;

// One agent still sending: its identity from registration (empty when unknown) and its newest
// batch.
struct AgentFigures {
  std::string agent_id, vm_id, hostname, os, arch;
  pb::MetricsBatch batch;
  AgentDelivery delivery;
};

std::string PrometheusText(const std::vector<AgentFigures>& agents, const DeliveryCounts& server);

// `value` as a label value inside double quotes: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);

}  // namespace zelqora::devserver
