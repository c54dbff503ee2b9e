// The entry point's side of revocation and RESTART: both end the process with status 0.
#include "cmd/zelqora-agent/exit.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"

namespace zelqora::cmd {
namespace {

class RecordingExit : public ProcessExit {
 public:
  void Exit(int status) override { statuses.push_back(status); }
  std::vector<int> statuses;
};

TEST(EndOnStreamEvents, RevocationAndRestartEndWithStatusZero) {
  RecordingExit exit;
  EndOnStreamEvents events(exit);
  events.OnRevoked(base::Error::New("CMP API error 401"));
  events.OnRestart();
  EXPECT_EQ(exit.statuses, (std::vector<int>{0, 0}));
}

TEST(EndOnStreamEventsDeathTest, TheProcessEndsAtOnceWithItsLogWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ZLOG("last line before the end");
        ProcessEndingEvents().OnRestart();
        std::_Exit(5);  // not reached when the process ended
      },
      ::testing::ExitedWithCode(0), "last line before the end");
  EXPECT_EXIT(
      {
        ProcessEndingEvents().OnRevoked(base::Error::New("CMP API error 401"));
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelqora::cmd
