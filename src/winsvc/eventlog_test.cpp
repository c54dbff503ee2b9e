#include "winsvc/eventlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zelqora::winsvc {
namespace {

class RecordingEventLog final : public EventLog {
 public:
  void Report(Event e, const std::string& text) override { reports.emplace_back(e, text); }
  std::vector<std::pair<Event, std::string>> reports;
};

const base::Error& ErrRevokedForTest() {
  static const base::Error kE = base::Error::New("agent credentials revoked");
  return kE;
}

TEST(RunReportedTest, EachEndOfTheRunIsReportedOnce) {
  // Wrapped in context, so the callback has to recognise the revocation beneath it, while the
  // expected text is the whole wrapped message.
  const base::Error revoked = base::Wrap("bootstrap", ErrRevokedForTest());
  const base::Error failed = base::Error::New("config: parse YAML \"x\": bad");
  struct Case {
    const char* what;
    base::Error returned;
    std::pair<Event, std::string> last;
  } cases[] = {
      {"a run that ends without error", {}, {Event::kStopped, ""}},
      {"a run stopped through its stop signal", base::ErrCanceled(), {Event::kStopped, ""}},
      {"a revocation", revoked, {Event::kRevoked, revoked.Message()}},
      {"any other error", failed, {Event::kFailed, failed.Message()}},
  };
  for (const auto& c : cases) {
    RecordingEventLog events;
    // Shows that the lambda was called; otherwise its inner check could be skipped unnoticed.
    bool ran = false;
    base::Error err = RunReported(
        base::Context::Background(),
        [&](const base::Context&) {
          // The start is reported before the agent runs.
          EXPECT_EQ(events.reports.size(), 1u) << c.what;
          ran = true;
          return c.returned;
        },
        events, "1.2.3", [](const base::Error& e) { return e.Is(ErrRevokedForTest()); });
    EXPECT_TRUE(ran) << c.what;
    EXPECT_EQ(err.Message(), c.returned.Message()) << c.what;
    using P = std::pair<Event, std::string>;
    // ElementsAre fixes both number and order: the failing case must give kStarted with "1.2.3",
    // then kFailed with the error's message, and nothing more.
    EXPECT_THAT(events.reports, ::testing::ElementsAre(P{Event::kStarted, "1.2.3"}, c.last))
        << c.what;
  }
}

TEST(RunReportedTest, WithoutARevocationTestEveryErrorIsAFailure) {
  RecordingEventLog events;
  (void)RunReported(  // gives back run's error; the reports are what this checks
      base::Context::Background(), [](const base::Context&) { return ErrRevokedForTest(); }, events,
      "1", nullptr);
  ASSERT_EQ(events.reports.size(), 2u);
  EXPECT_EQ(events.reports[1].first, Event::kFailed);
}

TEST(EventTypeTest, FailuresAreErrorsRevocationAWarningTheRestInformation) {
  EXPECT_EQ(TypeOf(Event::kStarted), EventType::kInformation);
  EXPECT_EQ(TypeOf(Event::kStopped), EventType::kInformation);
  EXPECT_EQ(TypeOf(Event::kFailed), EventType::kError);
  EXPECT_EQ(TypeOf(Event::kRevoked), EventType::kWarning);
  EXPECT_EQ(TypeOf(Event::kDataRootSetAside), EventType::kWarning);
}

TEST(EventSourceKeyTest, UnderTheApplicationLog) {
  EXPECT_EQ(EventSourceKey("zelqora-vm-agent"),
            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\zelqora-vm-agent");
}

}  // namespace
}  // namespace zelqora::winsvc
