#include "transport/batch.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#endif
#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>
#include <unordered_map>
#include <utility>

#include "agent/metric_names.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/paths.h"

namespace zelqora::transport {

namespace {

std::string g_agent_version;  // written once at start-up, before any build

const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

const std::string& Label(const agent::Metric& m, const char* key) {
  if (!m.labels) return EmptyText();
  auto it = m.labels->find(key);
  return it == m.labels->end() ? EmptyText() : it->second;
}

// Every text that leaves in a batch must be valid UTF-8: the encoder refuses anything else, and
// one bad process name would otherwise make every batch that carries it undeliverable.
std::string Utf8(std::string_view s) { return base::ToValidUTF8(s); }

// Entries keyed by text, created on first use, kept in creation order.
template <class M>
class Table {
 public:
  // The entry for `key` and whether it was created by this call.
  std::pair<M*, bool> get(const std::string& key) {
    auto [it, created] = index_.try_emplace(key, entries_.size());
    if (created) entries_.emplace_back();
    return {&entries_[it->second], created};
  }
  std::vector<M>& entries() { return entries_; }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<M> entries_;
};

template <class M>
void MoveInto(std::vector<M>& from, google::protobuf::RepeatedPtrField<M>* to) {
  to->Reserve(to->size() + static_cast<int>(from.size()));
  for (M& m : from) *to->Add() = std::move(m);
}

enum class Section { kSystem, kDiskMount, kDiskDevice, kNetwork, kGPU, kProcess };

struct Rule {
  Section section;
  void (*sys)(pb::SystemMetrics&, double) = nullptr;
  void (*disk)(pb::DiskMetrics&, double) = nullptr;
  void (*net)(pb::NetworkMetrics&, double) = nullptr;
  void (*gpu)(pb::GPUMetrics&, double) = nullptr;
  void (*proc)(pb::ProcessMetrics&, double) = nullptr;
};

constexpr uint64_t kMiB = 1048576;

uint64_t MebibytesToBytes(double v) {
  uint64_t mib = ToUint64(v);
  if (mib > std::numeric_limits<uint64_t>::max() / kMiB)
    return std::numeric_limits<uint64_t>::max();
  return mib * kMiB;
}

const std::unordered_map<std::string_view, Rule>& Rules() {
  namespace metric = agent::metric;
  using S = pb::SystemMetrics;
  using D = pb::DiskMetrics;
  using N = pb::NetworkMetrics;
  using G = pb::GPUMetrics;
  using P = pb::ProcessMetrics;
  auto sys = [](void (*f)(S&, double)) { return Rule{Section::kSystem, f}; };
  auto mount = [](void (*f)(D&, double)) { return Rule{Section::kDiskMount, nullptr, f}; };
  auto device = [](void (*f)(D&, double)) { return Rule{Section::kDiskDevice, nullptr, f}; };
  auto net = [](void (*f)(N&, double)) { return Rule{Section::kNetwork, nullptr, nullptr, f}; };
  auto gpu = [](void (*f)(G&, double)) {
    return Rule{Section::kGPU, nullptr, nullptr, nullptr, f};
  };
  auto proc = [](void (*f)(P&, double)) {
    return Rule{Section::kProcess, nullptr, nullptr, nullptr, nullptr, f};
  };
  static const std::unordered_map<std::string_view, Rule> kTable = {
      {metric::kCPUUsagePct, sys([](S& s, double v) { s.set_cpu_usage_pct(v); })},
      {metric::kCPUIowaitPct, sys([](S& s, double v) { s.set_cpu_iowait_pct(v); })},
      {metric::kCPULoad1m, sys([](S& s, double v) { s.set_load_avg_1m(v); })},
      {metric::kCPULoad5m, sys([](S& s, double v) { s.set_load_avg_5m(v); })},
      {metric::kCPULoad15m, sys([](S& s, double v) { s.set_load_avg_15m(v); })},
      {metric::kMemUsagePct, sys([](S& s, double v) { s.set_mem_usage_pct(v); })},
      {metric::kMemTotalBytes, sys([](S& s, double v) { s.set_mem_total_bytes(ToUint64(v)); })},
      {metric::kMemAvailBytes, sys([](S& s, double v) { s.set_mem_available_bytes(ToUint64(v)); })},
      {metric::kProcCount, sys([](S& s, double v) { s.set_process_count(ToUint32(v)); })},
      {metric::kUptimeSecs, sys([](S& s, double v) { s.set_uptime_seconds(ToUint64(v)); })},

      {metric::kDiskTotalBytes, mount([](D& d, double v) { d.set_total_bytes(ToUint64(v)); })},
      {metric::kDiskUsedBytes, mount([](D& d, double v) { d.set_used_bytes(ToUint64(v)); })},
      {metric::kDiskUsagePct, mount([](D& d, double v) { d.set_usage_pct(v); })},

      {metric::kDiskReadBps, device([](D& d, double v) { d.set_read_bytes_per_sec(ToUint64(v)); })},
      {metric::kDiskWriteBps,
       device([](D& d, double v) { d.set_write_bytes_per_sec(ToUint64(v)); })},
      {metric::kDiskIopsRead, device([](D& d, double v) { d.set_read_iops(ToUint64(v)); })},
      {metric::kDiskIopsWrite, device([](D& d, double v) { d.set_write_iops(ToUint64(v)); })},

      {metric::kNetRecvBps, net([](N& n, double v) { n.set_rx_bytes_per_sec(ToUint64(v)); })},
      {metric::kNetSentBps, net([](N& n, double v) { n.set_tx_bytes_per_sec(ToUint64(v)); })},
      {metric::kNetPacketsRecv, net([](N& n, double v) { n.set_rx_packets_per_sec(ToUint64(v)); })},
      {metric::kNetPacketsSent, net([](N& n, double v) { n.set_tx_packets_per_sec(ToUint64(v)); })},
      {metric::kNetErrorsIn, net([](N& n, double v) { n.set_rx_errors(ToUint64(v)); })},
      {metric::kNetErrorsOut, net([](N& n, double v) { n.set_tx_errors(ToUint64(v)); })},

      {metric::kGPUUsagePct, gpu([](G& g, double v) { g.set_utilization_pct(v); })},
      {metric::kGPUMemUsed,
       gpu([](G& g, double v) { g.set_memory_used_bytes(MebibytesToBytes(v)); })},
      {metric::kGPUMemTotal,
       gpu([](G& g, double v) { g.set_memory_total_bytes(MebibytesToBytes(v)); })},
      {metric::kGPUMemUsagePct, gpu([](G& g, double v) { g.set_memory_used_pct(v); })},
      {metric::kGPUTempC, gpu([](G& g, double v) { g.set_temperature_celsius(v); })},
      {metric::kGPUPowerW, gpu([](G& g, double v) { g.set_power_draw_watts(ToUint32(v)); })},
      {metric::kGPUPowerLimitW, gpu([](G& g, double v) { g.set_power_limit_watts(ToUint32(v)); })},
      {metric::kGPUFanPct, gpu([](G& g, double v) { g.set_fan_speed_pct(v); })},
      {metric::kGPUClockMhz, gpu([](G& g, double v) { g.set_sm_clock_mhz(ToUint32(v)); })},
      {metric::kGPUMemClockMhz, gpu([](G& g, double v) { g.set_mem_clock_mhz(ToUint32(v)); })},

      {metric::kProcessCPUPct, proc([](P& p, double v) { p.set_cpu_pct(v); })},
      {metric::kProcessMemPct, proc([](P& p, double v) { p.set_mem_pct(v); })},
      {metric::kProcessMemRSSBytes, proc([](P& p, double v) { p.set_mem_rss_bytes(ToUint64(v)); })},
  };
  return kTable;
}

// A GPU's identity may arrive on any of its metrics: each field is filled by the first metric
// that carries it and never changed after.
void FillGPUIdentity(pb::GPUMetrics& g, const agent::Metric& m) {
  if (g.gpu_name().empty()) {
    if (const auto& v = Label(m, "gpu_name"); !v.empty()) g.set_gpu_name(Utf8(v));
  }
  if (g.uuid().empty()) {
    if (const auto& v = Label(m, "gpu_uuid"); !v.empty()) g.set_uuid(Utf8(v));
  }
  if (g.driver_version().empty()) {
    if (const auto& v = Label(m, "gpu_driver"); !v.empty()) g.set_driver_version(Utf8(v));
  }
}

uint32_t IntervalMillis(base::Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  if (ms > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

#ifdef _WIN32
// Upper-cases one code point with Windows' invariant-locale case tables (one-to-one mappings
// only), independent of the user's locale.
int32_t UpperRune(int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  wchar_t in[2];
  int n = 1;
  if (cp >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  wchar_t out[2];
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, n, out, 2, nullptr, nullptr, 0) !=
      n) {
    return cp;
  }
  if (n == 1) return (out[0] >= 0xD800 && out[0] <= 0xDFFF) ? cp : out[0];
  return 0x10000 + ((static_cast<int32_t>(out[0]) - 0xD800) << 10) +
         (static_cast<int32_t>(out[1]) - 0xDC00);
}
#else
// Upper-cases one code point with the C library's Unicode tables (C.UTF-8), independent of the
// process's own locale.
int32_t UpperRune(int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8_locale == static_cast<locale_t>(0)) return cp;
  return static_cast<int32_t>(towupper_l(static_cast<wint_t>(cp), utf8_locale));
}
#endif

}  // namespace

void SetVersion(std::string version) { g_agent_version = std::move(version); }
const std::string& AgentVersion() { return g_agent_version; }

uint64_t ToUint64(double v) {
  if (!(v > 0)) return 0;  // negative, zero and NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint32_t ToUint32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint32_t ParseLabelUint32(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > std::numeric_limits<uint32_t>::max()) {
      overflow = true;
      n = std::numeric_limits<uint32_t>::max();
    }
  }
  return overflow ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

std::string NormalizeDriveLetter(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text.substr(i));
    if (r.cp < 0) {
      out.push_back(text[i]);  // not a character: keep the byte as it is
      i += 1;
      continue;
    }
    base::AppendRune(out, UpperRune(r.cp));
    i += r.len;
  }
  return out;
}

bool IsRootMount(std::string_view mount_point) {
  if (mount_point == "/") return true;
  std::string drive(base::TrimSpace(platform::Getenv("SystemDrive")));
  if (drive.empty()) drive = "C:";
  if (mount_point.empty()) return false;
  return NormalizeDriveLetter(mount_point) == NormalizeDriveLetter(drive);
}

const pb::DiskMetrics* SelectSystemDisk(const std::vector<const pb::DiskMetrics*>& disks) {
  const pb::DiskMetrics* best = nullptr;
  for (const pb::DiskMetrics* d : disks) {
    if (IsRootMount(d->mount_point())) return d;
    if (!best || d->total_bytes() > best->total_bytes() ||
        (d->total_bytes() == best->total_bytes() && d->mount_point() < best->mount_point())) {
      best = d;
    }
  }
  return best;
}

pb::MetricsBatch FillBatch(const config::Config& cfg, agent::SysTime now, const AgentFigures& self,
                           const agent::Metrics& metrics) {
  pb::MetricsBatch batch;
  batch.set_agent_id(Utf8(cfg.agent_id));
  batch.set_vm_id(Utf8(cfg.vm_id));
  batch.set_org_id(Utf8(cfg.org_id));
  batch.set_region(Utf8(cfg.region));
  batch.set_timestamp_ms(
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count());

  pb::AgentMetrics* a = batch.mutable_agent();
  a->set_version(Utf8(g_agent_version));
  a->set_agent_cpu_pct(self.cpu_pct);
  a->set_agent_mem_bytes(self.mem_bytes);
  a->set_metrics_sent_total(static_cast<uint64_t>(std::max<int64_t>(self.sends, 0)));
  a->set_errors_total(static_cast<uint64_t>(std::max<int64_t>(self.errors, 0)));
  a->set_collection_interval_ms(IntervalMillis(self.collect_interval));
  a->set_wal_bytes(self.wal_bytes);
  a->set_uptime_secs(self.uptime_secs);

  pb::SystemMetrics* sys = batch.mutable_system();
  Table<pb::DiskMetrics> by_mount;
  Table<pb::DiskMetrics> by_device;
  Table<pb::NetworkMetrics> networks;
  Table<pb::ProcessMetrics> processes;
  std::unordered_map<uint32_t, size_t> gpu_index;
  std::vector<pb::GPUMetrics> gpus;

  const auto& table = Rules();
  std::string process_key;
  for (const agent::Metric& m : metrics) {
    auto rule = table.find(m.name);
    if (rule == table.end()) continue;
    const Rule& r = rule->second;
    switch (r.section) {
      case Section::kSystem:
        r.sys(*sys, m.value);
        break;
      case Section::kDiskMount: {
        const std::string& mount = Label(m, "mount");
        auto [d, created] = by_mount.get(mount);
        if (created) {
          d->set_mount_point(Utf8(mount));
          d->set_device(Utf8(Label(m, "device")));
        }
        r.disk(*d, m.value);
        break;
      }
      case Section::kDiskDevice: {
        const std::string& device = Label(m, "device");
        auto [d, created] = by_device.get(device);
        if (created) d->set_device(Utf8(device));
        r.disk(*d, m.value);
        break;
      }
      case Section::kNetwork: {
        const std::string& iface = Label(m, "iface");
        auto [n, created] = networks.get(iface);
        if (created) n->set_interface_name(Utf8(iface));
        r.net(*n, m.value);
        break;
      }
      case Section::kGPU: {
        uint32_t index = ParseLabelUint32(Label(m, "gpu_index"));
        auto [it, created] = gpu_index.try_emplace(index, gpus.size());
        if (created) {
          gpus.emplace_back();
          gpus.back().set_gpu_index(index);
        }
        pb::GPUMetrics& g = gpus[it->second];
        FillGPUIdentity(g, m);
        r.gpu(g, m.value);
        break;
      }
      case Section::kProcess: {
        const std::string& pid = Label(m, "pid");
        const std::string& name = Label(m, "name");
        process_key.assign(pid).append(":").append(name);
        auto [p, created] = processes.get(process_key);
        if (created) {
          p->set_pid(ParseLabelUint32(pid));
          p->set_name(Utf8(name));
        }
        r.proc(*p, m.value);
        break;
      }
    }
  }

  std::vector<const pb::DiskMetrics*> candidates;
  candidates.reserve(by_mount.entries().size());
  for (const auto& d : by_mount.entries()) candidates.push_back(&d);
  if (const pb::DiskMetrics* disk = SelectSystemDisk(candidates)) {
    sys->set_disk_usage_pct(disk->usage_pct());
    sys->set_disk_total_bytes(disk->total_bytes());
    if (disk->used_bytes() < disk->total_bytes()) {
      sys->set_disk_free_bytes(disk->total_bytes() - disk->used_bytes());
    }
  }

  MoveInto(by_mount.entries(), batch.mutable_disks());
  MoveInto(by_device.entries(), batch.mutable_disks());
  MoveInto(networks.entries(), batch.mutable_networks());
  MoveInto(gpus, batch.mutable_gpus());
  MoveInto(processes.entries(), batch.mutable_top_processes());
  return batch;
}

}  // namespace zelqora::transport
