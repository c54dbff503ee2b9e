// What the live page and /metrics show: the bounded per-agent ring and the Prometheus text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <nlohmann/json.hpp>

#include "tools/devserver/live.h"
#include "tools/devserver/prometheus.h"
#include "tools/devserver/server.h"

namespace zelqora::devserver {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using std::chrono::system_clock;

// One of everything, with label values that need escaping.
pb::MetricsBatch FullBatch() {
  pb::MetricsBatch b;
  b.set_agent_id("agent-0001");
  b.set_vm_id("vm-0001");
  b.set_org_id("org-dev");
  b.set_region("dev-local");
  // The millisecond part is not zero, so the expected 1700000000.123 seconds shows that the
  // fraction survives the division by 1000.
  b.set_timestamp_ms(1700000000123);
  auto* s = b.mutable_system();
  // Percentages go in and ratios are expected out: 12.5 here is matched as 0.125 in the
  // exposition, while the live view charts it unchanged as 12.5.
  s->set_cpu_usage_pct(12.5);
  s->set_cpu_iowait_pct(1.5);
  s->set_mem_usage_pct(50);
  s->set_mem_total_bytes(8589934592);
  s->set_mem_available_bytes(4294967296);
  s->set_process_count(321);
  s->set_uptime_seconds(3600);
  // This entry has both a mount point and a device. Figures() tests the mount point first, so it
  // yields "vol_use:C:\" and no dev_read or dev_write series for "C:".
  auto* vol = b.add_disks();
  vol->set_mount_point("C:\\");
  vol->set_device("C:");
  vol->set_total_bytes(1000);
  vol->set_used_bytes(250);
  vol->set_usage_pct(25);
  // With no mount point, this entry is charted by device. Write bytes are left unset, which
  // protobuf reads as 0, so "dev_write:vda" is still charted, with the value 0.
  auto* io = b.add_disks();
  io->set_device("vda");
  io->set_read_bytes_per_sec(4096);
  io->set_write_iops(7);
  auto* n = b.add_networks();
  n->set_interface_name("Ethernet \"2\"");
  n->set_rx_bytes_per_sec(1500);
  n->set_tx_packets_per_sec(3);
  auto* g = b.add_gpus();
  g->set_gpu_index(1);
  g->set_gpu_name("Tesla T4");
  g->set_uuid("GPU-1234");
  g->set_utilization_pct(80);
  g->set_sm_clock_mhz(1590);
  g->set_temperature_celsius(61);
  auto* p = b.add_top_processes();
  p->set_pid(42);
  p->set_name("we\\ird\nname");
  // Process CPU can pass 100 %, and the ratio is expected as 1.5 rather than cut off at 1.
  p->set_cpu_pct(150);
  p->set_mem_rss_bytes(1048576);
  auto* a = b.mutable_agent();
  a->set_version("0.6.1");
  // This interval also sets when the agent leaves /metrics in the server test: three times 2500 ms
  // is 7.5 s.
  a->set_collection_interval_ms(2500);
  a->set_wal_bytes(8192);
  a->set_metrics_sent_total(9);
  return b;
}

// One sample line of the exposition. The value stays text, so the tests compare the exact number
// format: "1590000000" would not match "1.59e+09".
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

// Reads the exposition back, undoing the label escapes, and checks that every sample follows
// its family's HELP and TYPE.
std::vector<Sample> Parse(const std::string& text, std::map<std::string, std::string>* types) {
  std::vector<Sample> out;
  std::istringstream in(text);
  std::string line, help_of;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      help_of = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      std::string name = rest.substr(0, rest.find(' '));
      // A TYPE line must name the same family as the last HELP line read.
      EXPECT_EQ(name, help_of) << "TYPE without HELP: " << line;
      // The lookup comes before the insertion below, so a second TYPE line for a family finds the
      // first one and fails.
      EXPECT_FALSE(types->count(name)) << "family written twice: " << name;
      (*types)[name] = rest.substr(rest.find(' ') + 1);
      continue;
    }
    Sample s;
    // The name ends at the brace when there are labels, otherwise at the space before the value.
    size_t i = line.find_first_of("{ ");
    s.name = line.substr(0, i);
    // The sample's own name is looked up, which suits gauges and counters. A histogram's _bucket
    // or _sum samples would not be found under their family's name.
    EXPECT_TRUE(types->count(s.name)) << "sample before its TYPE: " << line;
    if (line[i] == '{') {
      ++i;
      while (line[i] != '}') {
        size_t eq = line.find('=', i);
        std::string key = line.substr(i, eq - i), value;
        i = eq + 2;  // past ="
        // Only an unescaped quote ends the value, so a brace, comma or equals sign inside a label
        // value is not taken for syntax.
        while (line[i] != '"') {
          if (line[i] == '\\') {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        ++i;
        if (line[i] == ',') ++i;
        s.labels[key] = value;
      }
      // Past the closing brace, i stands on the space before the value, just where it already
      // stands for a sample without labels.
      ++i;
    }
    s.value = line.substr(i + 1);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Prometheus, NamesAndLabelsOfOneBatch) {
  AgentFigures f{"agent-0001", "vm-0001", "web-1", "linux", "amd64", FullBatch(), {}};
  // With no invalid batches, Unique() gives 5 - 0 - 1 = 4, the figure expected below for unique
  // batches.
  f.delivery.received = 5;
  f.delivery.duplicates = 1;
  f.delivery.acked = 4;
  DeliveryCounts server;
  // One more than the agent's 5, so a server total filled from the agent's count would show up as
  // a mismatch.
  server.received = 6;
  server.acked_ids = 4;
  std::map<std::string, std::string> types;
  std::vector<Sample> samples = Parse(PrometheusText({f}, server), &types);

  using L = std::map<std::string, std::string>;
  const L vol{{"mount", "C:\\"}, {"device", "C:"}}, dev{{"device", "vda"}},
      nic{{"interface", "Ethernet \"2\""}}, gpu{{"gpu_index", "1"}},
      proc{{"pid", "42"}, {"name", "we\\ird\nname"}};
  struct Want {
    const char* name;
    L labels;  // besides agent_id and vm_id
    const char* value;
    const char* type = "gauge";
  } want[] = {
      {"zelqora_cpu_usage_ratio", {}, "0.125"},
      {"zelqora_cpu_iowait_ratio", {}, "0.015"},
      {"zelqora_memory_usage_ratio", {}, "0.5"},
      {"zelqora_memory_total_bytes", {}, "8589934592"},
      {"zelqora_memory_available_bytes", {}, "4294967296"},
      {"zelqora_processes", {}, "321"},
      {"zelqora_system_uptime_seconds", {}, "3600"},
      {"zelqora_volume_size_bytes", vol, "1000"},
      {"zelqora_volume_used_bytes", vol, "250"},
      {"zelqora_volume_usage_ratio", vol, "0.25"},
      {"zelqora_disk_read_bytes_per_second", dev, "4096"},
      {"zelqora_disk_writes_per_second", dev, "7"},
      {"zelqora_network_receive_bytes_per_second", nic, "1500"},
      {"zelqora_network_transmit_packets_per_second", nic, "3"},
      {"zelqora_gpu_utilization_ratio", gpu, "0.8"},
      {"zelqora_gpu_sm_clock_hertz", gpu, "1590000000"},
      {"zelqora_gpu_temperature_celsius", gpu, "61"},
      {"zelqora_gpu_info",
       {{"gpu_index", "1"}, {"name", "Tesla T4"}, {"uuid", "GPU-1234"}, {"driver_version", ""}},
       "1"},
      {"zelqora_process_cpu_usage_ratio", proc, "1.5"},
      {"zelqora_process_resident_memory_bytes", proc, "1048576"},
      {"zelqora_agent_info",
       {{"version", "0.6.1"},
        {"hostname", "web-1"},
        {"os", "linux"},
        {"arch", "amd64"},
        {"org_id", "org-dev"},
        {"region", "dev-local"}},
       "1"},
      {"zelqora_agent_collection_interval_seconds", {}, "2.5"},
      {"zelqora_agent_wal_bytes", {}, "8192"},
      {"zelqora_agent_batch_timestamp_seconds", {}, "1700000000.123"},
      {"zelqora_agent_batches_sent_total", {}, "9", "counter"},
      {"zelqora_devserver_agent_batches_received_total", {}, "5", "counter"},
      {"zelqora_devserver_agent_unique_batches_total", {}, "4", "counter"},
      {"zelqora_devserver_agent_acknowledged_batches_total", {}, "4", "counter"},
  };
  for (const auto& w : want) {
    L labels = w.labels;
    labels["agent_id"] = "agent-0001";
    labels["vm_id"] = "vm-0001";
    // The label maps are compared whole: an extra label fails the match just as a missing or
    // wrongly escaped one does.
    auto it = std::find_if(samples.begin(), samples.end(),
                           [&](const Sample& s) { return s.name == w.name && s.labels == labels; });
    // Has to stop the test on failure, because the next line dereferences the iterator.
    ASSERT_NE(it, samples.end()) << w.name << " with its labels is missing";
    EXPECT_EQ(it->value, w.value) << w.name;
    EXPECT_EQ(types[w.name], w.type) << w.name;
  }
  // The server's own counts carry no agent.
  auto received = std::find_if(samples.begin(), samples.end(), [](const Sample& s) {
    return s.name == "zelqora_devserver_batches_received_total";
  });
  ASSERT_NE(received, samples.end());
  EXPECT_TRUE(received->labels.empty());
  EXPECT_EQ(received->value, "6");
  for (const auto& [name, type] : types) {
    // The length check comes first because size() - 6 is unsigned and would wrap for a shorter
    // name.
    bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    // Checked in both directions: a counter must end in _total, and a gauge must not.
    EXPECT_EQ(total, type == "counter") << name << " is a " << type;
  }
}

TEST(Prometheus, EscapesLabelValues) {
  EXPECT_EQ(EscapeLabelValue(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(EscapeLabelValue("line\nbreak"), "line\\nbreak");
  EXPECT_EQ(EscapeLabelValue("Überlauf 日本"), "Überlauf 日本");
}

// Prometheus' own checker reads what a scrape would (Debian's prometheus package has it).
TEST(Prometheus, PromtoolAcceptsTheExposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps installs prometheus)";
  }
  pb::MetricsBatch second = FullBatch();
  second.set_agent_id("agent-0002");
  // Twice the same mount: one series, not two.
  *second.add_disks() = second.disks(0);
  // Two agents put several samples into one family, and the empty host fields exercise empty label
  // values.
  std::vector<AgentFigures> agents{{"agent-0001", "vm-0001", "", "", "", FullBatch(), {}},
                                   {"agent-0002", "vm-0002", "", "windows", "", second, {}}};
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir =
      std::filesystem::temp_directory_path() / ("zelqora-promtool-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "metrics.txt") << PrometheusText(agents, DeliveryCounts{}); }
  std::string cmd = "promtool check metrics < " + (dir / "metrics.txt").string() + " > " +
                    (dir / "out.txt").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(dir / "out.txt");
  std::string said((std::istreambuf_iterator<char>(out)), {});
  EXPECT_EQ(rc, 0) << said;
  // Any output counts as a failure, so a remark from promtool is caught even if its exit code were
  // 0.
  EXPECT_EQ(said, "");
  std::filesystem::remove_all(dir);
}

// Sets only the stamp and CPU, yet Figures() also emits iowait and mem as 0, so such a batch fills
// three series.
pb::MetricsBatch Stamped(int64_t t_ms, double cpu) {
  pb::MetricsBatch b;
  b.set_timestamp_ms(t_ms);
  b.mutable_system()->set_cpu_usage_pct(cpu);
  return b;
}

TEST(LiveView, KeepsFifteenMinutesInTimeOrder) {
  LiveView v;
  const auto now = system_clock::now();
  // Minute i is stamped t0 + i * 60000 and carries i as its CPU figure, so a value read back tells
  // which minute it came from. Minute 20 falls on now.
  const int64_t t0 = UnixMs(now) - 20 * 60 * 1000;
  for (int i = 0; i <= 20; ++i) v.Add("a", Stamped(t0 + i * 60000, i), now, false);
  // A batch replayed after an outage goes to its place; one stamped well ahead of the clock
  // is not charted, and neither is one older than the window.
  v.Add("a", Stamped(t0 + 10 * 60000 + 30000, 100), now, true);
  // Add() stores the latest batch before it checks the stamp against the clock, so this one
  // becomes the latest but enters neither the ring nor the sequence count.
  v.Add("a", Stamped(UnixMs(now) + 3600000, 7), now, false);
  v.Add("a", Stamped(t0, 0), now, true);
  const LiveAgent* a = v.Find("a");
  ASSERT_TRUE(a);
  std::vector<int64_t> times;
  for (const auto& s : a->ring) times.push_back(s.t_ms);
  // Minute 5 lies exactly 15 minutes before minute 20 and stays, since only older samples are
  // dropped: 16 whole minutes plus the replayed one make 17.
  ASSERT_EQ(times.size(), 17u);  // minutes 5 to 20 and the replayed one
  EXPECT_EQ(times.front(), t0 + 5 * 60000);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  // The newest live batch is the latest, however it is stamped; a replayed one is not, unless
  // it is newer.
  EXPECT_EQ(a->latest.timestamp_ms(), UnixMs(now) + 3600000);
  // A live batch replaces the latest even though its stamp is almost an hour earlier. In the ring
  // it goes after the sample with the same stamp.
  v.Add("a", Stamped(t0 + 20 * 60000, 3), now, false);
  EXPECT_EQ(a->latest.timestamp_ms(), t0 + 20 * 60000);
  v.Add("a", Stamped(t0 + 19 * 60000, 4), now, true);
  EXPECT_EQ(a->latest.timestamp_ms(), t0 + 20 * 60000);
  // One millisecond newer than the latest, so it takes over although replayed. It also moves the
  // window's start to 1 ms past minute 5, which drops that sample: 17 + 3 - 1 = 19.
  v.Add("a", Stamped(t0 + 20 * 60000 + 1, 5), now, true);
  EXPECT_EQ(a->latest.timestamp_ms(), t0 + 20 * 60000 + 1);

  json all = json::parse(v.Series("a", 0));
  EXPECT_EQ(all["t"].size(), 19u);  // with those three; minute 5 left as the window moved on
  EXPECT_EQ(all["series"]["cpu"][0], 6);
  // The newest sequence number handed out, here 25: 21 live minutes, the first replayed batch and
  // the three added later. Uncharted batches used none. Passing it back asks only for what arrives
  // afterwards.
  const uint64_t seq = all["seq"];
  v.Add("a", Stamped(t0 + 20 * 60000 + 1000, 42.5), now, false);
  json more = json::parse(v.Series("a", seq));
  EXPECT_EQ(more["t"], json::array({t0 + 20 * 60000 + 1000}));
  EXPECT_EQ(more["series"]["cpu"], json::array({42.5}));
  EXPECT_EQ(json::parse(v.Series("nobody", 0))["t"], json::array());
}

TEST(LiveView, BoundedAgentsSamplesAndSeries) {
  LiveView v;
  auto now = system_clock::now();
  // Runs once more than the limit, so the 65th agent has to push one out. Arrivals are a second
  // apart, which makes agent-0 the oldest without a tie.
  for (size_t i = 0; i <= LiveView::kMaxAgents; ++i) {
    v.Add("agent-" + std::to_string(i), Stamped(UnixMs(now), 1), now + std::chrono::seconds(i),
          false);
  }
  EXPECT_EQ(v.Agents().size(), LiveView::kMaxAgents);
  EXPECT_FALSE(v.Find("agent-0"));  // heard from longest ago
  EXPECT_TRUE(v.Find("agent-" + std::to_string(LiveView::kMaxAgents)));
  // A name one byte over the limit is turned down before any agent is evicted, so asking for it
  // costs no slot.
  EXPECT_FALSE(v.Delivery(std::string(LiveView::kMaxNameBytes + 1, 'x'), now));

  pb::MetricsBatch wide = Stamped(UnixMs(now), 1);
  // 150 interfaces give 300 names, and cpu, iowait and mem make 303. Names beyond the first 256
  // are skipped, while the batch itself is still charted.
  for (int i = 0; i < 150; ++i) wide.add_networks()->set_interface_name("if" + std::to_string(i));
  for (int i = 0; i < static_cast<int>(LiveView::kMaxSamples) + 10; ++i) {
    // The stamps are 1 ms apart and span about two seconds, far less than the window, so it is the
    // sample limit that removes the first 10 of 2010.
    wide.set_timestamp_ms(UnixMs(now) - 100000 + i);
    v.Add("wide", wide, now, false);
  }
  const LiveAgent* a = v.Find("wide");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->series.size(), LiveView::kMaxSeries);
  EXPECT_EQ(a->ring.size(), LiveView::kMaxSamples);
  EXPECT_EQ(a->ring.back().t_ms, UnixMs(now) - 100000 + LiveView::kMaxSamples + 9);
}

// Through the server: the page and the exposition see the stored batch; an agent that has not
// sent for three intervals leaves /metrics (not the page).
TEST(LivePageServer, MetricsDropAgentsThatStoppedAndThePageIsServed) {
  Options o;
  // Port 0 lets the system pick a free port, so the real addresses are asked from the server once
  // it has started.
  o.grpc_listen = "127.0.0.1:0";
  o.http_listen = "";
  o.admin_listen = "127.0.0.1:0";
  o.require_auth = false;
  Server srv(o);
  // Start() returns something that tests true on failure, hence the inverted check.
  ASSERT_FALSE(srv.Start());
  auto stub = pb::MetricsCollector::NewStub(
      grpc::CreateChannel(srv.GRPCAddress(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // Bounds the whole stream, so a server that hangs fails the test instead of blocking it.
  ctx.set_deadline(system_clock::now() + 10s);
  auto rw = stub->StreamMetrics(&ctx);
  pb::MetricsBatch b = FullBatch();
  b.set_timestamp_ms(UnixMs(system_clock::now()));
  ASSERT_TRUE(rw->Write(b));
  // Write() returning does not mean that the server has stored the batch, so the checks below need
  // this wait.
  ASSERT_TRUE(srv.WaitForBatches(1, 5s));
  // Taken after the batch arrived, so now + 8 s is at least 8 s past the arrival and beyond the
  // 7.5 s limit.
  const auto now = system_clock::now();
  EXPECT_NE(srv.MetricsText(now).find("zelqora_cpu_usage_ratio{agent_id=\"agent-0001\""),
            std::string::npos);
  // 2.5 s interval: gone after 7.5 s without a batch; the server's counts stay.
  std::string later = srv.MetricsText(now + 8s);
  // Searches for the bare id, so the agent's delivery counters must be gone too, not just its
  // readings.
  EXPECT_EQ(later.find("agent-0001"), std::string::npos) << later;
  EXPECT_NE(later.find("zelqora_devserver_batches_received_total 1"), std::string::npos);

  httplib::Client cli(srv.AdminAddress());
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/page.js\""), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  for (const char* path : {"/page.js", "/page.css"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_GT(r->body.size(), 1000u) << path;
  }
  // Sequence numbers start at 1, so since=0 asks for all samples held.
  auto live = cli.Get("/admin/live?agent=agent-0001&since=0");
  ASSERT_TRUE(live);
  json j = json::parse(live->body);
  ASSERT_EQ(j["agents"].size(), 1u);
  EXPECT_EQ(j["agents"][0]["delivery"]["received"], 1);
  EXPECT_EQ(j["agents"][0]["interval_ms"], 2500);
  const json& series = j["detail"]["samples"]["series"];
  const std::pair<const char*, double> charted[] = {
      {"cpu", 12.5},
      {"iowait", 1.5},
      {"mem", 50},
      {"vol_use:C:\\", 25},
      {"dev_read:vda", 4096},
      {"dev_write:vda", 0},
      {"if_rx:Ethernet \"2\"", 1500},
      {"if_tx:Ethernet \"2\"", 0},
      {"gpu_util:1", 80},
      {"gpu_mem:1", 0},
      {"gpu_temp:1", 61},
  };
  for (const auto& [name, value] : charted) {
    // A missing name falls back to null, which fails the comparison and prints the series instead
    // of throwing.
    EXPECT_EQ(series.value(name, json()), json::array({value})) << name << " in " << series.dump();
  }
  // With each listed name found above, equal counts mean that nothing else was charted, such as
  // device series for the volume's "C:".
  EXPECT_EQ(series.size(), std::size(charted));
  EXPECT_EQ(j["detail"]["latest"]["top_processes"][0]["name"], "we\\ird\nname");
  EXPECT_EQ(cli.Get("/admin/live?since=-1")->status, 400);
  auto metrics = cli.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The client ends its stream before the server is stopped, so Stop() does not meet a call this
  // test still holds open.
  rw->WritesDone();
  rw->Finish();
  srv.Stop();
}

}  // namespace
}  // namespace zelqora::devserver
