/*
 * Turns a flat list of metric records into one protobuf batch. FillBatch writes the identity and
 * the agent's own figures, then walks the metrics once: the table row gives the section and field,
 * the section and labels pick the message, and Set converts and stores the value. Entries for
 * disks, networks, GPUs and processes are gathered in local containers and moved into the batch at
 * the end, after the system disk has been chosen from the mount entries. Between calls only the
 * version text and the field pointers cached on first use are kept.
 */
#include "transport/batch.h"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "agent/metric_table.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/paths.h"
#include "platform/unicode_case.h"

namespace zelqora::transport {

namespace {

std::string g_agent_version;  // written once at start-up, before any build

// Has static lifetime so that Label can return a reference when there is no label to refer to.
const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

// A missing label set, a missing key and an empty value all read as empty text. The result may
// point into `m`, so it must not outlive the record.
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
    // The size is taken before the entry is added, so a new key gets the position that
    // emplace_back fills next: the third distinct key stores 2. For a known key the number is
    // ignored.
    auto [it, created] = index_.try_emplace(key, entries_.size());
    if (created) entries_.emplace_back();
    // The pointer is good only until the next call that creates an entry, which may move the whole
    // vector.
    return {&entries_[it->second], created};
  }
  std::vector<M>& entries() { return entries_; }

 private:
  // Holds positions, not pointers, because growth of entries_ moves the elements.
  std::unordered_map<std::string, size_t> index_;
  std::vector<M> entries_;
};

// Appends to what `to` already holds, which lets two tables share one list. The elements left in
// `from` are moved-from and must not be read for their values.
template <class M>
void MoveInto(std::vector<M>& from, google::protobuf::RepeatedPtrField<M>* to) {
  // Reserve takes the total capacity, not the number of extra elements.
  to->Reserve(to->size() + static_cast<int>(from.size()));
  for (M& m : from) *to->Add() = std::move(m);
}

constexpr uint64_t kMiB = 1048576;

// The fraction is dropped before scaling: 10.5 gives 10 * 1048576 = 10485760.
uint64_t MebibytesToBytes(double v) {
  uint64_t mib = ToUint64(v);
  // Dividing the limit tests the product without computing it, since an unsigned product would
  // wrap. The largest count that passes is 17592186044415.
  if (mib > std::numeric_limits<uint64_t>::max() / kMiB)
    return std::numeric_limits<uint64_t>::max();
  return mib * kMiB;
}

// Both disk sections share one message; they differ in the label that keys an entry, not in the
// fields.
const google::protobuf::Descriptor* MessageOf(agent::metric::Section section) {
  using S = agent::metric::Section;
  switch (section) {
    case S::kSystem:
      return pb::SystemMetrics::descriptor();
    case S::kDiskByMount:
    case S::kDiskByDevice:
      return pb::DiskMetrics::descriptor();
    case S::kNetwork:
      return pb::NetworkMetrics::descriptor();
    case S::kGPU:
      return pb::GPUMetrics::descriptor();
    case S::kProcess:
      return pb::ProcessMetrics::descriptor();
    case S::kNone:
      break;
  }
  return nullptr;
}

// The batch field of each row of the metric table, by the row's place in it; looked up once.
const google::protobuf::FieldDescriptor* FieldOf(const agent::metric::Row& row) {
  // Null results are stored too, so that positions stay in step with the table. The vector is
  // deliberately not freed, so it stays usable during static destruction.
  static const auto* const kFields = [] {
    auto* fields = new std::vector<const google::protobuf::FieldDescriptor*>();
    for (const agent::metric::Row& r : agent::metric::Table()) fields->push_back(BatchField(r));
    return fields;
  }();
  // The position is a pointer distance, so `row` must be an element of the table itself; a copy
  // would give a meaningless index.
  return (*kFields)[static_cast<size_t>(&row - agent::metric::Table().data())];
}

// Stores `v` in `field` with the field's own conversion: doubles as they are, unsigned fields
// truncated (MiB scaled to bytes first).
void Set(google::protobuf::Message& msg, const google::protobuf::FieldDescriptor* field,
         agent::metric::Unit unit, double v) {
  using F = google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = msg.GetReflection();
  // Reflection setters abort on a field of another type, so each case must call the setter that
  // matches it.
  switch (field->cpp_type()) {
    case F::CPPTYPE_DOUBLE:
      r->SetDouble(&msg, field, v);
      break;
    case F::CPPTYPE_UINT64:
      // Only this case looks at the unit; a MiB row on a double or 32-bit field would be stored
      // unscaled.
      r->SetUInt64(&msg, field,
                   unit == agent::metric::Unit::kMebibytes ? MebibytesToBytes(v) : ToUint64(v));
      break;
    case F::CPPTYPE_UINT32:
      r->SetUInt32(&msg, field, ToUint32(v));
      break;
    default:
      break;  // BatchField admits no other type
  }
}

// A GPU's identity may arrive on any of its metrics: each field is filled by the first metric
// that carries it and never changed after.
void FillGPUIdentity(pb::GPUMetrics& g, const agent::Metric& m) {
  // An empty label leaves the field open for a later metric. The three fields fill independently,
  // so they may come from different metrics.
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

// Part milliseconds are cut off. The clamp at 4294967295 ms is reached after about 49.7 days.
uint32_t IntervalMillis(base::Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  if (ms > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

}  // namespace

const google::protobuf::FieldDescriptor* BatchField(const agent::metric::Row& row) {
  using F = google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* message = MessageOf(row.section);
  if (!message) return nullptr;
  const F* f = message->FindFieldByName(std::string(row.field));
  // Repeated fields are refused because the singular setters in Set cannot write them.
  if (!f || f->is_repeated()) return nullptr;
  // Keep this list equal to the cases in Set: a type admitted only here would be dropped there
  // without a sign.
  switch (f->cpp_type()) {
    case F::CPPTYPE_DOUBLE:
    case F::CPPTYPE_UINT64:
    case F::CPPTYPE_UINT32:
      return f;
    default:
      return nullptr;
  }
}

void SetVersion(std::string version) { g_agent_version = std::move(version); }
const std::string& AgentVersion() { return g_agent_version; }

uint64_t ToUint64(double v) {
  if (!(v > 0)) return 0;  // negative, zero and NaN
  // The limit is 2^64, which a double holds exactly, unlike the largest uint64. It must be tested
  // before the cast, which is undefined for values out of range.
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
    // The value is pinned rather than returned, so a later non-digit still gives 0, as in
    // "4294967296x". Pinning also keeps the next multiplication within 64 bits.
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
    // Decoding whole characters lets letters outside ASCII be upper-cased as well.
    base::Rune r = base::DecodeRune(text.substr(i));
    if (r.cp < 0) {
      out.push_back(text[i]);  // not a character: keep the byte as it is
      i += 1;
      continue;
    }
    base::AppendRune(out, platform::UpperRune(r.cp));
    i += r.len;
  }
  return out;
}

bool IsRootMount(std::string_view mount_point) {
  // Tested on the raw text, because normalizing "/" would leave nothing to compare.
  if (mount_point == "/") return true;
  // Trimming makes a blank variable count as unset.
  std::string drive(base::TrimSpace(platform::Getenv("SystemDrive")));
  if (drive.empty()) drive = "C:";
  if (mount_point.empty()) return false;
  return NormalizeDriveLetter(mount_point) == NormalizeDriveLetter(drive);
}

const pb::DiskMetrics* SelectSystemDisk(const std::vector<const pb::DiskMetrics*>& disks) {
  const pb::DiskMetrics* best = nullptr;
  for (const pb::DiskMetrics* d : disks) {
    // With several root mounts, the first in list order wins.
    if (IsRootMount(d->mount_point())) return d;
    // The tie-break on mount point keeps the choice independent of the order in which disks were
    // reported.
    if (!best || d->total_bytes() > best->total_bytes() ||
        (d->total_bytes() == best->total_bytes() && d->mount_point() < best->mount_point())) {
      best = d;
    }
  }
  return best;
}

Identity IdentityOf(const registration::State& state) {
  return Identity{state.agent_id, state.vm_id, state.org_id, state.region};
}

pb::MetricsBatch FillBatch(const Identity& identity, agent::SysTime now, const AgentFigures& self,
                           const agent::Metrics& metrics) {
  pb::MetricsBatch batch;
  batch.set_agent_id(Utf8(identity.agent_id));
  batch.set_vm_id(Utf8(identity.vm_id));
  batch.set_org_id(Utf8(identity.org_id));
  batch.set_region(Utf8(identity.region));
  // Floor rounds times before the epoch down as well, where a plain cast would round toward zero.
  batch.set_timestamp_ms(
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count());

  pb::AgentMetrics* a = batch.mutable_agent();
  a->set_version(Utf8(g_agent_version));
  a->set_agent_cpu_pct(self.cpu_pct);
  a->set_agent_mem_bytes(self.mem_bytes);
  // A negative count would turn into a huge number in the unsigned field, so it is sent as 0.
  a->set_metrics_sent_total(static_cast<uint64_t>(std::max<int64_t>(self.sends, 0)));
  a->set_errors_total(static_cast<uint64_t>(std::max<int64_t>(self.errors, 0)));
  a->set_collection_interval_ms(IntervalMillis(self.collect_interval));
  a->set_wal_bytes(self.wal_bytes);
  a->set_uptime_secs(self.uptime_secs);

  // Asking for the mutable message marks it present, even if no system metric follows.
  pb::SystemMetrics* sys = batch.mutable_system();
  // Mounts and devices have separate tables, so "C:" as a mount and "C:" as a device stay two
  // entries.
  Table<pb::DiskMetrics> by_mount;
  Table<pb::DiskMetrics> by_device;
  Table<pb::NetworkMetrics> networks;
  Table<pb::ProcessMetrics> processes;
  // GPUs are keyed by the parsed number, not by label text: "7" and "007" are one GPU, and an
  // unreadable index joins GPU 0.
  std::unordered_map<uint32_t, size_t> gpu_index;
  std::vector<pb::GPUMetrics> gpus;

  std::string process_key;
  for (const agent::Metric& m : metrics) {
    const agent::metric::Row* row = agent::metric::Find(m.name);
    if (!row) continue;
    const google::protobuf::FieldDescriptor* field = FieldOf(*row);
    if (!field) continue;  // not in the batch: the row says why
    google::protobuf::Message* msg = nullptr;
    switch (row->section) {
      case agent::metric::Section::kSystem:
        msg = sys;
        break;
      case agent::metric::Section::kDiskByMount: {
        const std::string& mount = Label(m, "mount");
        // Keys are the raw label text. Two names that differ only in invalid bytes stay separate,
        // even if they look alike once repaired.
        auto [d, created] = by_mount.get(mount);
        if (created) {
          // Names are written on creation only, so a later metric with another device label does
          // not change the entry.
          d->set_mount_point(Utf8(mount));
          d->set_device(Utf8(Label(m, "device")));
        }
        msg = d;
        break;
      }
      case agent::metric::Section::kDiskByDevice: {
        const std::string& device = Label(m, "device");
        auto [d, created] = by_device.get(device);
        if (created) d->set_device(Utf8(device));
        msg = d;
        break;
      }
      case agent::metric::Section::kNetwork: {
        const std::string& iface = Label(m, "iface");
        auto [n, created] = networks.get(iface);
        if (created) n->set_interface_name(Utf8(iface));
        msg = n;
        break;
      }
      case agent::metric::Section::kGPU: {
        uint32_t index = ParseLabelUint32(Label(m, "gpu_index"));
        auto [it, created] = gpu_index.try_emplace(index, gpus.size());
        if (created) {
          gpus.emplace_back();
          gpus.back().set_gpu_index(index);
        }
        pb::GPUMetrics& g = gpus[it->second];
        FillGPUIdentity(g, m);
        msg = &g;
        break;
      }
      case agent::metric::Section::kProcess: {
        const std::string& pid = Label(m, "pid");
        const std::string& name = Label(m, "name");
        // The pid text is part of the key, so unreadable pids that both parse to 0 remain separate
        // processes.
        process_key.assign(pid).append(":").append(name);
        auto [p, created] = processes.get(process_key);
        if (created) {
          p->set_pid(ParseLabelUint32(pid));
          p->set_name(Utf8(name));
        }
        msg = p;
        break;
      }
      case agent::metric::Section::kNone:
        // Continues the metric loop, so Set is not reached with a null message.
        continue;
    }
    // Overwrites what is there: for the same field of the same entry, the last metric wins.
    Set(*msg, field, row->unit, m.value);
  }

  std::vector<const pb::DiskMetrics*> candidates;
  candidates.reserve(by_mount.entries().size());
  // These pointers refer to by_mount's entries, so the choice must be made before MoveInto empties
  // them.
  for (const auto& d : by_mount.entries()) candidates.push_back(&d);
  if (const pb::DiskMetrics* disk = SelectSystemDisk(candidates)) {
    sys->set_disk_usage_pct(disk->usage_pct());
    sys->set_disk_total_bytes(disk->total_bytes());
    // The subtraction is unsigned and would wrap if used exceeded total. With 150 used of 100 the
    // free field stays unset and reads 0.
    if (disk->used_bytes() < disk->total_bytes()) {
      sys->set_disk_free_bytes(disk->total_bytes() - disk->used_bytes());
    }
  }

  // Mount entries go first, then device entries, whatever order the metrics came in.
  MoveInto(by_mount.entries(), batch.mutable_disks());
  MoveInto(by_device.entries(), batch.mutable_disks());
  MoveInto(networks.entries(), batch.mutable_networks());
  MoveInto(gpus, batch.mutable_gpus());
  MoveInto(processes.entries(), batch.mutable_top_processes());
  return batch;
}

}  // namespace zelqora::transport
