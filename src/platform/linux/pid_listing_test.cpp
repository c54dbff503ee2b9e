#include "platform/linux/pid_listing.h"

#include <gtest/gtest.h>

#include "base/clock_test_util.h"

namespace zelqora::platform {
namespace {

using namespace std::chrono_literals;

// What the fake /proc holds, and how often it was listed.
struct FakeProc {
  static inline std::vector<int32_t> pids;
  static inline bool fail = false;
  static inline int listings = 0;
  static base::Result<std::vector<int32_t>> List() {
    ++listings;
    if (fail) return base::Error::New("no /proc");
    return pids;
  }
};

class PidListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeProc::pids = {1, 7, 42};
    FakeProc::fail = false;
    FakeProc::listings = 0;
  }
  base::FakeClock clock_;
  PidListing listing_{clock_, 250ms, &FakeProc::List};
};

TEST_F(PidListingTest, CallersWithinTheWindowShareOneListingAndLaterOnesSeeChanges) {
  auto first = listing_.Get();
  ASSERT_TRUE(first.ok());
  FakeProc::pids = {1, 7, 42, 99};
  clock_.Advance(249ms);
  auto second = listing_.Get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (std::vector<int32_t>{1, 7, 42}));
  EXPECT_EQ(FakeProc::listings, 1);

  // The window runs from the listing, not from the last caller.
  clock_.Advance(1ms);
  auto third = listing_.Get();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, (std::vector<int32_t>{1, 7, 42, 99}));
  EXPECT_EQ(FakeProc::listings, 2);
}

TEST_F(PidListingTest, AFailureIsNotKept) {
  FakeProc::fail = true;
  EXPECT_FALSE(listing_.Get().ok());
  FakeProc::fail = false;
  auto again = listing_.Get();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (std::vector<int32_t>{1, 7, 42}));
  EXPECT_EQ(FakeProc::listings, 2);

  // A failed refresh is not kept either: the next caller lists again at once.
  clock_.Advance(1s);
  FakeProc::fail = true;
  EXPECT_FALSE(listing_.Get().ok());
  FakeProc::fail = false;
  EXPECT_TRUE(listing_.Get().ok());
  EXPECT_EQ(FakeProc::listings, 4);
}

}  // namespace
}  // namespace zelqora::platform
