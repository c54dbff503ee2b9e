/*
 * Checks the collector table from end to end against a fake machine on which each collector has
 * something to report. One test runs the factories directly and looks up each produced metric name
 * in the metric table. The others parse small YAML texts with the table's own switches, build a
 * registry and look at the names registered or the notes logged.
 */
#include "collector/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/metric_table.h"
#include "base/clock_test_util.h"
#include "base/log.h"
#include "platform/exec_test_util.h"
#include "platform/nvidia_smi_test_util.h"
#include "platform/stats_test_util.h"

namespace zelqora::collector {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A machine on which every collector of the list finds something: one volume, one disk, one
// interface, one process, one GPU.
class Machine {
 public:
  // The initial readings. Virtual memory is given as total, available, used and percent, so 600 is
  // available and 400 is used.
  Machine() {
    stats.cpu_percent = std::vector<double>{12};
    stats.cpu_times = std::vector<platform::CPUTimes>{platform::CPUTimes{.user = 5, .iowait = 1}};
    stats.virtual_memory = platform::VirtualMemory{1000, 600, 400, 40};
    stats.swap_memory = platform::SwapMemory{100, 10, 10};
    stats.uptime = uint64_t{3600};
    stats.pids = std::vector<int32_t>{1};
    // A callable rather than a stored value, because a vector of unique_ptr cannot be copied; each
    // call builds a new list.
    stats.processes = [] {
      std::vector<std::unique_ptr<platform::Process>> out;
      out.push_back(std::make_unique<platform::FakeProcess>(
          platform::FakeProcessSpec{.pid = 1, .name = "init", .cpu = 1, .mem = 2, .rss = 3}));
      return base::Result<std::vector<std::unique_ptr<platform::Process>>>(std::move(out));
    };
    stats.partitions.partitions = {{"/dev/sda1", "/", "ext4"}};
    stats.usage["/"] = platform::DiskUsage{100, 50, 50};
    stats.disk_io = std::map<std::string, platform::DiskIOCounters>{{"sda", {1, 2, 3, 4}}};
    stats.net_io = std::vector<platform::NetIOCounters>{{"eth0", 1, 2, 3, 4, 5, 6}};
    locator.answer = {"/usr/bin/nvidia-smi", true};
    runner.result.stdout_text =
        "0, Model X, GPU-abcd, 1.0, 37, 1024, 2048, 41, 60.5, 150.00, 30, 1410, 6250\n";
  }

  // Counters grow, so that the second collection has rates.
  void Later() {
    // The clock has to move along with the counters, since the network collector leaves out rates
    // when no time has passed.
    clock.Advance(1s);
    stats.disk_io = std::map<std::string, platform::DiskIOCounters>{{"sda", {11, 12, 13, 14}}};
    stats.net_io = std::vector<platform::NetIOCounters>{{"eth0", 11, 12, 13, 14, 5, 6}};
  }

  // Sources holds references, so both this machine and cfg must outlive the collectors built from
  // the result.
  Sources For(const config::Config& cfg) const { return {cfg, stats, clock, locator, runner}; }

  platform::FakeStats stats;
  base::FakeClock clock;
  platform::FakeNvidiaSMILocator locator;
  platform::FakeCommandRunner runner;
};

// A collector that produces a name without a row in the metric table fails here: its metric
// would be dropped from every batch without a word.
TEST(Collectors, EveryMetricProducedHasARowInTheMetricTable) {
  Machine machine;
  config::Config cfg;
  for (const Entry& e : Entries()) {
    SCOPED_TRACE(e.config_switch.name);
    // Calling the factory directly bypasses the switches, so a collector that is off by default,
    // such as process, is covered too.
    std::shared_ptr<agent::Collector> c = e.make(machine.For(cfg));
    ASSERT_EQ(c->Name(), e.config_switch.name);
    ASSERT_TRUE(c->Available());
    agent::Metrics produced;
    // Two rounds are needed: the first gives a rate collector its baseline, and the second lets it
    // produce the rate metrics, whose names must be checked as well.
    for (int round = 0; round < 2; ++round) {
      auto got = c->Collect(base::Context::Background());
      ASSERT_TRUE(got.ok()) << got.error().Message();
      produced.insert(produced.end(), got->begin(), got->end());
      machine.Later();
    }
    // Without this check a collector that reports nothing would pass, because the loop below would
    // have no names to look up.
    EXPECT_FALSE(produced.empty()) << "the test machine gives this collector nothing to report";
    for (const agent::Metric& m : produced) {
      EXPECT_NE(agent::metric::Find(m.name), nullptr) << m.name << " has no metric table row";
    }
  }
}

// Parses the text and returns the registered names in order. A parse failure fails the calling
// test and gives an empty list, so the missing configuration is never dereferenced.
std::vector<std::string> RegisteredUnder(const std::string& yaml, const Machine& machine) {
  auto cfg = config::Parse(yaml, "test.yaml", Switches());
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? NewRegistry(machine.For(*cfg))->Names() : std::vector<std::string>{};
}

TEST(Collectors, TheSwitchesChooseTheRegistry) {
  Machine machine;
  EXPECT_THAT(RegisteredUnder("", machine),
              ElementsAre("cpu", "memory", "disk", "network", "system", "gpu"));
  // Against the defaults, cpu, disk and gpu drop out and process joins at the end, in its table
  // position rather than its position in the YAML.
  EXPECT_THAT(
      RegisteredUnder("collectors: {cpu: off, disk: false, gpu: \"false\", process: yes}", machine),
      ElementsAre("memory", "network", "system", "process"));
  // The expected names come from the table itself, so this also ties registry order to table
  // order. The gpu value "anything" counts as on because it is not "false".
  std::vector<std::string> all;
  for (const Entry& e : Entries()) all.emplace_back(e.config_switch.name);
  EXPECT_THAT(RegisteredUnder("collectors: {process: true, gpu: anything}", machine),
              ElementsAreArray(all));
}

TEST(Collectors, AProbingSwitchNotesAnAbsentToolUnlessForcedOn) {
  Machine machine;
  machine.locator.answer = {"", false};
  struct Case {
    const char* yaml;
    int notes;
  } cases[] = {
      {"", 1},
      {"collectors: {gpu: auto}", 1},
      {"collectors: {gpu: \"True\"}", 1},  // not exactly "true": probes
      {"collectors: {gpu: \"true\"}", 0},
      {"collectors: {gpu: \"false\"}", 0},
  };
  // A new capture for each case keeps one case's notes out of the next count.
  for (const auto& c : cases) {
    base::log::Capture capture;
    RegisteredUnder(c.yaml, machine);
    EXPECT_EQ(capture.Count("gpu: no NVIDIA driver detected; will re-probe"), c.notes) << c.yaml;
  }
  // With the tool present, the default switch still probes, but the collector is available and no
  // note is due.
  machine.locator.answer = {"/usr/bin/nvidia-smi", true};
  base::log::Capture capture;
  RegisteredUnder("", machine);
  EXPECT_EQ(capture.Count("no NVIDIA driver"), 0);
}

// Unlike gpu, which accepts free text, memory is not a probing switch, so an unknown word fails
// the parse instead of switching it on.
TEST(Collectors, ABooleanSwitchTakesOnlyABoolean) {
  auto cfg = config::Parse("collectors: {memory: maybe}", "test.yaml", Switches());
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(cfg.error().Message(),
              ::testing::HasSubstr("cannot decode \"maybe\" as a boolean for key \"memory\""));
}

}  // namespace
}  // namespace zelqora::collector
