/*
 * Builds batches from small hand-written metric lists and checks the protobuf fields that come
 * out, then checks the conversion and volume helpers against tables. M makes one metric and Build
 * wraps FillBatch for tests that care about neither identity nor time. Two pieces of process-wide
 * state matter: the version text, which tests set before building and clear again, and the
 * SystemDrive variable, which ScopedEnv holds at a known value while root mounts are decided.
 */
#include "transport/batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>

namespace zelqora::transport {
namespace {

agent::Metric M(std::string name, double value, agent::Labels labels = {}) {
  agent::Metric m;
  m.name = std::move(name);
  m.value = value;
  // A call without labels leaves the member as a new Metric has it, which is how the missing-label
  // cases are made.
  if (!labels.empty()) m.labels = std::move(labels);
  return m;
}

// Sets or clears an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string at once, because the setenv or unsetenv below may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An engaged but empty string means the variable was set to nothing, which is restored as such
    // and not as unset.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Every batch built here has empty identity texts and the clock's epoch as its time.
pb::MetricsBatch Build(const agent::Metrics& metrics, AgentFigures self = {}) {
  return FillBatch(Identity{}, agent::SysTime{}, self, metrics);
}

TEST(Batch, EmptyListCarriesIdentityAgentAndEmptySystem) {
  registration::State state;
  state.agent_id = "agent-1";
  state.vm_id = "vm-1";
  state.org_id = "org-1";
  state.region = "eu-west";
  const Identity identity = IdentityOf(state);
  AgentFigures self;
  self.cpu_pct = 1.5;
  self.mem_bytes = 12345;
  self.sends = 7;
  self.errors = 2;
  // This is 60999.999 ms, so rounding would give 61000 where truncation gives 60999. The time
  // stamp below carries the same 999 microseconds for the same reason.
  self.collect_interval = std::chrono::milliseconds(60999) + std::chrono::microseconds(999);
  self.wal_bytes = 4096;
  self.uptime_secs = 90;
  SetVersion("1.2.3");
  agent::SysTime t{std::chrono::milliseconds(1700000000123) + std::chrono::microseconds(999)};
  pb::MetricsBatch b = FillBatch(identity, t, self, {});
  // The version is shared by the whole process, so it is cleared before the checks, where a failed
  // ASSERT could leave the test early.
  SetVersion("");

  EXPECT_EQ(b.agent_id(), "agent-1");
  EXPECT_EQ(b.vm_id(), "vm-1");
  EXPECT_EQ(b.org_id(), "org-1");
  EXPECT_EQ(b.region(), "eu-west");
  EXPECT_EQ(b.timestamp_ms(), 1700000000123);
  ASSERT_TRUE(b.has_system());
  // The system message is present although nothing in it is set: has_system() is true while its
  // encoded size is zero. With no disk entries, the system volume adds nothing either.
  EXPECT_EQ(b.system().ByteSizeLong(), 0u);
  ASSERT_TRUE(b.has_agent());
  EXPECT_EQ(b.agent().version(), "1.2.3");
  EXPECT_EQ(b.agent().agent_cpu_pct(), 1.5);
  EXPECT_EQ(b.agent().agent_mem_bytes(), 12345u);
  EXPECT_EQ(b.agent().metrics_sent_total(), 7u);
  EXPECT_EQ(b.agent().errors_total(), 2u);
  EXPECT_EQ(b.agent().collection_interval_ms(), 60999u);  // truncated
  EXPECT_EQ(b.agent().wal_bytes(), 4096);
  EXPECT_EQ(b.agent().uptime_secs(), 90);
  EXPECT_EQ(b.disks_size() + b.networks_size() + b.gpus_size() + b.top_processes_size(), 0);
}

TEST(Batch, BuildBeforeSetVersionHasEmptyVersion) {
  // Set explicitly so that the result does not depend on which tests ran before in this process.
  SetVersion("");
  EXPECT_EQ(Build({}).agent().version(), "");
}

TEST(Batch, CollectionIntervalOutOfRange) {
  AgentFigures self;
  self.collect_interval = std::chrono::seconds(-5);
  EXPECT_EQ(Build({}, self).agent().collection_interval_ms(), 0u);
  // A year is 31,536,000,000 ms, beyond the 32-bit field, so the largest value is sent instead of
  // a wrapped one. The negative interval above is held at 0 in the same way.
  self.collect_interval = std::chrono::hours(24 * 365);
  EXPECT_EQ(Build({}, self).agent().collection_interval_ms(), 4294967295u);
}

TEST(Batch, SystemSectionMapping) {
  // The mapped values all differ, so a metric wired to the wrong field shows up. The last five
  // must leave no trace, and the labels on the unknown name must not create a network or disk
  // entry.
  pb::MetricsBatch b = Build({
      M("cpu_usage_pct", 12.5),
      M("cpu_iowait_pct", 1.25),
      M("cpu_load_1m", 0.1),
      M("cpu_load_5m", 0.7),
      M("cpu_load_15m", 0.9),
      M("mem_usage_pct", 55.5),
      M("mem_total_bytes", 8e9),
      M("mem_avail_bytes", 4e9),
      M("proc_count", 123.9),
      M("uptime_secs", 3600.7),
      // Produced by collectors, carried by no field.
      M("mem_used_bytes", 1),
      M("swap_used_bytes", 1),
      M("swap_total_bytes", 1),
      M("swap_usage_pct", 1),
      M("no_such_metric", 1, {{"iface", "eth0"}, {"mount", "/"}}),
  });
  const auto& s = b.system();
  EXPECT_EQ(s.cpu_usage_pct(), 12.5);
  EXPECT_EQ(s.cpu_iowait_pct(), 1.25);
  EXPECT_EQ(s.load_avg_1m(), 0.1);
  EXPECT_EQ(s.load_avg_5m(), 0.7);
  EXPECT_EQ(s.load_avg_15m(), 0.9);
  EXPECT_EQ(s.mem_usage_pct(), 55.5);
  // 8e9 does not fit 32 bits, so this also shows that the memory figures keep their full width.
  EXPECT_EQ(s.mem_total_bytes(), 8000000000u);
  EXPECT_EQ(s.mem_available_bytes(), 4000000000u);
  EXPECT_EQ(s.process_count(), 123u);
  EXPECT_EQ(s.uptime_seconds(), 3600u);
  // No metric in the list feeds these two fields, so they keep their defaults.
  EXPECT_EQ(s.thread_count(), 0u);
  EXPECT_EQ(s.cpu_steal_pct(), 0);
  EXPECT_EQ(b.disks_size() + b.networks_size() + b.gpus_size() + b.top_processes_size(), 0);
}

// Every row of the metric table either names a number field of its section's message, filled
// by no other row, or says why the metric is not sent.
TEST(Batch, EveryMetricRowHasAFieldOrAReason) {
  // Protobuf keeps one descriptor object for each field, so comparing pointers compares fields. A
  // second row with the same target makes insert return false. Rows of the two disk sections share
  // one message and therefore compete for the same fields here.
  std::set<const google::protobuf::FieldDescriptor*> filled;
  for (const agent::metric::Row& row : agent::metric::Table()) {
    const google::protobuf::FieldDescriptor* f = BatchField(row);
    if (row.section == agent::metric::Section::kNone) {
      EXPECT_EQ(f, nullptr) << row.name;
      EXPECT_FALSE(row.not_in_batch.empty()) << row.name << " says nothing about why";
      continue;
    }
    // ASSERT ends the test at the first such row, so a null pointer never enters the set.
    ASSERT_NE(f, nullptr) << row.name << " names no number field " << row.field;
    EXPECT_TRUE(row.not_in_batch.empty()) << row.name;
    EXPECT_TRUE(filled.insert(f).second) << row.name << " fills " << row.field << " again";
  }
}

TEST(Batch, BatchFieldAdmitsOnlyNumberFieldsOfTheSection) {
  using agent::metric::Row;
  using agent::metric::Section;
  using agent::metric::Unit;
  // The name "x" plays no part: the section picks the message and the field text is looked up in
  // it. A field is refused when its type is not a number, when it belongs to another section's
  // message, or when the section is kNone, even though "cpu_usage_pct" exists in the system
  // message.
  struct Case {
    Row row;
    const char* field;  // the field found, or null
  } cases[] = {
      {{"x", Unit::kCount, Section::kSystem, "thread_count", {}}, "thread_count"},  // uint32
      {{"x", Unit::kBytes, Section::kDiskByDevice, "free_bytes", {}}, "free_bytes"},
      {{"x", Unit::kCount, Section::kSystem, "no_such_field", {}}, nullptr},
      {{"x", Unit::kCount, Section::kDiskByMount, "device", {}}, nullptr},  // a string
      {{"x", Unit::kCount, Section::kGPU, "gpu_index", {}}, "gpu_index"},
      {{"x", Unit::kCount, Section::kNetwork, "cpu_usage_pct", {}}, nullptr},  // other message
      {{"x", Unit::kCount, Section::kNone, "cpu_usage_pct", {}}, nullptr},
  };
  for (const auto& c : cases) {
    const google::protobuf::FieldDescriptor* f = BatchField(c.row);
    if (!c.field) {
      EXPECT_EQ(f, nullptr) << c.row.field;
    } else {
      ASSERT_NE(f, nullptr) << c.row.field;
      EXPECT_EQ(f->name(), c.field);
    }
  }
}

TEST(Batch, UnsignedConversions) {
  // 2^63 is the first value a signed 64-bit integer cannot hold, so a conversion that went through
  // int64_t would fail on it.
  const double two63 = 9223372036854775808.0;
  struct Case {
    double in;
    uint64_t u64;
    uint32_t u32;
  };
  // The rows sit on both sides of each limit. 18446744073709549568 is 2^64 - 2048 and converts
  // exactly, while 2^64 itself gives UINT64_MAX. 4294967295.9 truncates to the 32-bit maximum, and
  // 4294967296 is held there in the 32-bit column but kept in the 64-bit one.
  const Case cases[] = {
      {0, 0, 0},
      {123.9, 123, 123},
      {two63, 9223372036854775808ull, 4294967295u},
      {18446744073709549568.0, 18446744073709549568ull, 4294967295u},  // largest double < 2^64
      {18446744073709551616.0, UINT64_MAX, 4294967295u},
      {4294967295.9, 4294967295u, 4294967295u},
      {4294967296.0, 4294967296u, 4294967295u},
      {-1, 0, 0},
      {std::nan(""), 0, 0},
      {std::numeric_limits<double>::infinity(), UINT64_MAX, 4294967295u},
      {-std::numeric_limits<double>::infinity(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUint64(c.in), c.u64) << c.in;
    EXPECT_EQ(ToUint32(c.in), c.u32) << c.in;
  }
  // The same value sent through a whole batch shows that the disk field is filled by the unsigned
  // conversion too.
  pb::MetricsBatch b = Build({M("disk_total_bytes", two63, {{"mount", "/data"}})});
  ASSERT_EQ(b.disks_size(), 1);
  EXPECT_EQ(b.disks(0).total_bytes(), 9223372036854775808ull);
}

TEST(Batch, LabelNumbers) {
  struct Case {
    const char* in;
    uint32_t out;
  };
  // Signs and blanks are refused, not skipped, so "+1" and " 1" give 0, while leading zeros are
  // harmless. The 23-digit text is too long even for 64 bits and must still end at the maximum,
  // not at a wrapped value.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"abc", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"99999999999999999999999", 4294967295u},
      {"12a", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLabelUint32(c.in), c.out) << c.in;
}

TEST(Batch, VolumeWithCapacityAndThroughputIsTwoEntriesMountFirst) {
  // Throughput metrics carry no mount label and capacity metrics carry both labels. The shared
  // device text "C:" does not merge them, and a throughput metric comes first in the list to show
  // that the order of the entries does not follow the input.
  pb::MetricsBatch b = Build({
      M("disk_read_bps", 100, {{"device", "C:"}}),
      M("disk_total_bytes", 1000, {{"mount", "C:"}, {"device", "C:"}}),
      M("disk_used_bytes", 400, {{"mount", "C:"}, {"device", "C:"}}),
      M("disk_usage_pct", 40, {{"mount", "C:"}, {"device", "C:"}}),
      M("disk_write_bps", 200, {{"device", "C:"}}),
      M("disk_iops_read", 3, {{"device", "C:"}}),
      M("disk_iops_write", 4, {{"device", "C:"}}),
  });
  ASSERT_EQ(b.disks_size(), 2);
  const auto& cap = b.disks(0);
  EXPECT_EQ(cap.mount_point(), "C:");
  EXPECT_EQ(cap.device(), "C:");
  EXPECT_EQ(cap.total_bytes(), 1000u);
  EXPECT_EQ(cap.used_bytes(), 400u);
  EXPECT_EQ(cap.usage_pct(), 40);
  EXPECT_EQ(cap.read_bytes_per_sec(), 0u);
  // Free space is not worked out for the entry: 1000 - 400 is not filled in, and the field stays 0
  // because no metric here feeds it. The system section does derive its own figure, as
  // SystemDiskChoice shows.
  EXPECT_EQ(cap.free_bytes(), 0u);
  const auto& io = b.disks(1);
  EXPECT_EQ(io.mount_point(), "");
  EXPECT_EQ(io.device(), "C:");
  EXPECT_EQ(io.total_bytes(), 0u);
  EXPECT_EQ(io.read_bytes_per_sec(), 100u);
  EXPECT_EQ(io.write_bytes_per_sec(), 200u);
  EXPECT_EQ(io.read_iops(), 3u);
  EXPECT_EQ(io.write_iops(), 4u);
}

TEST(Batch, LaterValueWinsPerEntry) {
  // Each pair repeats one key with the values 1 and 2. The expected 2 rules out keeping the first
  // value (1) and adding them up (3), and the sizes checked below show that the repeat opened no
  // second entry.
  pb::MetricsBatch b = Build({
      M("disk_total_bytes", 1, {{"mount", "/"}}),
      M("disk_total_bytes", 2, {{"mount", "/"}}),
      M("net_recv_bps", 1, {{"iface", "eth0"}}),
      M("net_recv_bps", 2, {{"iface", "eth0"}}),
      M("gpu_usage_pct", 1, {{"gpu_index", "0"}}),
      M("gpu_usage_pct", 2, {{"gpu_index", "0"}}),
      M("process_cpu_pct", 1, {{"pid", "10"}, {"name", "a"}}),
      M("process_cpu_pct", 2, {{"pid", "10"}, {"name", "a"}}),
      M("cpu_usage_pct", 1),
      M("cpu_usage_pct", 2),
  });
  ASSERT_EQ(b.disks_size(), 1);
  EXPECT_EQ(b.disks(0).total_bytes(), 2u);
  ASSERT_EQ(b.networks_size(), 1);
  EXPECT_EQ(b.networks(0).rx_bytes_per_sec(), 2u);
  ASSERT_EQ(b.gpus_size(), 1);
  EXPECT_EQ(b.gpus(0).utilization_pct(), 2);
  ASSERT_EQ(b.top_processes_size(), 1);
  EXPECT_EQ(b.top_processes(0).cpu_pct(), 2);
  EXPECT_EQ(b.system().cpu_usage_pct(), 2);
}

TEST(Batch, NetworkMapping) {
  pb::MetricsBatch b = Build({
      M("net_recv_bps", 1.9, {{"iface", "eth0"}}), M("net_sent_bps", 2, {{"iface", "eth0"}}),
      M("net_packets_recv", 3, {{"iface", "eth0"}}), M("net_packets_sent", 4, {{"iface", "eth0"}}),
      M("net_errors_in", 5, {{"iface", "eth0"}}), M("net_errors_out", 6, {{"iface", "eth0"}}),
      M("net_recv_bps", 9, {{"iface", "wlan0"}}),
      M("net_recv_bps", 10),  // no label: the entry with the empty name
  });
  ASSERT_EQ(b.networks_size(), 3);
  // Looked up by name, so the test does not depend on the order in which the interfaces appear.
  std::map<std::string, pb::NetworkMetrics> by;
  for (const auto& n : b.networks()) by[n.interface_name()] = n;
  const auto& e = by["eth0"];
  EXPECT_EQ(e.rx_bytes_per_sec(), 1u);
  EXPECT_EQ(e.tx_bytes_per_sec(), 2u);
  EXPECT_EQ(e.rx_packets_per_sec(), 3u);
  EXPECT_EQ(e.tx_packets_per_sec(), 4u);
  EXPECT_EQ(e.rx_errors(), 5u);
  EXPECT_EQ(e.tx_errors(), 6u);
  EXPECT_EQ(by["wlan0"].rx_bytes_per_sec(), 9u);
  EXPECT_EQ(by[""].rx_bytes_per_sec(), 10u);
}

TEST(Batch, GPUMappingAndIdentity) {
  // The three label sets share index 1 and so describe one entry, whatever their other labels say.
  // `first` has an empty name, which leaves the name open for `named` to fill; the uuid from
  // `first` and the driver from `named` then hold against later texts.
  agent::Labels first{{"gpu_index", "1"}, {"gpu_name", ""}, {"gpu_uuid", "GPU-1"}};
  agent::Labels named{{"gpu_index", "1"},
                      {"gpu_name", "Tesla T4"},
                      {"gpu_uuid", "GPU-other"},
                      {"gpu_driver", "535.1"}};
  agent::Labels renamed{{"gpu_index", "1"}, {"gpu_name", "Other"}, {"gpu_driver", "999"}};
  pb::MetricsBatch b = Build({
      M("gpu_usage_pct", 50, first),
      M("gpu_mem_used", 1024, named),
      M("gpu_mem_total", 10.5, renamed),
      M("gpu_mem_usage_pct", 12.5, first),
      M("gpu_temp_c", 65.5, first),
      M("gpu_power_w", 70.9, first),
      M("gpu_power_limit_w", 5e9, first),
      M("gpu_fan_pct", 30, first),
      M("gpu_clock_mhz", 1590, first),
      M("gpu_mem_clock_mhz", 5001, first),
      M("gpu_usage_pct", 1, {{"gpu_index", "abc"}}),
      M("gpu_usage_pct", 2),
      M("gpu_usage_pct", 3, {{"gpu_index", "4294967296"}}),
  });
  // Entries 1, 0 and 4294967295: the index is the parsed number, so "4294967296" saturates into
  // the last one.
  ASSERT_EQ(b.gpus_size(), 3);
  std::map<uint32_t, pb::GPUMetrics> by;
  for (const auto& g : b.gpus()) by[g.gpu_index()] = g;
  const auto& g = by[1];
  EXPECT_EQ(g.gpu_name(), "Tesla T4");     // filled later, once
  EXPECT_EQ(g.uuid(), "GPU-1");            // first non-empty kept
  EXPECT_EQ(g.driver_version(), "535.1");  // first non-empty kept
  EXPECT_EQ(g.utilization_pct(), 50);
  // The metric is in units of 1048576 bytes: 1024 * 1048576 = 1073741824. Scaling 10.5 before
  // truncating would give 11010048 on the next check.
  EXPECT_EQ(g.memory_used_bytes(), 1073741824u);
  EXPECT_EQ(g.memory_total_bytes(), 10485760u);  // 10.5 truncates to 10 before scaling
  EXPECT_EQ(g.memory_used_pct(), 12.5);
  EXPECT_EQ(g.temperature_celsius(), 65.5);
  EXPECT_EQ(g.power_draw_watts(), 70u);
  // 5e9 is above the 32-bit range and is held at its largest value.
  EXPECT_EQ(g.power_limit_watts(), 4294967295u);
  EXPECT_EQ(g.fan_speed_pct(), 30);
  EXPECT_EQ(g.sm_clock_mhz(), 1590u);
  EXPECT_EQ(g.mem_clock_mhz(), 5001u);
  // "abc" and a missing label land together in index 0; the later value wins.
  EXPECT_EQ(by[0].utilization_pct(), 2);
  EXPECT_EQ(by[4294967295u].utilization_pct(), 3);
}

TEST(Batch, ProcessesKeyedByLabelText) {
  pb::MetricsBatch b = Build({
      M("process_cpu_pct", 10, {{"pid", "42"}, {"name", "nginx"}}),
      M("process_mem_pct", 1.5, {{"pid", "42"}, {"name", "nginx"}}),
      M("process_mem_rss_bytes", 2048.7, {{"pid", "42"}, {"name", "nginx"}}),
      M("process_cpu_pct", 20, {{"pid", "42"}, {"name", "worker"}}),
      // Both pids read as 0 but stay separate, because their texts differ.
      M("process_cpu_pct", 1, {{"pid", "x"}, {"name", "a"}}),
      M("process_cpu_pct", 2, {{"pid", "y"}, {"name", "a"}}),
  });
  // The key is the pair of pid and name texts: 42/nginx gathers three metrics, 42/worker is
  // separate despite the equal pid, and x/a and y/a make the other two.
  ASSERT_EQ(b.top_processes_size(), 4);
  int zero_pids = 0;
  for (const auto& p : b.top_processes()) {
    if (p.name() == "nginx") {
      EXPECT_EQ(p.pid(), 42u);
      EXPECT_EQ(p.cpu_pct(), 10);
      EXPECT_EQ(p.mem_pct(), 1.5);
      EXPECT_EQ(p.mem_rss_bytes(), 2048u);
      EXPECT_EQ(p.user(), "");
      EXPECT_EQ(p.status(), "");
    }
    if (p.pid() == 0) ++zero_pids;
  }
  // Keying by the parsed pid would have merged "x" and "y" into one entry and given 1 here.
  EXPECT_EQ(zero_pids, 2);
}

TEST(Batch, InvalidUTF8BecomesReplacementCharacterAndEncodes) {
  // Bad bytes are placed in the identity, the version and the labels of each kind of entry, since
  // these texts all reach the batch. The forms vary: bytes that can never occur in UTF-8 (FF, FE),
  // a lone continuation byte (80), and lead bytes without their continuation (C3, E9).
  Identity identity;
  identity.agent_id = "agent\xff";
  SetVersion("1.0\xc3");
  pb::MetricsBatch b = FillBatch(
      identity, agent::SysTime{}, {},
      {
          M("process_cpu_pct", 1, {{"pid", "1"}, {"name", "bad\xff\xfename"}}),
          M("net_recv_bps", 1, {{"iface", "eth\x80"}}),
          M("disk_total_bytes", 1, {{"mount", "/mnt/\xe9t\xe9"}, {"device", "/dev/\xff"}}),
          M("disk_read_bps", 1, {{"device", "sd\xff"}}),
          M("gpu_usage_pct", 1,
            {{"gpu_name", "T\xff"}, {"gpu_uuid", "U\xff"}, {"gpu_driver", "D\xff"}}),
      });
  SetVersion("");
  EXPECT_EQ(b.agent_id(), "agent\uFFFD");
  EXPECT_EQ(b.agent().version(), "1.0\uFFFD");
  // Each bad byte gets its own replacement character, so two in a row give two.
  EXPECT_EQ(b.top_processes(0).name(), "bad\uFFFD\uFFFDname");
  EXPECT_EQ(b.networks(0).interface_name(), "eth\uFFFD");
  // E9 announces a three-byte sequence, but "t" cannot continue it, so E9 alone is replaced and
  // the "t" survives.
  EXPECT_EQ(b.disks(0).mount_point(), "/mnt/\uFFFDt\uFFFD");
  EXPECT_EQ(b.disks(0).device(), "/dev/\uFFFD");
  // The entry with just a device follows the one with a mount point, so the throughput metric is
  // at index 1.
  EXPECT_EQ(b.disks(1).device(), "sd\uFFFD");
  EXPECT_EQ(b.gpus(0).gpu_name(), "T\uFFFD");
  EXPECT_EQ(b.gpus(0).uuid(), "U\uFFFD");
  EXPECT_EQ(b.gpus(0).driver_version(), "D\uFFFD");
  // The batch encodes and the receiving side decodes it.
  std::string bytes;
  ASSERT_TRUE(b.SerializeToString(&bytes));
  pb::MetricsBatch back;
  EXPECT_TRUE(back.ParseFromString(bytes));
}

TEST(Batch, NormalizeDriveLetter) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Mixed runs of both slashes are stripped, and the upper case reaches beyond ASCII. "/" and ""
  // both become empty, so a caller that must tell the root mount from a missing one has to look
  // before normalising.
  const Case cases[] = {
      {"c:", "C:"}, {"C:/", "C:"}, {"C:\\\\\\", "C:"},          {"c:/\\/", "C:"},
      {"/", ""},    {"", ""},      {"/mnt/data/", "/MNT/DATA"}, {"é:", "É:"},
      {"ä\\", "Ä"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeDriveLetter(c.in), c.out) << c.in;
}

TEST(Batch, RootMount) {
  {
    // Cleared so that the drive falls back to C: whatever the machine sets. Each block ends the
    // life of its ScopedEnv before the next one begins.
    ScopedEnv env("SystemDrive", nullptr);
    for (const char* m : {"/", "C:", "c:", "C:/", "C:\\", "C:\\\\"}) {
      EXPECT_TRUE(IsRootMount(m)) << m;
    }
    // The empty text must not count as root although "/" normalises to it as well, and a letter
    // without its colon is no drive.
    for (const char* m : {"", "D:", "C", "/home", "CC:"}) EXPECT_FALSE(IsRootMount(m)) << m;
  }
  {
    // The value is trimmed and normalised like a mount point, so this reads as "D:". C: then loses
    // its standing, while "/" stays root under any setting.
    ScopedEnv env("SystemDrive", "  d:\\ ");
    EXPECT_TRUE(IsRootMount("D:"));
    EXPECT_FALSE(IsRootMount("C:"));
    EXPECT_TRUE(IsRootMount("/"));
  }
  {
    ScopedEnv env("SystemDrive", "   ");  // blank counts as unset
    EXPECT_TRUE(IsRootMount("c:/"));
  }
}

TEST(Batch, SystemDiskChoice) {
  // With the variable cleared, C: and "/" are the roots in the cases below, on every machine.
  ScopedEnv env("SystemDrive", nullptr);
  // Mount and device get the same text, and the mount label is what makes these capacity entries.
  auto disk = [](const char* mount, double total, double used, double pct) {
    agent::Labels l{{"mount", mount}, {"device", mount}};
    return agent::Metrics{M("disk_total_bytes", total, l), M("disk_used_bytes", used, l),
                          M("disk_usage_pct", pct, l)};
  };
  auto concat = [](std::initializer_list<agent::Metrics> parts) {
    agent::Metrics out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    agent::Metrics metrics;
    uint64_t total, free;
    double pct;
  };
  // `free` is total minus used of the chosen volume: 1000 - 250 = 750 for C:, although D: is five
  // times larger. In the tie D: sorts before E: and wins with 5000 - 200 = 4800, even though E: is
  // listed first. When used exceeds total, 100 - 150 would wrap round in unsigned arithmetic, so
  // free is 0, while the reported 150 percent passes through uncapped.
  const Case cases[] = {
      {"root wins over larger", concat({disk("D:", 5000, 1000, 20), disk("C:\\", 1000, 250, 25)}),
       1000, 750, 25},
      {"largest without root", concat({disk("E:", 3000, 0, 0), disk("D:", 5000, 1000, 20)}), 5000,
       4000, 20},
      {"tie goes to smaller mount", concat({disk("E:", 5000, 100, 2), disk("D:", 5000, 200, 4)}),
       5000, 4800, 4},
      {"used equals total", concat({disk("/", 100, 100, 100)}), 100, 0, 100},
      {"used above total", concat({disk("/", 100, 150, 150)}), 100, 0, 150},
      {"no disks", {}, 0, 0, 0},
      // Throughput entries are never candidates.
      {"device entries ignored", {M("disk_read_bps", 1e12, {{"device", "sda"}})}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    pb::MetricsBatch b = Build(c.metrics);
    // The three figures are checked together because they must come from the same volume: a mix of
    // two disks would match one and miss another.
    EXPECT_EQ(b.system().disk_total_bytes(), c.total) << c.name;
    EXPECT_EQ(b.system().disk_free_bytes(), c.free) << c.name;
    EXPECT_EQ(b.system().disk_usage_pct(), c.pct) << c.name;
  }
}

}  // namespace
}  // namespace zelqora::transport
