/*
 * Holds the fixed table that maps each metric name to its unit and its place in the batch, or to
 * the reason it has none. The table is built at compile time; Table() exposes it in order, and
 * Find() looks a name up through an index built on first use.
 */
#include "agent/metric_table.h"

#include <unordered_map>

namespace zelqora::agent::metric {

namespace {

// A row that goes into the batch: the reason stays empty.
constexpr Row In(std::string_view name, Unit unit, Section section, std::string_view field) {
  return Row{name, unit, section, field, {}};
}

// A row kept out of the batch: section kNone and an empty field, so the reason is all that
// explains it.
constexpr Row Out(std::string_view name, Unit unit, std::string_view reason) {
  return Row{name, unit, Section::kNone, {}, reason};
}

// The collector's wire contract (metrics.proto) has no field for these; it is shared with the
// collector and fixes the log's record payload too, so the agent cannot add one on its own.
constexpr std::string_view kNoMemUsedField =
    "MetricsBatch has no field for used memory; mem_usage_pct and mem_available_bytes carry it";
constexpr std::string_view kNoSwapField = "MetricsBatch has no swap fields";

using enum Unit;
using enum Section;

// The unit is that of the collected value, not of the batch field: kGPUMemUsed is in MiB but fills
// memory_used_bytes, so a value of 2 stands for 2097152 bytes. Field names are relative to the
// section's message.
constexpr Row kTable[] = {
    In(kCPUUsagePct, kPercent, kSystem, "cpu_usage_pct"),
    In(kCPUIowaitPct, kPercent, kSystem, "cpu_iowait_pct"),
    In(kCPULoad1m, kCount, kSystem, "load_avg_1m"),
    In(kCPULoad5m, kCount, kSystem, "load_avg_5m"),
    In(kCPULoad15m, kCount, kSystem, "load_avg_15m"),

    In(kMemTotalBytes, kBytes, kSystem, "mem_total_bytes"),
    Out(kMemUsedBytes, kBytes, kNoMemUsedField),
    In(kMemAvailBytes, kBytes, kSystem, "mem_available_bytes"),
    In(kMemUsagePct, kPercent, kSystem, "mem_usage_pct"),
    Out(kSwapUsedBytes, kBytes, kNoSwapField),
    Out(kSwapTotalBytes, kBytes, kNoSwapField),
    Out(kSwapUsagePct, kPercent, kNoSwapField),

    In(kUptimeSecs, kSeconds, kSystem, "uptime_seconds"),
    In(kProcCount, kCount, kSystem, "process_count"),

    In(kDiskTotalBytes, kBytes, kDiskByMount, "total_bytes"),
    In(kDiskUsedBytes, kBytes, kDiskByMount, "used_bytes"),
    In(kDiskUsagePct, kPercent, kDiskByMount, "usage_pct"),
    In(kDiskReadBps, kBytesPerSecond, kDiskByDevice, "read_bytes_per_sec"),
    In(kDiskWriteBps, kBytesPerSecond, kDiskByDevice, "write_bytes_per_sec"),
    In(kDiskIopsRead, kPerSecond, kDiskByDevice, "read_iops"),
    In(kDiskIopsWrite, kPerSecond, kDiskByDevice, "write_iops"),

    In(kNetRecvBps, kBytesPerSecond, kNetwork, "rx_bytes_per_sec"),
    In(kNetSentBps, kBytesPerSecond, kNetwork, "tx_bytes_per_sec"),
    In(kNetPacketsRecv, kPerSecond, kNetwork, "rx_packets_per_sec"),
    In(kNetPacketsSent, kPerSecond, kNetwork, "tx_packets_per_sec"),
    In(kNetErrorsIn, kCount, kNetwork, "rx_errors"),
    In(kNetErrorsOut, kCount, kNetwork, "tx_errors"),

    In(kGPUUsagePct, kPercent, kGPU, "utilization_pct"),
    In(kGPUMemUsed, kMebibytes, kGPU, "memory_used_bytes"),
    In(kGPUMemTotal, kMebibytes, kGPU, "memory_total_bytes"),
    In(kGPUMemUsagePct, kPercent, kGPU, "memory_used_pct"),
    In(kGPUTempC, kCelsius, kGPU, "temperature_celsius"),
    In(kGPUPowerW, kWatts, kGPU, "power_draw_watts"),
    In(kGPUPowerLimitW, kWatts, kGPU, "power_limit_watts"),
    In(kGPUFanPct, kPercent, kGPU, "fan_speed_pct"),
    In(kGPUClockMhz, kMegahertz, kGPU, "sm_clock_mhz"),
    In(kGPUMemClockMhz, kMegahertz, kGPU, "mem_clock_mhz"),

    In(kProcessCPUPct, kPercent, kProcess, "cpu_pct"),
    In(kProcessMemPct, kPercent, kProcess, "mem_pct"),
    In(kProcessMemRSSBytes, kBytes, kProcess, "mem_rss_bytes"),
};

}  // namespace

std::string_view UnitSymbol(Unit unit) {
  // There is no default case, so a compiler that checks enum switches can point out a new unit
  // without a symbol.
  switch (unit) {
    case kPercent:
      return "%";
    case kBytes:
      return "bytes";
    case kMebibytes:
      return "MiB";
    case kBytesPerSecond:
      return "bytes/s";
    case kSeconds:
      return "s";
    case kCelsius:
      return "°C";
    case kWatts:
      return "W";
    case kMegahertz:
      return "MHz";
    case kPerSecond:
    case kCount:
      break;
  }
  return "";
}

// The span views static storage, so it stays valid for the whole run.
std::span<const Row> Table() { return kTable; }

const Row* Find(std::string_view name) {
  // Built once, even if threads race to the first call, and never freed, so lookups still work
  // during static destruction. Keys and row pointers refer to static data and need no copies. If
  // two rows shared a name, emplace would keep the first.
  static const auto* const kByName = [] {
    auto* m = new std::unordered_map<std::string_view, const Row*>();
    for (const Row& r : kTable) m->emplace(r.name, &r);
    return m;
  }();
  auto it = kByName->find(name);
  return it == kByName->end() ? nullptr : it->second;
}

}  // namespace zelqora::agent::metric
