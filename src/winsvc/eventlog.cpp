// What the service reports to the Event Log, and when; the same on every platform.
#include "winsvc/eventlog.h"

#include "base/log.h"

namespace zelqora::winsvc {

namespace {

class Silent final : public EventLog {
 public:
  void Report(Event, const std::string&) override {}
};

}  // namespace

EventType TypeOf(Event e) {
  switch (e) {
    case Event::kFailed:
      return EventType::kError;
    case Event::kRevoked:
    case Event::kDataRootSetAside:
      return EventType::kWarning;
    case Event::kStarted:
    case Event::kStopped:
      break;
  }
  return EventType::kInformation;
}

EventLog& NoEventLog() {
  static Silent silent;
  return silent;
}

std::string EventSourceKey(const std::string& source) {
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
}

base::Error RunReported(const base::Context& stop, const RunFunc& run, EventLog& events,
                        const std::string& version,
                        const std::function<bool(const base::Error&)>& is_revocation) {
  // Reported before the run begins, so even a run that fails at once leaves a start followed by
  // its end.
  events.Report(Event::kStarted, version);
  base::Error err = run(stop);
  // Cancellation is tested before the callback, so `is_revocation` sees neither an empty error nor
  // a cancelled one. The callback may itself be empty, and then every remaining error counts as a
  // failure.
  if (!err || err.Is(base::ErrCanceled())) {
    events.Report(Event::kStopped, "");
  } else if (is_revocation && is_revocation(err)) {
    events.Report(Event::kRevoked, err.Message());
  } else {
    ZLOG("zelqora-agent failed: {}", err);
    events.Report(Event::kFailed, err.Message());
  }
  return err;
}

}  // namespace zelqora::winsvc
