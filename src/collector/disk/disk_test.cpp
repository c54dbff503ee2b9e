/*
 * Checks the mount filter and the disk collector against scripted figures and a clock moved by
 * hand. The fixture keeps one collector over a fake stats source, so a typical test sets counters,
 * collects once to store a baseline, moves the clock, sets new counters and collects again. Rates
 * are then picked out by device and compared with the counter difference divided by the elapsed
 * seconds. The failure tests use a later good call to show which baseline was kept.
 */
#include "collector/disk/disk.h"

#include <gtest/gtest.h>

#include "base/clock_test_util.h"
#include "platform/stats_test_util.h"

namespace zelqora::collector::disk {
namespace {

using namespace std::chrono_literals;
using Counters = std::map<std::string, platform::DiskIOCounters>;

// Drives the collector with a hand-moved clock and scripted figures.
class DiskCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One root mount gives three capacity metrics on each successful call, which come ahead of the
    // rates in tests that keep this set-up.
    stats_.partitions.partitions = {{"/dev/vda1", "/", "ext4"}};
    stats_.usage["/"] = {1000, 250, 25};
  }

  agent::Metrics Collect() {
    // A failed collection marks the test as failed but does not end it; the caller then goes on
    // with an empty list.
    auto r = c_->Collect(base::Context::Background());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : agent::Metrics{};
  }

  // Moves both clocks to `since` after the start.
  void MoveTo(std::chrono::nanoseconds since) {
    // The argument is a position, not a step: going from 10 s to 5 s advances the clock by -5 s,
    // which is how a reading that goes back is produced.
    clock_.Advance(since - at_);
    at_ = since;
  }

  static std::map<std::string, double> Rates(const agent::Metrics& ms, const std::string& dev) {
    std::map<std::string, double> out;
    for (const auto& m : ms) {
      // Capacity metrics carry both mount and device, rates the device alone, so the label count
      // tells them apart. The count is checked before at(), which throws on a missing key.
      if (m.labels && m.labels->size() == 1 && m.labels->at("device") == dev) out[m.name] = m.value;
    }
    return out;
  }

  platform::FakeStats stats_;
  base::FakeClock clock_;
  std::chrono::nanoseconds at_{0};
  std::shared_ptr<Collector> c_ = std::make_shared<Collector>(stats_, clock_);
};

TEST(SkipMount, Table) {
  struct Case {
    const char* type;
    const char* mount;
    bool skip;
  } cases[] = {
      {"tmpfs", "/data", true},       {"ext4", "/run/user/1000", true},
      {"ext4", "/sys", true},         {"ext4", "/snap", true},
      {"ext4", "/snap/core/1", true}, {"ext4", "/dev/shm", true},
      {"ext4", "/proc/x", true},      {"ext4", "/run", true},
      {"overlay", "/", true},         {"squashfs", "/x", true},
      {"ext4", "/snapshots", false},  {"ext4", "/system", false},
      {"TMPFS", "/data", false},      {"ext4", "/", false},
      {"xfs", "/devices", false},     {"ext4", "/runner", false},
      {"ext4", "/home/run/x", false}, {"ext4", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SkipMount(c.type, c.mount), c.skip) << c.type << " " << c.mount;
  // Pins the size of the set, so adding or removing a type has to be matched by a change here.
  EXPECT_EQ(kPseudoFSTypes.size(), 18u);
}

TEST_F(DiskCollectorTest, CapacityThenRatesOnTheSecondCall) {
  stats_.partitions.partitions = {
      {"/dev/vda1", "/", "ext4"}, {"tmpfs", "/tmp", "tmpfs"}, {"/dev/vdb", "/data", "xfs"}};
  stats_.usage["/data"] = {4000, 1000, 25.5};
  stats_.disk_io = Counters{{"vda", {1000, 500, 10, 5}}, {"vdb", {0, 0, 0, 0}}};

  auto first = Collect();
  ASSERT_EQ(first.size(), 6u);       // capacity only
  EXPECT_EQ(stats_.usage_calls, 2);  // the tmpfs mount is not even asked about
  const char* names[] = {"disk_total_bytes", "disk_used_bytes", "disk_usage_pct"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(first[i].name, names[i % 3]);
    EXPECT_EQ(first[i].timestamp.time, clock_.Now());
  }
  EXPECT_EQ(*first[0].labels, (agent::Labels{{"mount", "/"}, {"device", "/dev/vda1"}}));
  EXPECT_EQ(first[0].value, 1000);
  EXPECT_EQ(first[1].value, 250);
  EXPECT_EQ(first[2].value, 25);
  EXPECT_EQ(*first[3].labels, (agent::Labels{{"mount", "/data"}, {"device", "/dev/vdb"}}));
  EXPECT_EQ(first[5].value, 25.5);

  MoveTo(2s);
  stats_.disk_io = Counters{{"vda", {3000, 1500, 30, 9}}, {"vdb", {0, 0, 0, 0}}};
  auto second = Collect();
  // Six capacity metrics, plus four rates for each of the two devices.
  ASSERT_EQ(second.size(), 6u + 8u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(second[i].name, names[i % 3]);  // capacity first
  // Over 2 s the bytes read grow by 2000, the bytes written by 1000, the reads by 20 and the
  // writes by 4, hence 1000, 500, 10 and 2.
  EXPECT_EQ(Rates(second, "vda"), (std::map<std::string, double>{{"disk_read_bps", 1000},
                                                                 {"disk_write_bps", 500},
                                                                 {"disk_iops_read", 10},
                                                                 {"disk_iops_write", 2}}));
  // Counters that did not move still count as a measurement, so an idle device keeps its four
  // rates.
  EXPECT_EQ(Rates(second, "vdb").size(), 4u);
  for (const auto& m : second) EXPECT_EQ(m.timestamp.time, clock_.Now());
}

TEST_F(DiskCollectorTest, ElapsedKeepsSubSecondPrecision) {
  stats_.disk_io = Counters{{"vda", {0, 0, 0, 0}}};
  Collect();
  MoveTo(1500ms);
  stats_.disk_io = Counters{{"vda", {3000, 0, 0, 0}}};
  // 3000 bytes over 1.5 s give 2000; elapsed time cut to whole seconds would give 3000.
  EXPECT_DOUBLE_EQ(Rates(Collect(), "vda")["disk_read_bps"], 2000);
}

TEST_F(DiskCollectorTest, ResetCounterDropsOnlyThatMetricAndMeasuresFromTheLowerValue) {
  stats_.disk_io = Counters{{"vda", {5000, 100, 50, 10}}};
  Collect();
  MoveTo(1s);
  stats_.disk_io = Counters{{"vda", {1000, 200, 60, 10}}};  // read bytes went down
  auto r = Rates(Collect(), "vda");
  // Going from 5000 to 1000 yields no read rate, while the other three counters of the same device
  // are still measured.
  EXPECT_EQ(r.count("disk_read_bps"), 0u);
  EXPECT_EQ(r["disk_write_bps"], 100);
  EXPECT_EQ(r["disk_iops_read"], 10);
  EXPECT_EQ(r["disk_iops_write"], 0);
  MoveTo(2s);
  stats_.disk_io = Counters{{"vda", {1500, 200, 60, 10}}};
  // The lower value became the baseline: 1500 - 1000 over 1 s. Measured from the old 5000, the
  // rate would still be missing.
  EXPECT_EQ(Rates(Collect(), "vda")["disk_read_bps"], 500);
}

TEST_F(DiskCollectorTest, DeviceThatVanishesIsNewOnItsReturn) {
  stats_.disk_io = Counters{{"vda", {0, 0, 0, 0}}, {"sdb", {0, 0, 0, 0}}};
  Collect();
  MoveTo(1s);
  stats_.disk_io = Counters{{"vda", {10, 0, 0, 0}}};
  Collect();
  MoveTo(2s);
  stats_.disk_io = Counters{{"vda", {20, 0, 0, 0}}, {"sdb", {100, 0, 0, 0}}};
  auto ms = Collect();
  // The reading at 1 s had no sdb, which dropped its sample from 0 s. Had that sample survived,
  // 100 bytes over 2 s would show as a rate of 50.
  EXPECT_TRUE(Rates(ms, "sdb").empty());
  EXPECT_EQ(Rates(ms, "vda")["disk_read_bps"], 10);
}

// The monotonic clock never goes back; if a reading ever did, no rate comes out of it.
TEST_F(DiskCollectorTest, ClockThatStandsStillOrGoesBackGivesNoRatesButReplacesTheSample) {
  stats_.disk_io = Counters{{"vda", {0, 0, 0, 0}}};
  MoveTo(10s);
  Collect();
  stats_.disk_io = Counters{{"vda", {100, 0, 0, 0}}};
  EXPECT_TRUE(Rates(Collect(), "vda").empty());  // same reading
  MoveTo(5s);
  stats_.disk_io = Counters{{"vda", {200, 0, 0, 0}}};
  EXPECT_TRUE(Rates(Collect(), "vda").empty());  // earlier reading
  MoveTo(6s);
  stats_.disk_io = Counters{{"vda", {500, 0, 0, 0}}};
  // 500 - 200 over 1 s. The sample from 10 s would have given no rate here, since the clock is
  // still behind it.
  EXPECT_EQ(Rates(Collect(), "vda")["disk_read_bps"], 300);  // from the sample at 5 s
}

TEST_F(DiskCollectorTest, WallClockStepMovesTheStampsNotTheRates) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds step;
  } cases[] = {{"back an hour", -1h}, {"forward a day", 24h}, {"no step", 0s}};
  for (const auto& c : cases) {
    // A new collector starts without samples, so the last case's counters cannot serve as the
    // baseline of this one; the clock is shared and simply runs on.
    c_ = std::make_shared<Collector>(stats_, clock_);
    stats_.disk_io = Counters{{"vda", {0, 0, 0, 0}}};
    Collect();
    // Only the wall clock jumps. The monotonic clock sees the 2 s that follow, so 4000 bytes and
    // 30 reads give 2000 and 15 in all three cases.
    clock_.StepWall(c.step);
    clock_.Advance(2s);
    stats_.disk_io = Counters{{"vda", {4000, 0, 30, 0}}};
    auto ms = Collect();
    EXPECT_EQ(Rates(ms, "vda"), (std::map<std::string, double>{{"disk_read_bps", 2000},
                                                               {"disk_write_bps", 0},
                                                               {"disk_iops_read", 15},
                                                               {"disk_iops_write", 0}}))
        << c.what;
    for (const auto& m : ms) EXPECT_EQ(m.timestamp.time, clock_.Now()) << c.what;
  }
}

TEST_F(DiskCollectorTest, FailingUsageLeavesOnlyThatPartitionOut) {
  stats_.partitions.partitions = {
      {"/dev/a", "/a", "ext4"}, {"/dev/b", "/b", "ext4"}, {"/dev/c", "/c", "ext4"}};
  // There is no entry for /b, which makes its usage query fail and leaves three metrics each for
  // /a and /c.
  stats_.usage = {{"/a", {1, 1, 100}}, {"/c", {3, 1, 33}}};
  auto ms = Collect();
  ASSERT_EQ(ms.size(), 6u);
  EXPECT_EQ(ms[0].labels->at("mount"), "/a");
  EXPECT_EQ(ms[3].labels->at("mount"), "/c");
}

TEST_F(DiskCollectorTest, FailingCountersKeepCapacityAndTheOldSamples) {
  stats_.disk_io = Counters{{"vda", {1000, 0, 0, 0}}};
  Collect();
  MoveTo(1s);
  stats_.disk_io = base::Error::New("read /proc/diskstats: permission denied");
  auto ms = Collect();
  // The three capacity metrics of the root mount; the counter error does not surface as a failed
  // call.
  EXPECT_EQ(ms.size(), 3u);
  MoveTo(4s);
  stats_.disk_io = Counters{{"vda", {4000, 0, 0, 0}}};
  // 3000 bytes over the 4 s since the last sample that was kept.
  EXPECT_EQ(Rates(Collect(), "vda")["disk_read_bps"], 750);
}

TEST_F(DiskCollectorTest, PartitionErrorReturnsItUnchangedAndNothingElse) {
  stats_.disk_io = Counters{{"vda", {0, 0, 0, 0}}};
  Collect();
  base::Error err = base::Error::New("read /proc/self/mountinfo: no such file or directory");
  stats_.partitions.err = err;  // alongside a partial list, which is not used
  MoveTo(1s);
  stats_.disk_io = Counters{{"vda", {100, 0, 0, 0}}};
  auto r = c_->Collect(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), err);
  // The counters were not read: the next good call measures from the sample at 0 s.
  stats_.partitions.err = {};
  MoveTo(2s);
  stats_.disk_io = Counters{{"vda", {400, 0, 0, 0}}};
  // 400 bytes over 2 s. Had the 100 bytes set at 1 s been stored, the result would be 300.
  EXPECT_EQ(Rates(Collect(), "vda")["disk_read_bps"], 200);
}

TEST_F(DiskCollectorTest, HugeCountersKeepUnsignedDifferences) {
  // Above 2^63 neighbouring doubles are 2048 apart. Converting each counter before subtracting
  // would round them to 2^63 and 2^63 + 4096 and report 4096; subtracting as integers first keeps
  // the exact 2048.
  const uint64_t big = (uint64_t{1} << 63) + 1024;
  stats_.disk_io = Counters{{"vda", {big, 0, 0, 0}}};
  Collect();
  MoveTo(1s);
  stats_.disk_io = Counters{{"vda", {big + 2048, 0, 0, 0}}};
  EXPECT_EQ(Rates(Collect(), "vda")["disk_read_bps"], 2048);
}

}  // namespace
}  // namespace zelqora::collector::disk
