// Elsewhere than on Windows there is no Event Log: reports go nowhere (the log file has them).
#include "winsvc/eventlog.h"

namespace zelqora::winsvc {

EventLog& SystemEventLog() { return NoEventLog(); }

base::Error AddEventSource(const std::string&, const std::string&) { return ErrNotAvailable(); }
base::Error RemoveEventSource(const std::string&) { return ErrNotAvailable(); }

}  // namespace zelqora::winsvc
