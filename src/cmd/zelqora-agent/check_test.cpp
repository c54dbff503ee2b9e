#include "cmd/zelqora-agent/check.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelqora::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(FormatMetrics, OneLinePerMetricWithItsUnit) {
  agent::Metrics m = {
      {"cpu_usage_pct", 12.5, std::nullopt, {}},
      {"mem_total_bytes", 8.0 * 1024 * 1024 * 1024, std::nullopt, {}},  // GiB from 1 GiB up
      {"mem_used_bytes", 3.5 * 1024 * 1024, std::nullopt, {}},          // MiB from 1 MiB up
      {"swap_used_bytes", 1000, std::nullopt, {}},                      // small: bytes only
      {"net_recv_bps", 2048, agent::Labels{{"interface", "eth0"}}, {}},
      {"disk_used_bytes",
       1536.0 * 1024 * 1024 * 1024,
       agent::Labels{{"device", "/dev/sda1"}, {"mountpoint", "/"}},
       {}},
      {"proc_count", 71, std::nullopt, {}},
      {"uptime_secs", 90, std::nullopt, {}},
      {"gpu_mem_used", 1024, agent::Labels{{"gpu", "0"}}, {}},
  };
  EXPECT_THAT(Lines(FormatMetrics(m)),
              ElementsAre(MatchesRegex("cpu_usage_pct +12\\.50 %"),
                          MatchesRegex("mem_total_bytes +8589934592 bytes \\(8\\.00 GiB\\)"),
                          MatchesRegex("mem_used_bytes +3670016 bytes \\(3\\.50 MiB\\)"),
                          MatchesRegex("swap_used_bytes +1000 bytes"),
                          MatchesRegex("net_recv_bps +interface=eth0 +2048\\.00 bytes/s"),
                          MatchesRegex("disk_used_bytes +device=/dev/sda1,mountpoint=/ +"
                                       "1649267441664 bytes \\(1536\\.00 GiB\\)"),
                          MatchesRegex("proc_count +71"), MatchesRegex("uptime_secs +90\\.00 s"),
                          MatchesRegex("gpu_mem_used +gpu=0 +1024\\.00 MiB")));
}

TEST(MetricUnit, FromTheName) {
  struct Case {
    const char* name;
    const char* unit;
  } cases[] = {
      {"process_mem_pct", "%"},      {"process_mem_rss_bytes", "bytes"},
      {"disk_write_bps", "bytes/s"}, {"disk_iops_read", "count"},
      {"net_packets_sent", "count"}, {"gpu_power_w", "W"},
      {"gpu_clock_mhz", "MHz"},      {"gpu_mem_total", "MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricUnit(c.name), c.unit) << c.name;
}

}  // namespace
}  // namespace zelqora::cmd
