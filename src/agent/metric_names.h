#pragma once
// The name of every metric the collectors produce and the batch builder reads, defined once so
// that a misspelt name is a compile error rather than a metric silently dropped.
//
//   out.push_back({metric::kCPUUsagePct, pct, std::nullopt, now});

namespace zelqora::agent::metric {

// --- cpu ---
inline constexpr char kCPUUsagePct[] = "cpu_usage_pct";
inline constexpr char kCPUIowaitPct[] = "cpu_iowait_pct";
// Load averages: read by the batch builder; no collector produces them yet.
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
inline constexpr char kGPUMemUsed[] = "gpu_mem_used";    // MiB
inline constexpr char kGPUMemTotal[] = "gpu_mem_total";  // MiB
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

}  // namespace zelqora::agent::metric
