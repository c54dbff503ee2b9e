// The stream client's hot paths:
//   - building and encoding one batch from a 130-metric list (system figures, 3 disks,
//     2 interfaces, 2 GPUs, 10 processes), the agent's own figures included; target <= 50 us;
//   - replaying a write-ahead log of 10,000 such batches to a collector on loopback;
//     target >= 10,000 batches per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "tools/devserver/server.h"
#include "transport/batch.h"
#include "transport/client.h"
#include "transport/selfmetrics.h"
#include "wal/wal.h"

namespace {

using namespace zelqora;
using namespace std::chrono_literals;

agent::Metric M(std::string name, double v, agent::Labels labels = {}) {
  agent::Metric m;
  m.name = std::move(name);
  m.value = v;
  if (!labels.empty()) m.labels = std::move(labels);
  m.timestamp = agent::Now();
  return m;
}

// What one cycle of the collectors hands the transport on a busy machine: 130 metrics.
agent::Metrics TypicalMetrics() {
  agent::Metrics out;
  // System, memory and CPU figures, including the ones no batch field carries.
  for (const char* n : {"cpu_usage_pct", "cpu_iowait_pct", "mem_usage_pct", "mem_total_bytes",
                        "mem_avail_bytes", "mem_used_bytes", "swap_used_bytes", "swap_total_bytes",
                        "swap_usage_pct", "proc_count", "uptime_secs"}) {
    out.push_back(M(n, 1234.5));
  }
  const char* mounts[][2] = {
      {"/", "/dev/sda1"}, {"/home", "/dev/sda2"}, {"/data", "/dev/nvme0n1p1"}};
  for (auto& md : mounts) {
    agent::Labels cap{{"mount", md[0]}, {"device", md[1]}};
    out.push_back(M("disk_total_bytes", 512e9, cap));
    out.push_back(M("disk_used_bytes", 200e9, cap));
    out.push_back(M("disk_usage_pct", 39.1, cap));
    agent::Labels io{{"device", md[1]}};
    for (const char* n : {"disk_read_bps", "disk_write_bps", "disk_iops_read", "disk_iops_write"}) {
      out.push_back(M(n, 4096, io));
    }
  }
  for (const char* iface : {"eth0", "eth1"}) {
    agent::Labels l{{"iface", iface}};
    for (const char* n : {"net_recv_bps", "net_sent_bps", "net_packets_recv", "net_packets_sent",
                          "net_errors_in", "net_errors_out"}) {
      out.push_back(M(n, 1e6, l));
    }
  }
  for (int g = 0; g < 2; ++g) {
    agent::Labels l{{"gpu_index", std::to_string(g)},
                    {"gpu_name", "NVIDIA A10G"},
                    {"gpu_uuid", "GPU-3f1c2a9e-8d7b-4c6a-9e21-0b5d" + std::to_string(g)},
                    {"gpu_driver", "535.104.05"}};
    for (const char* n : {"gpu_usage_pct", "gpu_mem_used", "gpu_mem_total", "gpu_mem_usage_pct",
                          "gpu_temp_c", "gpu_power_w", "gpu_power_limit_w", "gpu_fan_pct",
                          "gpu_clock_mhz", "gpu_mem_clock_mhz"}) {
      out.push_back(M(n, 60, l));
    }
  }
  for (int p = 0; p < 10; ++p) {
    agent::Labels l{{"pid", std::to_string(1000 + p)}, {"name", "worker-" + std::to_string(p)}};
    for (const char* n : {"process_cpu_pct", "process_mem_pct", "process_mem_rss_bytes"}) {
      out.push_back(M(n, 12.5, l));
    }
  }
  // Per-core figures a collector may add; the batch has no place for them.
  for (int c = 0; out.size() < 130; ++c) {
    out.push_back(M("cpu_core_usage_pct", 10, {{"core", std::to_string(c)}}));
  }
  return out;
}

// Never opens a stream, and its back-off waits for ever.
class NoCollector : public transport::StreamOpener, public transport::Sleeper {
 public:
  base::Result<std::unique_ptr<transport::StreamIO>> Open(const std::string&) override {
    return base::Error::New("benchmark: no collector");
  }
  bool Sleep(const base::Context& ctx, base::Duration) override {
    ctx.Wait();
    return false;
  }
};

// A client that never connects, for measuring the build alone.
std::shared_ptr<transport::GRPCClient> IdleClient(std::shared_ptr<wal::WAL> wal) {
  static NoCollector none;
  transport::ClientOptions o;
  o.stream_opener = &none;
  o.sleeper = &none;
  config::Config cfg;
  cfg.collector_endpoint = "127.0.0.1:1";
  cfg.insecure_dev = true;
  registration::State as;
  as.agent_id = "agent-0001";
  as.vm_id = "vm-0001";
  as.org_id = "org-dev";
  as.region = "dev-local";
  return transport::NewGRPCClient(cfg, as, nullptr, std::move(wal), "token", o).value();
}

void BM_BuildAndEncodeBatch(benchmark::State& state) {
  base::log::Capture quiet;
  transport::SetVersion("0.6.1");
  auto client = IdleClient(nullptr);
  agent::Metrics metrics = TypicalMetrics();
  std::string bytes;
  for (auto _ : state) {
    transport::pb::MetricsBatch b = client->BuildBatchForTest(metrics);
    b.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["metrics"] = static_cast<double>(metrics.size());
  state.counters["batch_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BuildAndEncodeBatch)->Unit(benchmark::kMicrosecond);

// The parts of the build: the mapping alone, and the agent's own figures alone.
void BM_FillBatchOnly(benchmark::State& state) {
  agent::Metrics metrics = TypicalMetrics();
  const transport::Identity identity{"agent-0001", "vm-0001", "org-dev", "dev-local"};
  auto now = agent::Now().time;
  for (auto _ : state) {
    auto b = transport::FillBatch(identity, now, {}, metrics);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_FillBatchOnly)->Unit(benchmark::kMicrosecond);

void BM_SelfFigures(benchmark::State& state) {
  transport::SelfFigures self;
  for (auto _ : state) {
    benchmark::DoNotOptimize(self.CPUPercent());
    benchmark::DoNotOptimize(self.MemBytes());
  }
}
BENCHMARK(BM_SelfFigures)->Unit(benchmark::kMicrosecond);

// A collector on loopback that acknowledges every batch, a log, and a client streaming to it.
struct Streaming {
  devserver::Server srv;
  std::filesystem::path dir;
  std::shared_ptr<wal::WAL> log;
  std::shared_ptr<transport::GRPCClient> client;

  static devserver::Options ServerOptions() {
    devserver::Options so;
    so.grpc_listen = "127.0.0.1:0";
    so.http_listen = "";
    so.admin_listen = "";
    so.require_auth = false;
    so.keep_batches = 16;
    return so;
  }
  explicit Streaming(const char* name) : srv(ServerOptions()) {
    dir = std::filesystem::temp_directory_path() /
          (std::string("zelqora-") + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
  }
  // An error text, or empty.
  std::string Start() {
    if (srv.Start()) return "devserver did not start";
    auto w = wal::New(dir.string(), 1024);
    if (!w) return "wal did not open";
    log = w.value();
    return "";
  }
  std::string Connect() {
    config::Config cfg;
    cfg.collector_endpoint = srv.GRPCAddress();
    cfg.insecure_dev = true;
    registration::State as;
    as.agent_id = "agent-0001";
    // The replay as fast as it goes: the pace a fleet needs is a separate matter.
    transport::ClientOptions unpaced;
    unpaced.replay_rate = 0;
    client = transport::NewGRPCClient(cfg, as, nullptr, log, "", unpaced).value();
    for (int i = 0; i < 10000 && !client->connected(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return client->connected() ? "" : "no stream";
  }
  ~Streaming() {
    client.reset();
    srv.Stop();
    if (log) (void)log->Close();  // its folder is removed next
    std::filesystem::remove_all(dir);
  }
};

// One live batch end to end on loopback: built, appended to the log, written, acknowledged by
// the collector and settled (the log emptied again).
void BM_SendThroughLog(benchmark::State& state) {
  base::log::Capture quiet;
  Streaming s("send-bench");
  if (std::string err = s.Start(); !err.empty() || !(err = s.Connect()).empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  agent::Metrics metrics = TypicalMetrics();
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    if (s.client->Send(ctx, metrics, 1s)) state.SkipWithError("send failed");
    cancel();
  }
  // Every batch acknowledged: nothing left behind.
  for (int i = 0; i < 10000 && s.log->PendingRecords() > 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  state.counters["left_in_log"] = static_cast<double>(s.log->PendingRecords());
}
BENCHMARK(BM_SendThroughLog)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A backlog sent again on a new stream, as fast as the collector takes it.
void BM_ReplayWAL(benchmark::State& state) {
  const int kBatches = static_cast<int>(state.range(0));
  base::log::Capture quiet;
  Streaming s("replay-bench");
  if (std::string err = s.Start(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::string record;
  IdleClient(nullptr)->BuildBatchForTest(TypicalMetrics()).SerializeToString(&record);
  uint64_t received = s.srv.BatchCount();
  for (auto _ : state) {
    state.PauseTiming();
    s.client.reset();
    for (int i = 0; i < kBatches; ++i) {
      if (!s.log->Append(record).ok()) state.SkipWithError("append failed");
    }
    state.ResumeTiming();
    if (std::string err = s.Connect(); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    received += kBatches;
    if (!s.srv.WaitForBatches(received, 60s)) {
      state.SkipWithError("the collector did not receive every batch");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatches);
  state.counters["record_bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_ReplayWAL)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
