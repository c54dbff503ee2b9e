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

class RecordingEventLog : public winsvc::EventLog {
 public:
  void Report(winsvc::Event e, const std::string& text) override { reports.emplace_back(e, text); }
  std::vector<std::pair<winsvc::Event, std::string>> reports;
};

TEST(EndOnStreamEvents, RevocationAndRestartEndWithStatusZero) {
  RecordingExit exit;
  RecordingEventLog log;
  EndOnStreamEvents events(exit, log);
  events.OnRevoked(base::Error::New("CMP API error 401"));
  events.OnRestart();
  EXPECT_EQ(exit.statuses, (std::vector<int>{0, 0}));
  // Only the revocation is an event for an administrator; a RESTART is routine.
  using P = std::pair<winsvc::Event, std::string>;
  EXPECT_EQ(log.reports, (std::vector<P>{{winsvc::Event::kRevoked, "CMP API error 401"}}));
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
