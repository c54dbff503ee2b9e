/*
 * Runs the process collector against fake statistics and a fake clock. A test fills specs_ or
 * list_err_, builds a collector through Make or Collect, and checks the flat metric list that
 * comes back, in which each process takes three consecutive entries. The corrections of the
 * ranking are tested apart from the fixture, through New and the two test accessors.
 */
#include "collector/process/process.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "base/clock_test_util.h"
#include "platform/stats_test_util.h"

namespace zelqora::collector::process {
namespace {

using FakeSpec = platform::FakeProcessSpec;
using platform::FakeProcess;

class ProcessCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads specs_ and list_err_ when the collector asks for the list, so tests can set
    // them after SetUp has run.
    stats_.processes = [this]() -> base::Result<std::vector<std::unique_ptr<platform::Process>>> {
      if (list_err_) return list_err_;
      std::vector<std::unique_ptr<platform::Process>> out;
      for (const auto& s : specs_) out.push_back(std::make_unique<FakeProcess>(s));
      return out;
    };
  }

  // The collector refers to the fixture's stats_ and clock_ and must not outlive the fixture.
  Collector Make(int top_n, const std::string& sort_by) {
    return Collector(top_n, sort_by, stats_, clock_);
  }

  // A failed collection marks the test as failed and yields an empty list, so callers check the
  // size or the names before they index.
  agent::Metrics Collect(int top_n, const std::string& sort_by,
                         const base::Context& ctx = base::Context::Background()) {
    auto r = Make(top_n, sort_by).Collect(ctx);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : agent::Metrics{};
  }

  // The "name" labels of the reported processes, in order.
  static std::vector<std::string> Names(const agent::Metrics& ms) {
    std::vector<std::string> out;
    // Steps over whole groups: with 9 metrics it reads entries 0, 3 and 6.
    for (size_t i = 0; i < ms.size(); i += 3) out.push_back(ms[i].labels->at("name"));
    return out;
  }

  platform::FakeStats stats_;
  base::FakeClock clock_;
  std::vector<FakeSpec> specs_;
  base::Error list_err_;
};

TEST(New, Corrections) {
  // The cases cover counts below 1, a count too large for an int, and sort words that differ from
  // the accepted ones only in case or by a trailing space.
  struct Case {
    int64_t top_n;
    const char* sort_by;
    int want_n;
    const char* want_sort;
  } cases[] = {
      {0, "cpu", 10, "cpu"},
      {-5, "cpu", 10, "cpu"},
      {5, "Memory", 5, "cpu"},
      {3, "memory", 3, "memory"},
      {1, "", 1, "cpu"},
      {7, "cpu ", 7, "cpu"},
      {int64_t{1} << 40, "memory", INT32_MAX, "memory"},
      {INT64_MIN, "x", 10, "cpu"},
  };
  for (const auto& c : cases) {
    auto col = New(c.top_n, c.sort_by);
    EXPECT_EQ(col->TopNForTest(), c.want_n) << c.top_n;
    EXPECT_EQ(col->SortByForTest(), c.want_sort) << c.sort_by;
    EXPECT_EQ(col->Name(), "process");
    EXPECT_TRUE(col->Available());
  }
}

TEST_F(ProcessCollectorTest, ThreeMetricsPerProcessWithLabels) {
  specs_ = {{1, "init", 0.5, 0.1f, 4096}, {42, "sshd", 1.5, 0.2f, 8192}, {7, "x", 1.0, 0, 0}};
  auto ms = Collect(10, "cpu");
  ASSERT_EQ(ms.size(), 9u);
  EXPECT_EQ(Names(ms), (std::vector<std::string>{"sshd", "x", "init"}));
  EXPECT_EQ(ms[0].name, "process_cpu_pct");
  EXPECT_EQ(ms[1].name, "process_mem_pct");
  EXPECT_EQ(ms[2].name, "process_mem_rss_bytes");
  EXPECT_EQ(*ms[0].labels, (agent::Labels{{"pid", "42"}, {"name", "sshd"}}));
  EXPECT_EQ(ms[0].value, 1.5);
  // The 32-bit figure widened, not recomputed in 64 bits.
  EXPECT_EQ(ms[1].value, static_cast<double>(0.2f));
  // The float nearest to 0.2 differs from the double 0.2, so this fails if the percentage is ever
  // computed in double.
  EXPECT_NE(ms[1].value, 0.2);
  EXPECT_EQ(ms[2].value, 8192);
  for (const auto& m : ms) EXPECT_EQ(m.timestamp.time, clock_.Now());
}

TEST_F(ProcessCollectorTest, NoProcessesNoMetrics) {
  auto r = Make(10, "cpu").Collect(base::Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST_F(ProcessCollectorTest, RankingAndTopN) {
  // The two keys rank these processes differently: memory gives d, a, c, b and CPU gives b, c, a,
  // d. Using the wrong key therefore shows in the names.
  specs_ = {{1, "a", 5, 0, 300}, {2, "b", 50, 0, 100}, {3, "c", 20, 0, 200}, {4, "d", 1, 0, 400}};
  EXPECT_EQ(Names(Collect(3, "memory")), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_EQ(Names(Collect(10, "memory")), (std::vector<std::string>{"d", "a", "c", "b"}));
  EXPECT_EQ(Names(Collect(2, "cpu")), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Names(Collect(2, "CPU")), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ProcessCollectorTest, FailedQueries) {
  specs_ = {
      {1, "", 99},                                    // name unreadable: out, busiest or not
      {2, "noinfo", 3, 1.0f, 0, false, false, true},  // memory information fails
      {3, "nocpu", 0, 2.0f, 500, true, true, false},  // cpu and memory percentage fail
  };
  // Entries 0 to 2 belong to "noinfo", which ranks first with 3 percent CPU; entries 3 to 5 belong
  // to "nocpu", which ranks with the substituted 0.
  auto ms = Collect(10, "cpu");
  ASSERT_EQ(Names(ms), (std::vector<std::string>{"noinfo", "nocpu"}));
  EXPECT_EQ(ms[2].value, 0);  // rss of "noinfo"
  EXPECT_EQ(ms[1].value, 1.0);
  EXPECT_EQ(ms[3].value, 0);  // cpu of "nocpu"
  EXPECT_EQ(ms[4].value, 0);  // memory percentage of "nocpu"
  EXPECT_EQ(ms[5].value, 500);
}

TEST_F(ProcessCollectorTest, NaNCPUDoesNotUpsetTheRanking) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Multiples of 3 keep their index as CPU value and the other processes get NaN, so 22 real
  // numbers are scattered among 42 NaNs. The highest real ones are 63, 60 and 57.
  for (int i = 0; i < 64; ++i) specs_.push_back({i, "p" + std::to_string(i), i % 3 ? nan : i});
  auto ms = Collect(3, "cpu");
  EXPECT_EQ(Names(ms), (std::vector<std::string>{"p63", "p60", "p57"}));
}

TEST_F(ProcessCollectorTest, DeadlineHalfWayGivesTheContextErrorAndNothingElse) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Collect looks at the context only at the start of each process, so a third one has to follow
  // for a cancellation during the second one's queries to be noticed.
  specs_ = {{1, "a", 1}, {2, "b", 2, 0, 0, false, false, false, cancel}, {3, "c", 3}};
  auto r = Make(10, "cpu").Collect(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::ErrCanceled());
}

TEST_F(ProcessCollectorTest, ListingFailureIsWrapped) {
  base::Error cause = base::Error::New("open /proc: permission denied");
  list_err_ = cause;
  auto r = Make(10, "cpu").Collect(base::Context::Background());
  ASSERT_FALSE(r.ok());
  // Wrapping has to keep the cause recognisable through Is, besides adding the prefix to its text.
  EXPECT_EQ(r.error().Message(), "process: list processes: open /proc: permission denied");
  EXPECT_TRUE(r.error().Is(cause));
}

}  // namespace
}  // namespace zelqora::collector::process
