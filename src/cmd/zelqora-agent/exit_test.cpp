// The entry point's side of revocation: the process ends with status 0.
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

TEST(EndOnStreamEvents, RevocationEndsWithStatusZeroAndIsAnEvent) {
  RecordingExit exit;
  RecordingEventLog log;
  EndOnStreamEvents events(exit, log);
  events.OnRevoked(base::Error::New("CMP API error 401"));
  EXPECT_EQ(exit.statuses, (std::vector<int>{0}));
  // An event for an administrator: the agent cannot come back without one.
  using P = std::pair<winsvc::Event, std::string>;
  EXPECT_EQ(log.reports, (std::vector<P>{{winsvc::Event::kRevoked, "CMP API error 401"}}));
}

TEST(EndOnStreamEventsDeathTest, TheProcessEndsAtOnceWithItsLogWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ZLOG("last line before the end");
        ProcessEndingEvents().OnRevoked(base::Error::New("CMP API error 401"));
        std::_Exit(5);  // not reached when the process ended
      },
      ::testing::ExitedWithCode(0), "last line before the end");
}

}  // namespace
}  // namespace zelqora::cmd
