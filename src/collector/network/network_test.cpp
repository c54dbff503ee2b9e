/*
 * Drives the network collector with fake counters, interface listings and clocks. Most tests
 * follow one pattern: collect once to set a baseline, move the clock, change the counters and
 * compare the next batch. They cover rates and their order, counter resets, loopback detection,
 * vanished interfaces, wall-clock steps and failed reads.
 */
#include "collector/network/network.h"

#include <gtest/gtest.h>

#include "base/clock_test_util.h"
#include "platform/stats_test_util.h"

namespace zelqora::collector::network {
namespace {

using namespace std::chrono_literals;
using Counters = std::vector<platform::NetIOCounters>;
using Ifaces = std::vector<platform::NetInterface>;

// Takes received before sent, while the struct is filled with sent before received, for bytes and
// packets alike. The swap happens here, so tests must keep to this function's order.
platform::NetIOCounters C(std::string name, uint64_t recv, uint64_t sent = 0, uint64_t precv = 0,
                          uint64_t psent = 0, uint64_t ein = 0, uint64_t eout = 0) {
  return {std::move(name), sent, recv, psent, precv, ein, eout};
}

class NetworkCollectorTest : public ::testing::Test {
 protected:
  // A failed collection fails the test and gives an empty batch, so callers that index into the
  // result must expect metrics to be there.
  agent::Metrics Collect() {
    auto r = c_->Collect(base::Context::Background());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : agent::Metrics{};
  }

  // Moves both clocks to `since` after the start.
  void MoveTo(std::chrono::nanoseconds since) {
    // The argument counts from the start, not from the last move: MoveTo(4s) after MoveTo(1s)
    // advances the clock by 3s.
    clock_.Advance(since - at_);
    at_ = since;
  }

  // name -> value for one interface, in emission order as a list of names too.
  static std::vector<std::pair<std::string, double>> Of(const agent::Metrics& ms,
                                                        const std::string& iface) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& m : ms) {
      // The label check comes first because labels are optional, and at() would throw on a label
      // set without "iface".
      if (m.labels && m.labels->at("iface") == iface) out.emplace_back(m.name, m.value);
    }
    return out;
  }

  platform::FakeStats stats_;
  base::FakeClock clock_;
  // Follows only moves made through MoveTo; a test that advances the clock directly leaves it
  // behind.
  std::chrono::nanoseconds at_{0};
  // Held by pointer so that a test can swap in a new collector, which has no earlier samples.
  std::shared_ptr<Collector> c_ = std::make_shared<Collector>(stats_, clock_);
};

TEST_F(NetworkCollectorTest, FirstCallErrorTotalsThenRatesInOrder) {
  stats_.net_io = Counters{C("eth0", 1000, 400, 10, 4, 3, 7)};
  auto first = Collect();
  EXPECT_EQ(Of(first, "eth0"), (std::vector<std::pair<std::string, double>>{
                                   {"net_errors_in", 3}, {"net_errors_out", 7}}));
  // Over 2s the received bytes grow by 10000, giving 5000 per second, and the sent bytes by 1000,
  // giving 500. Packets grow by 20 and 4, giving 10 and 2. The errors stay totals, so 4 and 7
  // appear undivided.
  MoveTo(2s);
  stats_.net_io = Counters{C("eth0", 11000, 1400, 30, 8, 4, 7)};
  auto second = Collect();
  EXPECT_EQ(Of(second, "eth0"),
            (std::vector<std::pair<std::string, double>>{{"net_recv_bps", 5000},
                                                         {"net_sent_bps", 500},
                                                         {"net_packets_recv", 10},
                                                         {"net_packets_sent", 2},
                                                         {"net_errors_in", 4},
                                                         {"net_errors_out", 7}}));
  for (const auto& m : second) {
    EXPECT_EQ(m.timestamp.time, clock_.Now());
    EXPECT_EQ(m.labels->size(), 1u);
  }
}

TEST_F(NetworkCollectorTest, ResetDropsOnlyThatRate) {
  stats_.net_io = Counters{C("eth0", 5000, 100, 10, 10)};
  Collect();
  MoveTo(1s);
  // Received bytes fall from 5000 to 100, so that rate is left out rather than reported as
  // negative. The other counters grew by 100, 10 and 20 in 1s and keep their rates.
  stats_.net_io = Counters{C("eth0", 100, 200, 20, 30)};
  auto got = Of(Collect(), "eth0");
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"net_sent_bps", 100},
                                                              {"net_packets_recv", 10},
                                                              {"net_packets_sent", 20},
                                                              {"net_errors_in", 0},
                                                              {"net_errors_out", 0}}));
}

// "lo" is missing from the listing and is caught by its name alone. The pseudo-interface is caught
// only by its flag, whose odd capitals show that case is ignored, so it reappears once the listing
// fails.
TEST_F(NetworkCollectorTest, LoopbackByNameOrFlag) {
  struct Case {
    const char* what;
    bool listing_fails;
    std::vector<std::string> want;  // interfaces reported
  } cases[] = {
      {"listing works", false, {"eth0"}},
      {"listing fails: only the name test is left", true, {"Loopback Pseudo-Interface 1", "eth0"}},
  };
  for (const auto& c : cases) {
    // A new collector per case, so no samples carry over from the one before.
    c_ = std::make_shared<Collector>(stats_, clock_);
    stats_.net_io = Counters{C("lo", 1), C("Loopback Pseudo-Interface 1", 1), C("eth0", 1)};
    stats_.interfaces =
        Ifaces{{"Loopback Pseudo-Interface 1", {"up", "LoopBack"}}, {"eth0", {"up", "broadcast"}}};
    if (c.listing_fails) stats_.interfaces = base::Error::New("no listing");
    auto ms = Collect();
    std::vector<std::string> seen;
    for (const auto& m : ms) {
      // This metric is emitted once for each reported interface, even on a first call, so it
      // serves to list them.
      if (m.name == "net_errors_in") seen.push_back(m.labels->at("iface"));
    }
    EXPECT_EQ(seen, c.want) << c.what;
  }
}

TEST_F(NetworkCollectorTest, LaterListingEntryWins) {
  stats_.net_io = Counters{C("tun0", 1)};
  stats_.interfaces = Ifaces{{"tun0", {"loopback"}}, {"tun0", {"up", "pointtopoint"}}};
  // The two metrics are the error totals. Had the first entry's loopback flag stayed in force,
  // there would be none.
  EXPECT_EQ(Of(Collect(), "tun0").size(), 2u);
}

TEST_F(NetworkCollectorTest, VanishedInterfaceIsNewOnReturnAndStillClockGivesNoRates) {
  stats_.net_io = Counters{C("eth0", 0), C("eth1", 0)};
  Collect();
  MoveTo(1s);
  // Leaving eth1 out of this reading makes the collector forget its sample.
  stats_.net_io = Counters{C("eth0", 100)};
  Collect();
  // No time has passed for eth0 and eth1 has no sample, so both report only their two error
  // totals. These counters still become the new baseline.
  stats_.net_io = Counters{C("eth0", 200), C("eth1", 50)};  // same clock reading as before
  auto ms = Collect();
  EXPECT_EQ(Of(ms, "eth0").size(), 2u);
  EXPECT_EQ(Of(ms, "eth1").size(), 2u);
  MoveTo(3s);
  // Two seconds after that baseline, eth0 has grown from 200 to 600, which gives 200 per second,
  // and eth1 from 50 to 150, which gives 50. Measured from the older 100, eth0 would show 250.
  stats_.net_io = Counters{C("eth0", 600), C("eth1", 150)};
  ms = Collect();
  EXPECT_EQ(Of(ms, "eth0")[0], (std::pair<std::string, double>{"net_recv_bps", 200}));
  EXPECT_EQ(Of(ms, "eth1")[0], (std::pair<std::string, double>{"net_recv_bps", 50}));
}

TEST_F(NetworkCollectorTest, WallClockStepMovesTheStampsNotTheRates) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds step;
  } cases[] = {{"back an hour", -1h}, {"forward a day", 24h}, {"no step", 0s}};
  for (const auto& c : cases) {
    c_ = std::make_shared<Collector>(stats_, clock_);
    stats_.net_io = Counters{C("eth0", 1000, 400, 10, 4)};
    Collect();
    // Only the wall clock jumps here; the 2s advance is what the rates are divided by, so 10000
    // more bytes give 5000 in each case.
    clock_.StepWall(c.step);
    clock_.Advance(2s);
    stats_.net_io = Counters{C("eth0", 11000, 1400, 30, 8)};
    auto ms = Collect();
    EXPECT_EQ(Of(ms, "eth0"), (std::vector<std::pair<std::string, double>>{{"net_recv_bps", 5000},
                                                                           {"net_sent_bps", 500},
                                                                           {"net_packets_recv", 10},
                                                                           {"net_packets_sent", 2},
                                                                           {"net_errors_in", 0},
                                                                           {"net_errors_out", 0}}))
        << c.what;
    // The stamps, by contrast, follow the wall clock after its step.
    for (const auto& m : ms) EXPECT_EQ(m.timestamp.time, clock_.Now()) << c.what;
  }
}

TEST_F(NetworkCollectorTest, CounterErrorIsReturnedAndKeepsTheOldSamples) {
  stats_.net_io = Counters{C("eth0", 0)};
  Collect();
  base::Error err = base::Error::New("read /proc/net/dev: permission denied");
  stats_.net_io = err;
  MoveTo(1s);
  auto r = c_->Collect(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), err);
  // The failed call at 1s must leave the sample from 0s in place: 4000 bytes over 4s give 1000 per
  // second. Had it moved the baseline time to 1s, the rate would be about 1333.
  MoveTo(4s);
  stats_.net_io = Counters{C("eth0", 4000)};
  EXPECT_EQ(Of(Collect(), "eth0")[0], (std::pair<std::string, double>{"net_recv_bps", 1000}));
}

}  // namespace
}  // namespace zelqora::collector::network
