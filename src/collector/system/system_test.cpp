/*
 * Tests the system collector with fakes over the four combinations of working and failing queries,
 * then queries the real platform statistics directly, without the collector. The second part
 * therefore depends on the machine it runs on and checks only properties that hold for a running
 * process.
 */
#include "collector/system/system.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/clock_test_util.h"
#include "platform/stats_test_util.h"

namespace zelqora::collector::system {
namespace {

TEST(SystemTest, FailuresDropOnlyTheirFigure) {
  struct Case {
    bool uptime_ok, pids_ok;
    std::vector<std::string> want;
  } cases[] = {
      {true, true, {"uptime_secs", "proc_count"}},
      {false, true, {"proc_count"}},
      {true, false, {"uptime_secs"}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    platform::FakeStats stats;
    base::FakeClock clock;
    stats.uptime = c.uptime_ok ? base::Result<uint64_t>(uint64_t{3600}) : base::Error::New("x");
    stats.pids = c.pids_ok ? base::Result<std::vector<int32_t>>(std::vector<int32_t>{1, 2, 3})
                           : base::Error::New("y");
    auto m = Collector(stats, clock).Collect(base::Context::Background());
    ASSERT_TRUE(m.ok());
    std::vector<std::string> names;
    for (const auto& x : *m) {
      names.push_back(x.name);
      EXPECT_EQ(x.timestamp.time, clock.Now());
    }
    EXPECT_EQ(names, c.want);
    if (c.uptime_ok && c.pids_ok) {
      // Indexing is valid only when both queries worked. The second value is the length of the
      // fake list, 3.
      EXPECT_EQ((*m)[0].value, 3600);
      EXPECT_EQ((*m)[1].value, 3);
    }
  }
}

TEST(SystemPlatform, ProcessIdsIncludeOurselvesInOrder) {
  const platform::Stats& stats = platform::SystemStats();
  auto pids = stats.Pids();
  ASSERT_TRUE(pids.ok());
  EXPECT_TRUE(std::is_sorted(pids->begin(), pids->end()));
  // binary_search needs a sorted range, which the check above establishes; the test's own process
  // is certain to be running.
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), static_cast<int32_t>(getpid())));
  auto up = stats.Uptime();
  ASSERT_TRUE(up.ok());
  EXPECT_GT(*up, 0u);
}

}  // namespace
}  // namespace zelqora::collector::system
