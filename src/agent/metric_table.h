#pragma once
// Every metric the collectors produce, in one table: its name, its unit, and where it goes in a
// batch (the message and field) or why it stays out of the batch. The batch builder and -check
// both read this table; a collector test fails when a collector produces a name without a row.
//
//   out.push_back({metric::kCPUUsagePct, pct, std::nullopt, now});
//
// A new metric: its name below and its row in kMetricTable (metric_table.cpp).

#include <span>
#include <string_view>

namespace zelqora::agent::metric {

// --- cpu ---
inline constexpr char kCPUUsagePct[] = "cpu_usage_pct";
inline constexpr char kCPUIowaitPct[] = "cpu_iowait_pct";
// Load averages: the batch has fields for them; no collector produces them yet.
inline constexpr char kCPULoad1m[] = "cpu_load_1m";
inline constexpr char kCPULoad5m[] = "cpu_load_5m";
inline constexpr char kCPULoad15m[] = "cpu_load_15m";

// --- memory ---
inline constexpr char kMemTotalBytes[] = "mem_total_bytes";
inline constexpr char kMemUsedBytes[] = "mem_used_bytes";
inline constexpr char kMemAvailBytes[] = "mem_avail_bytes";
inline constexpr char kMemUsagePct[] = "mem_usage_pct";
inline constexpr char kSwapUsedBytes[] = "swap_used_bytes";
inline constexpr char kSwapTotalBytes[] = "swap_total_bytes";
inline constexpr char kSwapUsagePct[] = "swap_usage_pct";

// --- system ---
inline constexpr char kUptimeSecs[] = "uptime_secs";
inline constexpr char kProcCount[] = "proc_count";

// --- disk: capacity per mount point (labels mount, device) ---
inline constexpr char kDiskTotalBytes[] = "disk_total_bytes";
inline constexpr char kDiskUsedBytes[] = "disk_used_bytes";
inline constexpr char kDiskUsagePct[] = "disk_usage_pct";
// --- disk: throughput per device (label device) ---
inline constexpr char kDiskReadBps[] = "disk_read_bps";
inline constexpr char kDiskWriteBps[] = "disk_write_bps";
inline constexpr char kDiskIopsRead[] = "disk_iops_read";
inline constexpr char kDiskIopsWrite[] = "disk_iops_write";

// --- network, per interface (label iface) ---
inline constexpr char kNetRecvBps[] = "net_recv_bps";
inline constexpr char kNetSentBps[] = "net_sent_bps";
inline constexpr char kNetPacketsRecv[] = "net_packets_recv";
inline constexpr char kNetPacketsSent[] = "net_packets_sent";
inline constexpr char kNetErrorsIn[] = "net_errors_in";
inline constexpr char kNetErrorsOut[] = "net_errors_out";

// --- gpu, per GPU (labels gpu_index, gpu_name, gpu_uuid, gpu_driver) ---
inline constexpr char kGPUUsagePct[] = "gpu_usage_pct";
inline constexpr char kGPUMemUsed[] = "gpu_mem_used";
inline constexpr char kGPUMemTotal[] = "gpu_mem_total";
inline constexpr char kGPUMemUsagePct[] = "gpu_mem_usage_pct";
inline constexpr char kGPUTempC[] = "gpu_temp_c";
inline constexpr char kGPUPowerW[] = "gpu_power_w";
inline constexpr char kGPUPowerLimitW[] = "gpu_power_limit_w";
inline constexpr char kGPUFanPct[] = "gpu_fan_pct";
inline constexpr char kGPUClockMhz[] = "gpu_clock_mhz";
inline constexpr char kGPUMemClockMhz[] = "gpu_mem_clock_mhz";

// --- process, per process (labels pid, name) ---
inline constexpr char kProcessCPUPct[] = "process_cpu_pct";
inline constexpr char kProcessMemPct[] = "process_mem_pct";
inline constexpr char kProcessMemRSSBytes[] = "process_mem_rss_bytes";

enum class Unit {
  kPercent,
  kBytes,
  kMebibytes,  // as nvidia-smi reports memory; the batch carries bytes
  kBytesPerSecond,
  kPerSecond,  // operations or packets
  kCount,
  kSeconds,
  kCelsius,
  kWatts,
  kMegahertz,
};

// The unit as -check prints it after a value: "%", "bytes", "MiB", "bytes/s", "s", "°C", "W",
// "MHz"; empty for plain numbers (counts and per-second operations).
std::string_view UnitSymbol(Unit unit);

// The batch message a metric fills, and by which labels its entry is found.
enum class Section {
  kNone,          // not in the batch
  kSystem,        // SystemMetrics; labels ignored
  kDiskByMount,   // DiskMetrics by "mount"
  kDiskByDevice,  // DiskMetrics by "device"
  kNetwork,       // NetworkMetrics by "iface"
  kGPU,           // GPUMetrics by "gpu_index"
  kProcess,       // ProcessMetrics by "pid" and "name"
};

struct Row {
  std::string_view name;
  Unit unit;
  Section section;
  // The field of the section's message (a number field; see metrics.proto), empty for kNone.
  std::string_view field;
  // Why a metric of Section::kNone is not sent; empty otherwise.
  std::string_view not_in_batch;
};

// Every metric, in the order the collectors produce them.
std::span<const Row> Table();

// The row of `name`, or null when no row has that name.
const Row* Find(std::string_view name);

}  // namespace zelqora::agent::metric
