#pragma once
// Batch building: one list of Metric records becomes one MetricsBatch. Where each metric goes is
// read from the metric table (agent/metric_table.h); names without a batch field are ignored.
//
// GRPCClient::BuildBatch gathers the agent's own figures and calls FillBatch; the helpers are
// exposed so their rules can be tested one by one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/metric.h"
#include "agent/metric_table.h"
#include "base/duration.h"
#include "registration/state.h"
#include "transport/pb.h"

namespace zelqora::transport {

// Gives every later batch the agent's version text. Call once at start-up, before the first
// batch is built (it is read without a lock).
void SetVersion(std::string version);
const std::string& AgentVersion();

// Who a batch says it comes from.
struct Identity {
  std::string agent_id;
  std::string vm_id;
  std::string org_id;
  std::string region;
};
// The identity the control plane gave at registration.
Identity IdentityOf(const registration::State& state);

// The agent's own figures, read once per batch.
struct AgentFigures {
  double cpu_pct = 0;
  uint64_t mem_bytes = 0;
  int64_t sends = 0;
  int64_t errors = 0;
  base::Duration collect_interval{};
  int64_t wal_bytes = 0;
  int64_t uptime_secs = 0;
};

// Builds the batch for `metrics` stamped with `identity`, the time `now` and the figures `self`.
// Never fails: unknown names, missing labels and figures out of range are absorbed. Every text
// that goes into the batch is valid UTF-8.
pb::MetricsBatch FillBatch(const Identity& identity, agent::SysTime now, const AgentFigures& self,
                           const agent::Metrics& metrics);

// The field that `row` names in its section's message: a double, uint64 or uint32 field; null
// for a row that is not in the batch.
const google::protobuf::FieldDescriptor* BatchField(const agent::metric::Row& row);

// The system volume among the capacity entries: a root mount wins at once; otherwise the
// largest total, ties to the smallest mount point. Null when `disks` is empty.
const pb::DiskMetrics* SelectSystemDisk(const std::vector<const pb::DiskMetrics*>& disks);

// Whether `mount_point` is the system's root volume: "/" or the "SystemDrive" drive (C: when
// unset), compared after NormalizeDriveLetter.
bool IsRootMount(std::string_view mount_point);

// The text without trailing slashes and backslashes, in upper case.
std::string NormalizeDriveLetter(std::string_view text);

// Float-to-unsigned conversions: truncation toward zero. Values below zero or not a number give
// 0; values at or above the type's range give its largest value.
uint64_t ToUint64(double v);
uint32_t ToUint32(double v);

// A label holding decimal digits only, as an unsigned 32-bit number: anything else (the empty
// text included) gives 0, a number too large gives 4294967295.
uint32_t ParseLabelUint32(std::string_view text);

}  // namespace zelqora::transport
