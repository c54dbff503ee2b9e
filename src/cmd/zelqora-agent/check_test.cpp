/*
 * Checks how metrics are printed and how a full check treats a plain-http control plane on another
 * host. The formatting tests pass hand-made metrics to FormatMetrics and compare the text. The
 * RunCheck test writes a configuration into a scratch directory, points ProgramData there for the
 * call and puts the environment back before judging the report.
 */
#include "cmd/zelqora-agent/check.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelqora::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A final newline does not produce an extra empty entry, so the result has one element per printed
// line.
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
  // MatchesRegex has to match the whole line, so a stray unit or suffix fails. The " +" parts
  // absorb the column padding, which leaves the widths themselves untested.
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

// The unit comes from the metric's row in the metric table.
TEST(FormatMetrics, UnitFromTheMetricTable) {
  struct Case {
    const char* name;
    double value;
    const char* shown;
  } cases[] = {
      {"process_mem_pct", 1.5, "1.50 %"},
      {"process_mem_rss_bytes", 10, "10 bytes"},
      {"disk_write_bps", 2, "2.00 bytes/s"},
      {"disk_iops_read", 3.4, "3"},  // per second, a whole number
      {"net_packets_sent", 7, "7"},
      {"net_errors_in", 12, "12"},
      {"gpu_power_w", 60.5, "60.50 W"},
      {"gpu_temp_c", 41, "41.00 °C"},
      {"gpu_clock_mhz", 1410, "1410.00 MHz"},
      {"gpu_mem_total", 2048, "2048.00 MiB"},  // as the driver reports it
      {"no_such_metric", 2.6, "3"},            // no row: a plain number
  };
  for (const auto& c : cases) {
    // The leading space makes the whole value count: without it, an expected "3" would also accept
    // "13".
    EXPECT_THAT(FormatMetrics({{c.name, c.value, std::nullopt, {}}}),
                ::testing::EndsWith(std::string(" ") + c.shown + "\n"))
        << c.name;
  }
}

// A plain-http control plane on another host would be refused at start-up (credentials never go
// there), so -check reports it as refused rather than probing it.
TEST(RunCheck, PlainHTTPToAnotherHostIsRefused) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's directory.
  const fs::path dir =
      fs::temp_directory_path() / ("zelqora-check-test-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Zelqora");
  const char* old = std::getenv("ProgramData");
  // Copied at once, because changing the environment may invalidate the pointer getenv returned.
  // After this, old only tells whether the variable was set, so an empty value and an unset one
  // are restored differently.
  const std::string saved = old ? old : "";
  ::setenv("ProgramData", dir.c_str(), 1);
  const fs::path config = dir / "vm-agent.yaml";
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // RunCheck reads it. The collectors are switched off because this test is about the URL verdict.
  std::ofstream(config) << "cmp_api_url: http://cmp.example.com/api\n"
                           "collectors: {cpu: false, memory: false, disk: false, network: false,"
                           " system: false, gpu: \"false\"}\n";
  std::string out;
  int status = RunCheck(config.string(), out);
  if (old) {
    ::setenv("ProgramData", saved.c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
  // Cleanup comes before the expectations, so a failed one does not leave the directory behind.
  fs::remove_all(dir);
  // Another failed check would also give status 1, so the refused line is looked for as well.
  EXPECT_EQ(status, 1) << out;
  EXPECT_THAT(Lines(out), ::testing::Contains(MatchesRegex(
                              "control plane reachable +FAIL: refused: cmp_api_url must use https "
                              "for non-loopback host \"cmp\\.example\\.com\"")))
      << out;
}

}  // namespace
}  // namespace zelqora::cmd
