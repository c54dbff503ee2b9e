/*
 * Turns the newest batch and the delivery counts of each agent, together with the server's totals,
 * into Prometheus text. Agents are walked one at a time, but the format wants all lines of a
 * metric family in one block, so the samples are first collected by family and joined only at the
 * end. PrometheusText drives this with a collector local to the call, so calls share no state.
 * Values are converted to base units on the way: percentages to ratios, milliseconds to seconds
 * and megahertz to hertz.
 */
#include "tools/devserver/prometheus.h"

#include <cmath>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tools/devserver/server.h"

namespace zelqora::devserver {

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// The exposition format spells these values NaN, +Inf and -Inf, where fmt would print "nan" and
// "inf". For other values "{}" gives the shortest decimal that reads back as the same double, so
// 0.1 stays "0.1".
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Gathers the samples of each family so that a family's lines stay together, in the order the
// families were first used.
class Exposition {
 public:
  // The first call for a name fixes the family's type and help; those of later calls are ignored.
  // The three pointers are stored and not copied, so they have to outlive the object, as string
  // literals do.
  void Add(const char* name, const char* type, const char* help, const Labels& labels,
           std::string value) {
    // The size before the insertion is the position a new family will get: 0 for the first name, 1
    // for the second. For a known name try_emplace changes nothing and returns the stored
    // position. Positions stay valid when the vector grows, which pointers to its elements would
    // not.
    auto [it, fresh] = index_.try_emplace(name, families_.size());
    if (fresh) families_.push_back(Family{name, type, help, {}, {}});
    Family& f = families_[it->second];
    std::string set;
    for (const auto& [key, v] : labels) {
      // Gives text such as agent_id="a",vm_id="v". It is also the key for spotting duplicates, so
      // callers must list the labels of a family in the same order each time. Because values are
      // escaped first, a quote or comma inside one cannot make two different sets look alike.
      set += fmt::format("{}{}=\"{}\"", set.empty() ? "" : ",", key, EscapeLabelValue(v));
    }
    // Two entries of one batch for the same entity (a collector that reports a mount twice)
    // would be two samples of one series, which a scrape refuses: the first one stays.
    if (!f.seen.insert(set).second) return;
    // Without labels the braces are left out, as in "name 5". In the other format string the
    // doubled braces print literal ones around the set.
    f.lines += set.empty() ? fmt::format("{} {}\n", name, value)
                           : fmt::format("{}{{{}}} {}\n", name, set, value);
  }
  void Gauge(const char* name, const char* help, const Labels& labels, double v) {
    Add(name, "gauge", help, labels, FormatValue(v));
  }
  // Prints the integer directly. Going through the double of Gauge would round counts above 2^53.
  void Counter(const char* name, const char* help, const Labels& labels, uint64_t v) {
    Add(name, "counter", help, labels, std::to_string(v));
  }
  // HELP and TYPE appear once, ahead of all samples of their family. The help text is written
  // unescaped, so it must contain no backslash or line break.
  std::string Text() const {
    std::string out;
    for (const auto& f : families_) {
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{}", f.name, f.help, f.name, f.type, f.lines);
    }
    return out;
  }

 private:
  // The set remembers the label sets already used in this family, across all agents; lines holds
  // finished sample lines, each with its line break.
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    std::set<std::string> seen;
    std::string lines;
  };
  // Keyed by std::string so that names are compared by content; equal literals in different places
  // may have different addresses.
  std::map<std::string, size_t> index_;
  std::vector<Family> families_;
};

// Returns a new list with the extra labels after the base ones and leaves base as it was, so one
// id list serves every family. A key must not be in both, since a label name may occur only once
// in a sample.
Labels With(const Labels& base, Labels more) {
  Labels out = base;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// 42.5 percent becomes 0.425. Nothing is clamped: a process at 250 percent gives 2.5, which reads
// as two and a half CPUs.
double Ratio(double pct) { return pct / 100; }
// Exact up to 2^53; larger values are rounded to the nearest double, which is acceptable for
// gauges.
double U(uint64_t v) { return static_cast<double>(v); }

// Adds the samples of one agent, each labelled with at least its agent_id and vm_id. The order of
// the calls sets the order of the families in the output; one that first occurs with a later agent
// follows those already there. A submessage missing from the batch reads as its defaults, so its
// gauges show 0 and are not left out.
void AgentFamilies(Exposition& e, const AgentFigures& a) {
  const pb::MetricsBatch& b = a.batch;
  const Labels id{{"agent_id", a.agent_id}, {"vm_id", a.vm_id}};
  const auto& ag = b.agent();
  // Descriptive text sits in the labels of this one series with the constant value 1. Queries can
  // join it on agent_id, and a new version does not start a new series for every other metric.
  e.Gauge("zelqora_agent_info", "The agent's identity and version; always 1.",
          With(id, {{"version", ag.version()},
                    {"hostname", a.hostname},
                    {"os", a.os},
                    {"arch", a.arch},
                    {"org_id", b.org_id()},
                    {"region", b.region()}}),
          1);
  e.Gauge("zelqora_agent_batch_timestamp_seconds",
          "When the agent built its newest batch, seconds since the Unix epoch.", id,
          static_cast<double>(b.timestamp_ms()) / 1000);
  e.Gauge("zelqora_agent_cpu_usage_ratio",
          "The agent process's CPU time over its life, in CPUs (1 is one CPU busy).", id,
          Ratio(ag.agent_cpu_pct()));
  e.Gauge("zelqora_agent_resident_memory_bytes", "The agent process's resident memory.", id,
          U(ag.agent_mem_bytes()));
  // This and the error count are the agent's own figures and start again from zero with it, which
  // Prometheus handles as a counter reset.
  e.Counter("zelqora_agent_batches_sent_total",
            "Batches the agent sent on its stream since it started, as it reports.", id,
            ag.metrics_sent_total());
  e.Counter("zelqora_agent_send_errors_total",
            "Batch sends that failed since the agent started, as it reports.", id,
            ag.errors_total());
  e.Gauge("zelqora_agent_collection_interval_seconds", "The agent's collection interval.", id,
          static_cast<double>(ag.collection_interval_ms()) / 1000);
  e.Gauge("zelqora_agent_wal_bytes", "Size of the agent's write-ahead log: what it still holds.",
          id, static_cast<double>(ag.wal_bytes()));
  e.Gauge("zelqora_agent_uptime_seconds", "Time since the agent's stream client started.", id,
          static_cast<double>(ag.uptime_secs()));

  const auto& s = b.system();
  e.Gauge("zelqora_cpu_usage_ratio", "CPU usage of the machine.", id, Ratio(s.cpu_usage_pct()));
  e.Gauge("zelqora_cpu_iowait_ratio", "CPU time waiting for I/O.", id, Ratio(s.cpu_iowait_pct()));
  e.Gauge("zelqora_cpu_steal_ratio", "CPU time taken by the hypervisor.", id,
          Ratio(s.cpu_steal_pct()));
  e.Gauge("zelqora_load1", "Load average over 1 minute.", id, s.load_avg_1m());
  e.Gauge("zelqora_load5", "Load average over 5 minutes.", id, s.load_avg_5m());
  e.Gauge("zelqora_load15", "Load average over 15 minutes.", id, s.load_avg_15m());
  e.Gauge("zelqora_memory_usage_ratio", "Memory in use.", id, Ratio(s.mem_usage_pct()));
  e.Gauge("zelqora_memory_total_bytes", "Physical memory.", id, U(s.mem_total_bytes()));
  e.Gauge("zelqora_memory_available_bytes", "Memory available to programs.", id,
          U(s.mem_available_bytes()));
  e.Gauge("zelqora_system_volume_usage_ratio", "Space used on the system volume.", id,
          Ratio(s.disk_usage_pct()));
  e.Gauge("zelqora_system_volume_size_bytes", "Size of the system volume.", id,
          U(s.disk_total_bytes()));
  e.Gauge("zelqora_system_volume_free_bytes", "Free space on the system volume.", id,
          U(s.disk_free_bytes()));
  e.Gauge("zelqora_processes", "Processes on the machine.", id, s.process_count());
  e.Gauge("zelqora_threads", "Threads on the machine.", id, s.thread_count());
  e.Gauge("zelqora_system_uptime_seconds", "Time since the machine started.", id,
          U(s.uptime_seconds()));

  // Both kinds of entry share one list, and the mount point tells them apart. An entry with one is
  // a volume and gives space figures; an entry without is a disk and gives rates. The families are
  // separate, so a disk never shows up as a volume of size 0.
  for (const auto& d : b.disks()) {
    if (!d.mount_point().empty()) {
      Labels l = With(id, {{"mount", d.mount_point()}, {"device", d.device()}});
      e.Gauge("zelqora_volume_size_bytes", "Size of a volume.", l, U(d.total_bytes()));
      e.Gauge("zelqora_volume_used_bytes", "Space used on a volume.", l, U(d.used_bytes()));
      e.Gauge("zelqora_volume_usage_ratio", "Share of a volume's space in use.", l,
              Ratio(d.usage_pct()));
    } else {
      Labels l = With(id, {{"device", d.device()}});
      e.Gauge("zelqora_disk_read_bytes_per_second", "Bytes read from a disk per second.", l,
              U(d.read_bytes_per_sec()));
      e.Gauge("zelqora_disk_written_bytes_per_second", "Bytes written to a disk per second.", l,
              U(d.write_bytes_per_sec()));
      e.Gauge("zelqora_disk_reads_per_second", "Read operations of a disk per second.", l,
              U(d.read_iops()));
      e.Gauge("zelqora_disk_writes_per_second", "Write operations of a disk per second.", l,
              U(d.write_iops()));
    }
  }
  for (const auto& n : b.networks()) {
    Labels l = With(id, {{"interface", n.interface_name()}});
    e.Gauge("zelqora_network_receive_bytes_per_second", "Bytes received per second.", l,
            U(n.rx_bytes_per_sec()));
    e.Gauge("zelqora_network_transmit_bytes_per_second", "Bytes sent per second.", l,
            U(n.tx_bytes_per_sec()));
    e.Gauge("zelqora_network_receive_packets_per_second", "Packets received per second.", l,
            U(n.rx_packets_per_sec()));
    e.Gauge("zelqora_network_transmit_packets_per_second", "Packets sent per second.", l,
            U(n.tx_packets_per_sec()));
    // Passed on unchanged as a gauge: nothing here adds the figures up or turns them into a rate.
    e.Gauge("zelqora_network_receive_errors", "Receive errors, as the agent reports them.", l,
            U(n.rx_errors()));
    e.Gauge("zelqora_network_transmit_errors", "Send errors, as the agent reports them.", l,
            U(n.tx_errors()));
  }
  for (const auto& g : b.gpus()) {
    const std::string idx = std::to_string(g.gpu_index());
    // The index alone identifies a GPU in its measurements. Name, uuid and driver version appear
    // only in the info series, which can be joined on agent_id and gpu_index.
    Labels l = With(id, {{"gpu_index", idx}});
    e.Gauge(
        "zelqora_gpu_info", "A GPU's product, identifier and driver; always 1.",
        With(l,
             {{"name", g.gpu_name()}, {"uuid", g.uuid()}, {"driver_version", g.driver_version()}}),
        1);
    e.Gauge("zelqora_gpu_utilization_ratio", "GPU utilisation.", l, Ratio(g.utilization_pct()));
    e.Gauge("zelqora_gpu_memory_usage_ratio", "Share of GPU memory in use.", l,
            Ratio(g.memory_used_pct()));
    e.Gauge("zelqora_gpu_memory_used_bytes", "GPU memory in use.", l, U(g.memory_used_bytes()));
    e.Gauge("zelqora_gpu_memory_total_bytes", "GPU memory.", l, U(g.memory_total_bytes()));
    e.Gauge("zelqora_gpu_temperature_celsius", "GPU temperature.", l, g.temperature_celsius());
    e.Gauge("zelqora_gpu_power_draw_watts", "GPU power draw.", l, g.power_draw_watts());
    e.Gauge("zelqora_gpu_power_limit_watts", "GPU power limit.", l, g.power_limit_watts());
    // Megahertz to hertz: 1500 becomes 1500000000.
    e.Gauge("zelqora_gpu_sm_clock_hertz", "GPU streaming-multiprocessor clock.", l,
            g.sm_clock_mhz() * 1e6);
    e.Gauge("zelqora_gpu_memory_clock_hertz", "GPU memory clock.", l, g.mem_clock_mhz() * 1e6);
    e.Gauge("zelqora_gpu_fan_speed_ratio", "GPU fan speed.", l, Ratio(g.fan_speed_pct()));
  }
  for (const auto& p : b.top_processes()) {
    // The pid keeps processes of the same name apart. A process that is no longer in the agent's
    // newest list has no samples in the next scrape, so these series come and go.
    Labels l = With(id, {{"pid", std::to_string(p.pid())}, {"name", p.name()}});
    e.Gauge("zelqora_process_cpu_usage_ratio",
            "CPU usage of one of the busiest processes, in CPUs.", l, Ratio(p.cpu_pct()));
    e.Gauge("zelqora_process_memory_usage_ratio",
            "Share of the machine's memory one of the busiest processes holds.", l,
            Ratio(p.mem_pct()));
    e.Gauge("zelqora_process_resident_memory_bytes",
            "Resident memory of one of the busiest processes.", l, U(p.mem_rss_bytes()));
  }

  // Counted by this server and not reported by the agent, hence the different prefix. Set against
  // zelqora_agent_batches_sent_total, they help to show what got lost or was sent twice.
  const AgentDelivery& d = a.delivery;
  e.Counter("zelqora_devserver_agent_batches_received_total",
            "Batches read from the agent, copies included.", id, d.received);
  e.Counter("zelqora_devserver_agent_unique_batches_total",
            "Batches of the agent received for the first time.", id, d.Unique());
  e.Counter("zelqora_devserver_agent_acknowledged_batches_total",
            "Batch ids of the agent named in acknowledgements written.", id, d.acked);
  e.Counter("zelqora_devserver_agent_duplicate_batches_dropped_total",
            "Copies of the agent's stored batches dropped on acknowledging streams.", id,
            d.duplicates_dropped);
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes every agent it is given; leaving out stale ones is up to the caller. With no agents the
// result still has the server's totals, including those that are 0.
std::string PrometheusText(const std::vector<AgentFigures>& agents, const DeliveryCounts& server) {
  Exposition e;
  for (const auto& a : agents) AgentFamilies(e, a);
  // The totals have no labels, so each of these families has exactly one sample. Their names
  // differ from the per-agent ones, which keeps a sum over agents from counting the total as well.
  const Labels none;
  e.Counter("zelqora_devserver_batches_received_total",
            "Batches read from every stream, copies included.", none, server.received);
  e.Counter("zelqora_devserver_batches_stored_total", "Batches kept.", none, server.stored);
  e.Counter("zelqora_devserver_duplicate_batches_total",
            "Batches read again after they were stored.", none, server.duplicates);
  e.Counter("zelqora_devserver_duplicate_batches_dropped_total",
            "Copies dropped on acknowledging streams.", none, server.duplicates_dropped);
  e.Counter("zelqora_devserver_invalid_batches_total",
            "Batches refused for a malformed id; their stream was ended.", none, server.invalid);
  e.Counter("zelqora_devserver_acknowledged_batches_total",
            "Batch ids named in acknowledgements written.", none, server.acked_ids);
  e.Counter("zelqora_devserver_ack_commands_total", "Acknowledgement commands written.", none,
            server.ack_commands);
  return e.Text();
}

}  // namespace zelqora::devserver
